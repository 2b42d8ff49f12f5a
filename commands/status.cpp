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

#include "CommandFrame.h"
#include "cmdutil.h"
#include "config/ConfigKeywords.h"
#include "config/ConfigReader.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "config/CvMachine.h"
#include "cvq.h"
#include "cvstatus.h"
#include "job/CvQueryClusters.h"
#include "job/CvQueryMachines.h"
#include "security/SecuritySettings.h"
#include "util/Printer.h"

namespace {

const char* const MyName = "cvstatus";

void list_machines(CvQueryMachines& query, CvMachine* first, const StatusOptions& o) {
    if (o.display == STATUS_LONG_FORMAT) {
        for (CvMachine* m = first; m; m = query.nextObj()) DisplayLongFormat(*m);
        return;
    }
    std::vector<MACH_STATUS_SHORT> records;
    for (CvMachine* m = first; m; m = query.nextObj()) records.push_back(CreateMachStatusShort(*m, ""));
    std::stable_sort(records.begin(), records.end(), Name_Comp);
    if (o.display == STATUS_SHORT_FORMAT) DisplayShortListing(records, o);
    else DisplayUserListing(records, o);
}

void report_receive_error(const std::string& active) {
    dprintfx(CMD_MSG, 17, 113, "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
             MyName, "Corv_negotiator", active.c_str());
    set_rc(1);
}

[[noreturn]] void internal_error(const char* query, int debug) {
    if (debug) dprintfx(D_ALWAYS, "%s::setRequest() failed. error code = %d\n", query, -1);
    dprintfx(CMD_MSG, 7, 32, "%1$s: 2512-176 Internal errors detected. Exiting.\n", MyName);
    exit(1);
}

// The cluster level: one cluster query; each cluster record of the answer
// gives the summary or the long listing.
void list_cluster(const StatusOptions& o, const std::string& active, const std::string& defined) {
    CvQueryClusters query;
    if (query.setRequest(QUERY_ALL, ALL_DATA) < 0) internal_error("CvQueryClusters", o.debug);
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
        const ClusterStatus c = CreateClusterStatus(*cluster);
        if (o.display == STATUS_LONG_FORMAT) DisplayClusterLongFormat(c, active, defined, o.W_option);
        else DisplayClusterShortFormat(c, active, defined);
    }
}

void run(const StatusOptions& o, const std::string& active, const std::string& defined) {
    if (o.level == CLUSTER_LEVEL) {
        list_cluster(o, active, defined);
        return;
    }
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
    list_machines(query, first, o);
}

}  // namespace

int main(int argc, char** argv) {
    CommandPrinters printers(MyName, CommandPrinters::SET_E, 0x80000000);
    if (NLS_CommandLineCheck(argc, argv, MyName) != 0) {
        dprintfx(CMD_MSG, 17, 90,
                 "%1$s: 2512-297 The arguments of this command contain characters not in the ASCII character set. "
                 "Exiting.\n",
                 MyName);
        return 1;
    }
    StatusOptions o;
    initialQueryLevel(o.level);
    status_prepass(argc, argv, o);
    status_main_pass(argc, argv, o);

    Printer::setDefPrinter(printers.err_printer);
    const bool configured = load_command_configuration();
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
    putenv(const_cast<char*>("CV_CLUSTER_LIST="));
    run(o, active_central_manager(), defined);
    free_word_list(o.hostlist);
    release_configuration();
    printers.release();
    return get_rc();
}
