// cvckpt: checkpoints one running job step through its schedd and the
// checkpoint product's tool on the step's machine. The step goes on
// running afterwards, or ends (-k) or is put on user hold (-u) after a
// good checkpoint; the command waits for the outcome unless -r. Exits 0
// done, 1 done without status, 255 on every refusal and failure.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "CommandFrame.h"
#include "JobControlFrame.h"
#include "cmdutil.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "job/CvCkpt.h"
#include "util/Printer.h"

namespace {

const char* const MyName = "cvckpt";
constexpr int kRefused = 255;

void usage() {
    dprintfx(CMD_MSG, 6, 37, "Usage: cvckpt { -? | -H | -v | [-k|-u] [-r] [-q] <jobstep> }\n");
}

[[noreturn]] void usage_exit(int status = kRefused) {
    usage();
    exit(status);
}

[[noreturn]] void extended_help() {
    usage();
    dprintfx(CMD_MSG, 6, 38,
             "Options:\n"
             "  -?  Provides a short usage message.\n"
             "  -H  Provides extended help information.\n"
             "  -v  Outputs the name of the command, release number, service level,\n"
             "      service level date, and operating system used to build the command.\n"
             "  -k  Terminates the job step after a successful checkpoint.\n"
             "  -u  Puts the job step on user hold after a successful checkpoint.\n"
             "  -r  Returns without waiting for the checkpoint to complete; no success\n"
             "      or failure information is then available.\n"
             "  -q  Specifies quiet mode: print no messages other than error messages.\n"
             "  jobstep  host.jobid.stepid: the host defaults to the local machine;\n"
             "      jobid and stepid are required.\n");
    exit(0);
}

[[noreturn]] void not_compatible(const char* later, const char* earlier) {
    dprintfx(CMD_MSG, 1, 31, "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n", MyName,
             later, earlier);
    usage_exit();
}

struct CkptOptions {
    bool quiet = false;
    bool hold = false;
    bool terminate = false;
};

void parse(int argc, char** argv, CkptOptions& o, CV_ckpt_info& request) {
    opterr = 0;
    for (int letter; (letter = getopt(argc, argv, "kurvq?H")) != -1;) {
        switch (letter) {
            case 'k':
                if (o.hold) not_compatible("-k", "-u");
                o.terminate = true;
                request.ckptType = CV_CKPT_AND_TERMINATE;
                break;
            case 'u':
                if (o.terminate) not_compatible("-u", "-k");
                o.hold = true;
                request.ckptType = CV_CKPT_AND_HOLD;
                break;
            case 'r': request.waitType = CV_CKPT_NO_WAIT; break;
            case 'q': o.quiet = true; break;
            case 'v': print_version_line(MyName), exit(0);
            case 'H': extended_help();
            default: usage_exit();
        }
    }
    if (argc - optind != 1) usage_exit();
    request.step_id = strdup(argv[optind]);
}

// The error text, empty where the call left none.
const char* error_text(const CV_ckpt_info& request) {
    return request.cp_error_data && request.cp_error_data->error_data ? request.cp_error_data->error_data : "";
}

void print_failed(const CV_ckpt_info& request) {
    dprintfx(CMD_MSG, 6, 45, "%1$s: 2512-754 Checkpoint FAILED for job step %2$s, with the following error:\n%3$s\n",
             MyName, request.step_id, error_text(request));
}

int outcome(const CV_ckpt_info& request, int result, bool quiet) {
    if (request.waitType == CV_CKPT_NO_WAIT) {
        if (result == 0) {
            if (!quiet)
                dprintfx(CMD_MSG, 6, 41, "%1$s: Sending request for checkpoint of job step %2$s to the schedd machine.\n",
                         MyName, request.step_id);
            return 0;
        }
        dprintfx(CMD_MSG, 6, 19,
                 "%1$s: 2512-844 Initialization of checkpoint for job step %2$s has been unsuccessful. \n %3$s \n",
                 MyName, request.step_id, error_text(request));
        return kRefused;
    }
    if (result == 0 && request.ckpt_rc == 0) {
        if (!quiet)
            dprintfx(CMD_MSG, 6, 42, "%1$s: Checkpoint of job step %2$s completed successfully.\n", MyName,
                     request.step_id);
        return 0;
    }
    if (result == 1) {
        if (!quiet)
            dprintfx(CMD_MSG, 6, 43, "Checkpoint of job step %2$s completed. No status information is available.\n",
                     MyName, request.step_id);
        return 1;
    }
    print_failed(request);
    return kRefused;
}

}  // namespace

int main(int argc, char** argv) {
    CommandPrinters printers(MyName, CommandPrinters::SET_N, 0);
    if (refuse_non_ascii_arguments(argc, argv, MyName)) return kRefused;
    auto* request = new (std::nothrow) CV_ckpt_info;
    auto* error = request ? new (std::nothrow) cr_error_t : nullptr;
    if (!request || !error) {
        dprintfx(CMD_MSG, 1, 10, "%1$s: 2512-010 Unable to allocate memory.\n", MyName);
        return kRefused;
    }
    request->cp_error_data = error;
    // A word beginning with -? anywhere, before any option is read.
    for (int i = 1; i < argc; ++i)
        if (strncmp(argv[i], "-?", 2) == 0) usage_exit(0);
    CkptOptions o;
    parse(argc, argv, o, *request);
    if (!load_configuration_or_say_so(printers, MyName)) return kRefused;
    CvCluster* cluster = CvConfig::this_cluster;
    if (cluster->isScaleAcrossMain()) {
        dprintfx(CMD_MSG, 1, 167,
                 "%1$s: 2512-722 The request is ignored. The main scale-across cluster does not support this "
                 "command.\n",
                 MyName);
        return 0;
    }
    if (caller_login().empty()) {
        dprintfx(CMD_MSG, 12, 5, "%1$s: 2512-230 Can not find password entry for user %2$d\n", MyName,
                 static_cast<int>(getuid()));
        return kRefused;
    }
    if (!o.quiet) {
        if (request->waitType == CV_CKPT_WAIT)
            dprintfx(CMD_MSG, 6, 40,
                     "%1$s: The %2$s command will wait for the results of the checkpoint operation on job step %3$s "
                     "before returning.\n",
                     MyName, MyName, request->step_id);
        else
            dprintfx(CMD_MSG, 6, 39,
                     "%1$s: The %2$s command will not wait for the checkpoint of job step %3$s to complete before "
                     "returning.\n",
                     MyName, MyName, request->step_id);
    }
    const int result = cv_ckpt(request);
    static char cleared[] = "CV_CLUSTER_LIST=";
    putenv(cleared);
    const int status = outcome(*request, result, o.quiet);
    free(request->step_id);
    free(error->error_data);
    delete error;
    delete request;
    release_configuration();
    printers.release();
    return status;
}
