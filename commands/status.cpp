// cvstatus: reports the cluster and its machines as the central manager
// knows them. The driver checks the arguments, reads the options (help,
// version and the level first, then the full grammar) and sends one query
// to the active central manager: the cluster query at the cluster level
// (the default) for the summary or long listing, the machine query at the
// machine level for a machine listing. It exits 0 after a listing or when
// there is nothing to report and 1 after an error.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "util/Printer.h"
#include "job/CvJobControl.h"
#include "security/SecuritySettings.h"
#include "config/ConfigKeywords.h"
#include "config/ConfigReader.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "config/CvMCluster.h"
#include "config/CvMachine.h"
#include "job/CvQueryClusters.h"
#include "job/CvQueryMachineGroup.h"
#include "job/CvQueryMachines.h"
#include "CommandFrame.h"
#include "cmdutil.h"
#include "cvq.h"
#include "cvstatus.h"
#include "cvstatus_summary.h"

namespace {

const char* const MyName = "cvstatus";

void report_receive_error(const std::string& active) {
    dprintfx(CMD_MSG, 17, 113, "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
             MyName, "Corv_negotiator", active.c_str());
    set_rc(1);
}

[[noreturn]] void internal_error(const char* query, int debug) {
    if (debug) dprintfx(D_ALWAYS, "%s::setRequest() failed. error code = %d\n", query, -1);
    dprintfx(CMD_MSG, 7, 32, "%1$s: 2512-176 Internal errors detected. Exiting.\n", MyName);
    release_configuration();
    exit(1);
}

// The cluster level: the cluster query of the level; each cluster record of
// the answer gives the summary, the long listing or, with -e, its energy
// coefficients.
void list_cluster(const StatusOptions& o, const std::string& active, const std::string& defined) {
    CvQueryClusters query;
    if (query.setRequest(o.e_option ? QUERY_ENERGY : QUERY_ALL, ALL_DATA) < 0)
        internal_error("CvQueryClusters", o.debug);
    int count = 0, error = 0;
    ClusterStatusRecord* first = query.getObjs(CV_CM, active.c_str(), &count, &error);
    if (!first && error < 0 && error != QUERY_NO_OBJECTS) {
        report_receive_error(active);
        return;
    }
    if (!first || count == 0) {
        dprintfx(CMD_MSG, 17, 5, "%1$s: There is currently no machine status to report.\n", MyName);
        return;
    }
    for (ClusterStatusRecord* cluster = first; cluster; cluster = query.nextObj()) {
        // The cluster record carries no coefficient table (no machine of
        // ours is energy-aware): a cluster's table is empty.
        if (o.e_option)
            DisplayEnergyCoeffsStatusShort({});
        else if (o.display == STATUS_LONG_FORMAT)
            DisplayClusterLongFormat(CreateClusterStatus(*cluster), active, defined, o.W_option);
        else
            DisplayClusterShortFormat(CreateClusterStatus(*cluster), active, defined);
    }
}

// The cluster record every report asks for first: the one cluster the
// central manager serves. Null after a failure, reported.
ClusterStatusRecord* query_cluster_record(CvQueryClusters& query, const std::string& active, int debug) {
    if (query.setRequest(QUERY_ALL, ALL_DATA) < 0) internal_error("CvQueryClusters", debug);
    int count = 0, error = 0;
    ClusterStatusRecord* cluster = query.getObjs(CV_CM, active.c_str(), &count, &error);
    if (!cluster) {
        report_receive_error(active);
        return nullptr;
    }
    if (count != 1) {
        dprintfx(CMD_MSG, 17, 110,
                 "%1$s: 2512-300 Program encountered an error while processing data received from the central "
                 "manager.\n",
                 MyName);
        set_rc(1);
        return nullptr;
    }
    return cluster;
}

// The name the summary gives the cluster: its multicluster name, when it
// belongs to one.
std::string multicluster_name() {
    CvCluster* cluster = CvConfig::this_cluster;
    if (!cluster || !cluster->get_multicluster()) return "";
    CvMCluster* record = cluster->getMCluster();
    if (!record) return "";
    std::string name = record->name().data();
    record->rel_ref(nullptr);
    return name;
}

// The listings that read the machines' full data and the cluster's
// SCHEDULE_BY_RESOURCES list.
bool full_data(const StatusOptions& o) {
    return o.display == STATUS_ADAPTER_LONG_FORMAT || o.display == STATUS_MACH_RES_FORMAT ||
           o.display == STATUS_LONG_FORMAT;
}

// The machine level: the machine query goes to the central manager the
// cluster record names. The standard and -f listings of the whole cluster
// end with the machine summary.
void list_machine_level(const StatusOptions& o, ClusterStatusRecord& cluster, const std::string& active,
                        const std::string& defined) {
    const bool roll_call = (o.display == STATUS_SHORT_FORMAT || o.display == STATUS_USER_F_FORMAT) && !o.hostlist;
    MachineSummary summary;
    if (roll_call) summary = CreateMachStatusSummary(cluster, o.debug);

    CvQueryMachines query;
    const int flag = o.hostlist ? QUERY_HOST : QUERY_ALL;
    if (query.setRequest(flag, o.hostlist, ALL_DATA, CMD_FROM_USER) < 0) internal_error("CvQueryMachines", o.debug);
    int count = 0, error = 0;
    CvMachine* first = query.getObjs(CV_CM, active.c_str(), &count, &error);
    if (!first && error < 0 && error != QUERY_NO_OBJECTS) {
        report_receive_error(active);
        return;
    }
    if (!first || count == 0) {
        dprintfx(CMD_MSG, 17, 5, "%1$s: There is currently no machine status to report.\n", MyName);
        return;
    }
    const std::vector<std::string> schedule_by = full_data(o) ? schedule_by_resources() : std::vector<std::string>();
    ResourceMarks marks;
    if (o.display == STATUS_LONG_FORMAT) {
        for (CvMachine* m = first; m; m = query.nextObj())
            DisplayLongFormat(CreateMachStatusLong(*m, "", schedule_by, marks));
        return;
    }
    if (o.display == STATUS_ADAPTER_LONG_FORMAT) {
        for (CvMachine* m = first; m; m = query.nextObj()) DisplayAdapterLongFormat(*m);
        return;
    }
    std::vector<MACH_STATUS_SHORT> records;
    for (CvMachine* m = first; m; m = query.nextObj()) {
        if (o.T_option && !in_topology_group(*m, o.super_group)) continue;
        records.push_back(CreateMachStatusShort(*m, "", schedule_by, marks, o.W_option));
        if (!roll_call) continue;
        UpdateMachStatusSummary(records.back(), summary);
        AppendToArchOpsysSummary(records.back(), summary);
    }
    if (!o.T_option) std::stable_sort(records.begin(), records.end(), Name_Comp);
    switch (o.display) {
        case STATUS_SHORT_FORMAT: DisplayShortListing(records, o); break;
        case STATUS_MACH_RES_FORMAT: DisplayMachineResourceFormat(records, marks, o.W_option); break;
        case STATUS_MACH_MCM_FORMAT: DisplayMCMFormat(records); break;
        default: DisplayUserListing(records, o); break;
    }
    if (!roll_call) return;
    dprintfx(D_ALWAYS, "\n");
    DisplaySummary(summary, active, defined, CvConfig::this_cluster->get_scheduler_type_str().data(),
                   multicluster_name());
}

// The machine-group level: a row per group and, for the table of the whole
// cluster, "OTHERS" for the machines of no group; with -l a long listing
// per group.
void list_machine_groups(const StatusOptions& o, const std::string& active) {
    CvQueryMachineGroup groups;
    if (groups.setRequest(o.hostlist ? QUERY_HOST : QUERY_ALL, o.hostlist, ALL_DATA) < 0)
        internal_error("CvQueryMachineGroup", o.debug);
    int count = 0, error = 0;
    MachineGroupStatusRecord* first = groups.getObjs(CV_CM, active.c_str(), &count, &error);
    if (!first && error < 0 && error != QUERY_NO_OBJECTS) {
        report_receive_error(active);
        return;
    }
    const bool with_others = o.display == STATUS_SHORT_FORMAT && !o.hostlist;
    CvQueryMachines others;
    CvMachine* other = nullptr;
    if (with_others) {
        char others_word[] = "others";
        char* others_list[] = {others_word, nullptr};
        if (others.setRequest(QUERY_HOST, others_list, ALL_DATA, CMD_FROM_USER) < 0)
            internal_error("CvQueryMachines", o.debug);
        int others_count = 0, others_error = 0;
        other = others.getObjs(CV_CM, active.c_str(), &others_count, &others_error);
        if (first && !other && others_error < 0 && others_error != QUERY_NO_OBJECTS) {
            report_receive_error(active);
            return;
        }
    }
    if (!first && !other) {
        dprintfx(CMD_MSG, 17, 5, "%1$s: There is currently no machine group status to report.\n", MyName);
        return;
    }
    if (o.display == STATUS_LONG_FORMAT) {
        for (MachineGroupStatusRecord* g = first; g; g = groups.nextObj())
            DisplayMachineGroupLongFormat(CreateMachineGroupStatusLong(*g));
        return;
    }
    std::vector<MACHINE_GROUP_STATUS_SHORT> rows;
    for (MachineGroupStatusRecord* g = first; g; g = groups.nextObj())
        rows.push_back(CreateMachineGroupStatusShort(*g));
    std::vector<CvMachine*> outside;
    for (CvMachine* m = other; m; m = others.nextObj()) outside.push_back(m);
    if (!outside.empty()) rows.push_back(CreateMachineGroupStatusShort(outside));
    DisplayMachineGroupShortFormat(rows, o.W_option);
}

// The two topology levels: every machine counted per super node, or per
// super segment, shuffle-exchange segment and sector.
void list_topology(const StatusOptions& o, const std::string& active) {
    CvQueryMachines query;
    if (query.setRequest(QUERY_ALL, nullptr, ALL_DATA, CMD_FROM_USER) < 0) internal_error("CvQueryMachines", o.debug);
    int count = 0, error = 0;
    CvMachine* first = query.getObjs(CV_CM, active.c_str(), &count, &error);
    if (!first && error < 0 && error != QUERY_NO_OBJECTS) {
        report_receive_error(active);
        return;
    }
    if (!first || count == 0) {
        dprintfx(CMD_MSG, 17, 5, "%1$s: There is currently no machine status to report.\n", MyName);
        return;
    }
    TopologyCounts counts;
    for (CvMachine* m = first; m; m = query.nextObj())
        o.level == SUPER_LEVEL ? counts.count_super_node(*m) : counts.count_across(*m);
    // The long listing has no form at these levels: the machines are
    // counted and nothing is listed.
    if (o.display == STATUS_LONG_FORMAT) return;
    if (o.level == SUPER_LEVEL)
        DisplaySuperFormat(counts);
    else
        DisplayAcrossSuperFormat(counts);
}

// One report: the cluster query, then the report of the level. The serving
// central manager the cluster record names takes the level's query.
void run(const StatusOptions& o, std::string active, const std::string& defined) {
    if (o.C_option) status_not_available("multicluster listing (-C)");
    CvQueryClusters cluster_query;
    ClusterStatusRecord* cluster = query_cluster_record(cluster_query, active, o.debug);
    if (!cluster) return;
    if (cluster->central_manager.length() > 0) active = cluster->central_manager.data();
    if (o.F_option) {
        if (o.hostlist) {
            dprintfx(CMD_MSG, 17, 109,
                     "%1$s: 2512-299 If -F option is specified then a host list can not be specified.\n", MyName);
            release_configuration();
            status_usage(1);
        }
        status_not_available("floating resource listing (-F)");
    }
    switch (o.level) {
        case CLUSTER_LEVEL: list_cluster(o, active, defined); break;
        case MACHINE_GROUP_LEVEL: list_machine_groups(o, active); break;
        case ACROSS_SUPER_LEVEL:
        case SUPER_LEVEL: list_topology(o, active); break;
        case MACHINE_LEVEL: list_machine_level(o, *cluster, active, defined); break;
    }
}

}  // namespace

