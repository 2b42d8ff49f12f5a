// cvpreempt: asks the central manager to preempt job steps by a method, or
// with -r to resume steps a user preemption suspended. The steps are named
// by job and step ids, or by users and hosts. The central manager decides
// which steps qualify; a refused request exits with the call's result.
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/ClassRules.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "job/CvError.h"
#include "job/CvJobControl.h"
#include "job/CvPreempt.h"
#include "job/CvPreemptParms.h"
#include "util/Catalog.h"
#include "util/CvGetOpt.h"
#include "util/Printer.h"
#include "CommandFrame.h"
#include "cmdutil.h"

namespace {

const char* const MyName = "cvpreempt";
constexpr int kPreemptVersion = 410;
constexpr int kRefused = 255;

void usage() {
    dprintfx(CMD_MSG, 41, 2,
             "Usage: cvpreempt -? | -H | -v | [-q] [-r | -m method]\n"
             "        { [-u userlist] [-h hostlist] | [joblist] }\n");
}

// The configuration may be loaded already: it is given back first.
[[noreturn]] void usage_exit(int status) {
    usage();
    release_configuration();
    exit(status);
}

[[noreturn]] void extended_help() {
    dprintfx(CMD_MSG, 41, 3,
             "Usage: cvpreempt -? | -H | -v | [-q] [-r | -m method]\n"
             "        { [-u userlist] [-h hostlist] | [joblist] }\n"
             "\n"
             "Options:\n"
             "\n"
             " -?  Provides a short usage message.\n"
             "\n"
             " -H  Provides extended help information.\n"
             "\n"
             " -v  Outputs the name of the command, release number, service level, service level date,\n"
             "     and operating system used to build the command.\n"
             "\n"
             " -q  Specifies quiet mode: print no messages other than error messages.\n"
             "\n"
             " -r  Resumes the job steps that were preempted with the suspend method.\n"
             "\n"
             " -m method\n"
             "     Specifies the preemption method: su (suspend, the default), vc (vacate),\n"
             "     rm (remove), sh (system hold) or uh (user hold).\n"
             "\n"
             " -u userlist\n"
             "     Preempts the job steps of the listed users.\n"
             "\n"
             " -h hostlist\n"
             "     Preempts the job steps on the listed machines. With -h alone, all jobs of the\n"
             "     calling user on the listed machines; with -u, the listed users' jobs on them.\n"
             "\n"
             " joblist\n"
             "     Preempts the listed jobs or job steps (host.jobid.stepid).\n");
    exit(0);
}

// The method of a -m word; -1 for any other word.
int preemptMethodEnum(const char* word) {
    static const char* const words[] = {"su", "vc", "rm", "sh", "uh"};
    static const int methods[] = {CV_PREEMPT_SUSPEND, CV_PREEMPT_VACATE, CV_PREEMPT_REMOVE, CV_PREEMPT_SYS_HOLD,
                                  CV_PREEMPT_USER_HOLD};
    for (size_t i = 0; i < sizeof words / sizeof words[0]; ++i)
        if (word && strcmp(word, words[i]) == 0) return methods[i];
    return -1;
}

struct Options {
    bool quiet = false;
    bool selected = false;
    CV_preempt_param request{PREEMPT_STEP, -1, nullptr, nullptr, nullptr};
};

// The words of a list option into `slot` (a later list replaces an
// earlier one); none prints the usage line and exits.
void take_words(CvGetOpt& opts, char**& slot) {
    char** words = opts.list();
    if (!words || !*words) usage_exit(kRefused);
    free_word_list(slot);
    slot = GetStrings(&words);
}

Options parse(int argc, char** argv) {
    Options o;
    CvGetOpt opts(argc, argv, "qrm:h^u^");
    for (int letter = 0; opts.next(&letter) != -1;) {
        if (!opts.known()) usage_exit(kRefused);
        switch (letter) {
            case 'q': o.quiet = true; break;
            case 'r':
                o.request.type = RESUME_STEP;
                o.selected = true;
                break;
            case 'm':
                o.request.method = preemptMethodEnum(opts.value());
                if (o.request.method < 0) usage_exit(kRefused);
                o.selected = true;
                break;
            case 'h':
                take_words(opts, o.request.host_list);
                o.selected = true;
                break;
            case 'u':
                take_words(opts, o.request.user_list);
                o.selected = true;
                break;
            case '@':
                take_words(opts, o.request.job_list);
                o.selected = true;
                break;
            default: usage_exit(kRefused);
        }
    }
    if (!o.selected) usage_exit(kRefused);
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    CommandPrinters printers(MyName, CommandPrinters::SET_N, 0);
    Printer::setDefPrinter(printers.out_printer);
    if (refuse_non_ascii_arguments(argc, argv, MyName)) return kRefused;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-?") == 0) usage_exit(1);
        if (strcmp(argv[i], "-H") == 0) extended_help();
        if (strcmp(argv[i], "-v") == 0) print_version_line(MyName), exit(0);
    }
    if (!cv_configuration_loaded()) {
        dprintfx(CMD_MSG, 1, 17, "%1$s: 2512-023 Could not obtain configuration data.\n", MyName);
        return kRefused;
    }
    if (CvConfig::this_cluster->isScaleAcrossMain()) {
        dprintfx(CMD_MSG, 1, 167,
                 "%1$s: 2512-722 The request is ignored. The main scale-across cluster does not support this "
                 "command.\n",
                 MyName);
        release_configuration();
        return kRefused;
    }
    Options o = parse(argc, argv);
    CV_preempt_param* requests[] = {&o.request, nullptr};
    CvError* error = nullptr;
    Printer::setDefPrinter(printers.err_printer);
    const int result = cv_preempt_jobs(kPreemptVersion, &error, requests);
    Printer::setDefPrinter(printers.out_printer);
    if (result == 0) {
        if (!o.quiet) dprintfx(CMD_MSG, 1, 74, "%1$s: request has been sent to Corvane.\n", MyName);
    } else {
        if (error) error->explain(1);
        if (!o.quiet) dprintfx(CMD_MSG, 1, 75, "%1$s: request has not been sent to Corvane.\n", MyName);
    }
    delete error;
    for (char** list : {o.request.host_list, o.request.user_list, o.request.job_list}) free_word_list(list);
    release_configuration();
    printers.release();
    return result == 0 ? 0 : result & 0xff;
}
