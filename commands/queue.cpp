// cvq: lists the job queue the central manager holds. The driver checks
// the arguments, reads the options in two passes (help, version and -S
// first, then the full option grammar with its conflict rules), builds one
// job query, sends it to the active central manager (the Corv_CM record of
// the log directory, else the first of CENTRAL_MANAGER_LIST) and hands the
// answer to the standard, preemption or long listing. It exits 0 after a
// listing or an empty queue and 1 after any error.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "util/CvGetOpt.h"
#include "job/CvJobControl.h"
#include "util/Printer.h"
#include "security/SecuritySettings.h"
#include "config/ConfigKeywords.h"
#include "config/ConfigReader.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "job/CvQueryJobQueueSummary.h"
#include "job/CvQueryJobs.h"
#include "job/Job.h"
#include "CommandFrame.h"
#include "cmdutil.h"
#include "cvq.h"
#include "cvq_options.h"

namespace {

const char* const MyName = "cvq";

int run_query(const CvqOptions& o, const std::string& cm) {
    CvQueryJobs query;
    if (o.njobs > 0) query.setRequest(QUERY_JOBID, o.joblist, ALL_DATA, CMD_FROM_USER);
    if (o.nsteps > 0) query.setRequest(QUERY_STEPID, o.steplist, ALL_DATA, CMD_FROM_USER);
    if (o.njobs <= 0 && o.nsteps <= 0) {
        if (o.hosts) query.setRequest(QUERY_HOST, o.hosts, ALL_DATA, CMD_FROM_USER);
        if (o.users) query.setRequest(QUERY_USER, o.users, ALL_DATA, CMD_FROM_USER);
        if (o.classes) query.setRequest(QUERY_CLASS, o.classes, ALL_DATA, CMD_FROM_USER);
        if (!o.hosts && !o.users && !o.classes && !o.medium)
            query.setRequest(QUERY_ALL, nullptr, ALL_DATA, CMD_FROM_USER);
    }
    if (o.medium) query.setRequest(QUERY_MEDIUM, nullptr, ALL_DATA, CMD_FROM_USER);
    if (o.major == QRY_STD) query.setFieldList(standard_field_list(o.minor & QRY_PMPT));
    int count = 0, error = 0;
    Job* first = query.getObjs(CV_CM, cm.c_str(), &count, &error);
    if (!first && error < 0 && error != QUERY_NO_OBJECTS) {
        dprintfx(CMD_MSG, 17, 113,
                 "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n", MyName,
                 "Corv_negotiator", cm.c_str());
        set_rc(1);
        return 1;
    }
    if (first && count > 0)
        DisplayJobInfo(&query, first, count, const_cast<int*>(o.format_list), o.format_list_size, o.major, o.minor, o.medium);
    else
        dprintfx(CMD_MSG, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
    return 0;
}

// The queue summary (-S): one record, or one per user, class or group.
void run_summary(const CvqOptions& o, const std::string& cm) {
    CvQueryJobQueueSummary query;
    const int flag = o.minor == QRY_USER      ? QUERY_USER
                     : o.minor == QRY_GROUP   ? QUERY_GROUP
                     : o.minor == QRY_CLASSES ? QUERY_CLASS
                                              : QUERY_ALL;
    query.setRequest(flag, nullptr, ALL_DATA, CMD_FROM_USER);
    int count = 0, error = 0;
    JobSummary* first = query.getObjs(CV_CM, cm.c_str(), &count, &error);
    if (!first && error < 0 && error != QUERY_NO_OBJECTS) {
        dprintfx(CMD_MSG, 17, 113,
                 "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n", MyName,
                 "Corv_negotiator", cm.c_str());
        set_rc(1);
        return;
    }
    DisplayJobSummaryInfo(&query, first, first ? count : 0, o.minor);
}

// The listing the options chose, from the central manager (or the schedds).
int run_listing(const CvqOptions& o, Printer* quiet) {
    if (o.x_option) cvq_not_available("-X");
    if (o.reservations) cvq_not_available("-R");
    query_all_jobs = o.query_all_jobs;
    W_option = o.w_option;
    Cmd_Debug = o.debug;
    init_default_disp_recs();
    first_trip = 1;
    putenv(const_cast<char*>("CV_CLUSTER_LIST="));
    schedd_query = o.minor == QRY_EXTENDED;
    if (o.major == QRY_SUMMARY) run_summary(o, active_central_manager());
    else if (schedd_query) ProcessScheddQuery(o, active_central_manager(), quiet);
    else run_query(o, active_central_manager());
    return get_rc();
}

}  // namespace

int main(int argc, char** argv) {
    CommandPrinters printers(MyName, CommandPrinters::SET_NE, 0x80000000);
    if (refuse_non_ascii_arguments(argc, argv, MyName)) return 1;
    CvqOptions o;
    cvq_prepass(argc, argv, o);

    Printer::setDefPrinter(printers.err_printer);
    const bool configured = cv_configuration_loaded();
    Printer::setDefPrinter(printers.out_printer);
    if (!configured) {
        // Without a configuration there is no central manager to ask.
        dprintfx(CMD_MSG, 1, 17, "%1$s: 2512-023 Could not obtain configuration data.\n", MyName);
        return 1;
    }
    // Every later exit, a refusal's as well, gives the configuration back
    // before the process's own tables go.
    std::atexit(release_configuration);
    cvq_main_pass(argc, argv, o);
    cvq_check_options(o);
    // The resource use of running steps (-w) runs once, without the cluster
    // loop; the step diagnosis (-s without -X) answers on its own.
    int rc = 0;
    if (o.minor == QRY_FESKSTAT) {
        ProcessFeskQuery(o, active_central_manager());
        rc = get_rc();
    } else if (o.given('s') && !o.x_option)
        Process_CVQDS_Query(o.joblist, o.njobs, o.steplist, o.nsteps, o.given('l') ? 1 : 0,
                            active_central_manager().c_str());
    else
        rc = run_listing(o, printers.null_printer);
    o.free_lists();
    release_configuration();
    printers.release();
    return rc;
}
