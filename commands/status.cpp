// cvstatus: reports the cluster and its machines as the central manager
// knows them. The driver checks the arguments, reads the options (help,
// version and the level first, then the full grammar), sends one machine
// query to the active central manager and prints the cluster summary or
// long listing (cluster level, the default) or a machine listing. It exits
// 0 after a listing or when there is nothing to report and 1 after an
// error.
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
#include "job/CvQueryMachines.h"
#include "security/SecuritySettings.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"

namespace {

const char* const MyName = "cvstatus";

// The machines the configuration names, in name order.
std::vector<std::string> configured_machines() {
    std::vector<std::string> names;
    LOCK_TRACE(lockNamedRead, &Machine::MachineSync, "MachineSync");
    BT_Path::Cursor_t cursor(0, 5);
    for (Machine* m = Machine::machineNamePath.first(cursor); m; m = Machine::machineNamePath.next(cursor))
        if (m->isCurrent()) names.push_back(m->name.data());
    LOCK_TRACE(unlockNamed, &Machine::MachineSync, "MachineSync");
    return names;
}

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

void list_cluster(CvQueryMachines& query, CvMachine* first, const StatusOptions& o, const std::string& active,
                  const std::string& defined) {
    std::vector<CvMachine*> machines;
    for (CvMachine* m = first; m; m = query.nextObj()) machines.push_back(m);
    const ClusterStatus c = CreateClusterStatus(machines, configured_machines());
    if (o.display == STATUS_LONG_FORMAT) DisplayClusterLongFormat(c, active, defined, o.W_option);
    else DisplayClusterShortFormat(c, active, defined);
}

void run(const StatusOptions& o, const std::string& active, const std::string& defined) {
    CvQueryMachines query;
    // A host list narrows the machine listings only; the cluster listings
    // count every machine.
    const bool by_host = o.hostlist && o.level == MACHINE_LEVEL;
    if (query.setRequest(by_host ? QUERY_HOST : QUERY_ALL, by_host ? o.hostlist : nullptr, ALL_DATA, CMD_FROM_USER) < 0) {
        if (o.debug) dprintfx(D_ALWAYS, "CvQueryMachines::setRequest() failed. error code = %d\n", -1);
        dprintfx(CMD_MSG, 7, 32, "%1$s: 2512-176 Internal errors detected. Exiting.\n", MyName);
        exit(1);
    }
    int count = 0, error = 0;
    CvMachine* first = query.getObjs(CV_CM, active.c_str(), &count, &error);
    if (!first && error < 0 && error != QUERY_NO_OBJECTS) {
        dprintfx(CMD_MSG, 17, 113, "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
                 MyName, "Corv_negotiator", active.c_str());
        set_rc(1);
        return;
    }
    if (o.level == CLUSTER_LEVEL) {
        list_cluster(query, first, o, active, defined);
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
