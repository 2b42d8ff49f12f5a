// cvfavorjob: an administrator's request that the named job steps be
// considered before all others (-u takes the favour back, and the steps go
// back to the order of their own priorities). Exits 0 when the request was
// sent and 1 on every refusal.
#include <cstdlib>

#include "util/CvGetOpt.h"
#include "util/Printer.h"
#include "job/CvFavorjobParms.h"
#include "job/CvJobControl.h"
#include "CommandFrame.h"
#include "JobControlFrame.h"
#include "cmdutil.h"

namespace {

const char* const MyName = "cvfavorjob";

void usage() { dprintfx(CMD_MSG, 10, 1, "%1$s: Usage: cvfavorjob [-?] [-H] [-v] [-q] [-u] <joblist>\n", MyName); }

[[noreturn]] void usage_exit() {
    usage();
    exit(1);
}

[[noreturn]] void extended_help() {
    usage();
    dprintfx(CMD_MSG, 10, 2,
             "Options:\n"
             "  -?  Provides a short usage message.\n"
             "  -H  Provides extended help information.\n"
             "  -v  Outputs the name of the command, release number, service level,\n"
             "      service level date, and operating system used to build the command.\n"
             "  -q  Specifies quiet mode: print no messages other than error messages.\n"
             "  -u  Unfavors the previously favored jobs, requeuing them by their own priority levels.\n"
             "  joblist  host.jobid.stepid: the host defaults to the local machine, the step to\n"
             "      all steps of the job.\n",
             MyName);
    exit(0);
}

struct FavorjobOptions {
    int type = CV_ORDER_JOB;
    bool quiet = false;
    PROC_ID* procs = nullptr;
};

void parse(int argc, char** argv, FavorjobOptions& o) {
    CvGetOpt opts(argc, argv, "qu");
    int letter = 0;
    while (opts.next(&letter) != -1) {
        if (!opts.known()) usage_exit();
        switch (letter) {
            case 'q': o.quiet = true; break;
            case 'u': o.type = CV_UNORDER_JOB; break;
            case '@': {
                char** cursor = opts.list();
                free_proc_ids(o.procs);
                o.procs = nullptr;
                if (!GetProcs(&cursor, &o.procs)) exit(1);
                break;
            }
            default: usage_exit();
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    CommandPrinters printers(MyName, CommandPrinters::SET_N, 0);
    if (refuse_non_ascii_arguments(argc, argv, MyName)) return 1;
    if (argc < 2) usage_exit();
    help_prepass(argc, argv, MyName, usage, extended_help);
    load_configuration_or_say_so(printers, MyName);
    refuse_paxel(MyName);
    refuse_unless_administrator(MyName);
    FavorjobOptions o;
    parse(argc, argv, o);
    char** steps = nullptr;
    char** jobs = nullptr;
    CreateSteplistJoblist(&steps, &jobs, o.procs);
    CvFavorjobParms parms(CMD_FROM_USER);
    if (parms.setCvFavorjobParms(o.type, steps, jobs) != 0) usage_exit();
    CvFavorjobCommand command{string(MyName)};
    const int rc = command.sendTransaction(parms, active_central_manager().c_str());
    for (char** list : {steps, jobs}) free_word_list(list);
    free_proc_ids(o.procs);
    if (rc == CV_REQUEST_SENT) {
        if (!o.quiet)
            dprintfx(CMD_MSG, 10, 3, "%1$s: Favorjob command has been sent to the central manager.\n", MyName);
        release_configuration();
        printers.release();
        return 0;
    }
    if (rc == CV_REQUEST_REFUSED)
        dprintfx(CMD_MSG, 1, 19, "%1$s: 2512-025 Only the Corvane administrator is permitted to issue this command.\n",
                 MyName);
    if (!o.quiet)
        dprintfx(CMD_MSG, 10, 4, "%1$s: 2512-220 Favorjob command has not been sent to the central manager.\n", MyName);
    return 1;
}