int main(int argc, char** argv) {
    CommandPrinters printers(MyName, CommandPrinters::SET_E, 0x80000000);
    if (refuse_non_ascii_arguments(argc, argv, MyName)) return 1;
    StatusOptions o;
    initialQueryLevel(o.level);
    status_prepass(argc, argv, o);
    status_main_pass(argc, argv, o);

    Printer::setDefPrinter(printers.err_printer);
    const bool configured = cv_configuration_loaded();
    Printer::setDefPrinter(printers.out_printer);
    if (!configured) {
        dprintfx(CMD_MSG, 1, 17, "%1$s: 2512-023 Could not obtain configuration data.\n", MyName);
        return 1;
    }
    CvCluster* cluster = CvConfig::this_cluster;
    const Vector<string>& cms = cluster->get_central_manager_list();
    const std::string defined = cms.size() > 0 ? cms[0].data() : "";
    if (defined.empty()) {
        dprintfx(CMD_MSG, 17, 87, "%1$s: 2512-294 The central manager is not defined in the Corvane administration file.\n",
                 MyName);
        return 1;
    }
    if (o.X_option) {
        CvMCluster* local = cluster->get_multicluster() ? cluster->getMCluster() : nullptr;
        if (!local) {
            dprintfx(CMD_MSG, 17, 138, "%1$s: No multicluster environment found.\n", MyName);
            free_word_list(o.hostlist);
            release_configuration();
            printers.release();
            return 0;
        }
        local->rel_ref(nullptr);
        status_not_available("multicluster report (-X)");
    }
    putenv(const_cast<char*>("CV_CLUSTER_LIST="));
    run(o, active_central_manager(), defined);
    free_word_list(o.hostlist);
    release_configuration();
    printers.release();
    return get_rc();
}
