// cvprio: sets the user priority of job steps, or moves it up or down by an
// amount. The steps are named by job and step ids; the central manager
// decides for each step whether the caller may change it (its owner or an
// administrator) and keeps the priority within 0 to 100. Exits 0 when the
// request was sent and 1 on every refusal.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "util/Printer.h"
#include "job/CvJobControl.h"
#include "job/CvPrioParms.h"
#include "CommandFrame.h"
#include "JobControlFrame.h"
#include "cmdutil.h"

namespace {

const char* const MyName = "cvprio";

void usage() {
    dprintfx(CMD_MSG, 13, 1,
             "%1$s: Usage: cvprio { -? | -H | -v | [-q] [-X <cluster_name>] [+<integer> | -<integer> | -p "
             "<priority>] <joblist> }\n",
             MyName);
}

[[noreturn]] void usage_exit() {
    usage();
    exit(1);
}

[[noreturn]] void extended_help() {
    usage();
    dprintfx(CMD_MSG, 13, 2,
             "Options:\n"
             "  -?  Provides a short usage message.\n"
             "  -H  Provides extended help information.\n"
             "  -v  Outputs the name of the command, release number, service level,\n"
             "      service level date, and operating system used to build the command.\n"
             "  -q  Specifies quiet mode: print no messages other than error messages.\n"
             "  -X cluster_name  The user priority is changed in that remote cluster.\n"
             "  +integer | -integer  Adds the integer to, or subtracts it from, the step's current\n"
             "      priority, moving it closer to or further from execution.\n"
             "  -p priority  The new absolute priority: valid range 0-100 inclusive, 0 the lowest\n"
             "      and 100 the highest.\n"
             "  joblist  host.jobid.stepid: the host defaults to the local machine, the step to\n"
             "      all steps of the job.\n",
             MyName);
    exit(0);
}

struct PrioOptions {
    int type = CV_PRIO_ABS;
    int value = 0;
    bool quiet = false;
    bool p_option = false;
    bool incr_option = false;
    PROC_ID* procs = nullptr;
};

bool is_word(const char* word, const char* option) { return strcmp(word, option) == 0; }

// A signed decimal that fits an int; `digits` is the part that must be
// made of the digits 0 to 9 alone.
bool convert(const char* whole, const char* digits, int& value) {
    if (!*digits || strspn(digits, "0123456789") != strlen(digits)) return false;
    errno = 0;
    char* end = nullptr;
    const long v = strtol(whole, &end, 10);
    if (errno != 0 || *end || v < INT_MIN || v > INT_MAX) return false;
    value = static_cast<int>(v);
    return true;
}

// -?, -H and -v before anything else is read: the words up to the job list.
void help_and_version(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* w = argv[i];
        if (is_word(w, "-?")) usage(), exit(0);
        if (is_word(w, "-H")) extended_help();
        if (is_word(w, "-v")) print_version_line(MyName), exit(0);
        if (is_word(w, "-p") || is_word(w, "-o") || is_word(w, "-X")) {
            ++i;
            continue;
        }
        if (w[0] != '-' && w[0] != '+') return;
    }
}

void take_priority(const char* word, PrioOptions& o) {
    if (o.p_option || o.incr_option || !word || !convert(word, word, o.value)) usage_exit();
    o.type = CV_PRIO_ABS;
    o.p_option = true;
}

void take_adjustment(const char* word, PrioOptions& o) {
    if (word[1] == '\0') {
        dprintfx(CMD_MSG, 13, 5,
                 "%1$s: 2512-244 Blank space is not allowed between + or - sign and priority adjustment "
                 "value.\n",
                 MyName);
        usage_exit();
    }
    if (o.p_option || o.incr_option || !convert(word, word + 1, o.value)) usage_exit();
    o.type = CV_PRIO_ADJ;
    o.incr_option = true;
}

// The words in order: options first; the first other word begins the job
// list, which runs to the end of the command line.
void parse(int argc, char** argv, PrioOptions& o) {
    for (int i = 1; i < argc; ++i) {
        const char* w = argv[i];
        const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        if (is_word(w, "-q")) {
            o.quiet = true;
        } else if (is_word(w, "-p")) {
            take_priority(next, o);
            ++i;
        } else if (is_word(w, "-o")) {
            usage_exit();
        } else if (is_word(w, "-X")) {
            // This machine's own cluster is served here; others are not.
            refuse_remote_cluster(MyName, read_cluster_option(MyName, next && next[0] != '-' ? next : nullptr, usage));
            ++i;
        } else if (w[0] == '+' || w[0] == '-') {
            take_adjustment(w, o);
        } else {
            char** cursor = argv + i;
            if (!GetProcs(&cursor, &o.procs)) exit(1);
            return;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    CommandPrinters printers(MyName, CommandPrinters::SET_N, 0);
    if (refuse_non_ascii_arguments(argc, argv, MyName)) return 1;
    if (argc < 2) usage_exit();
    help_and_version(argc, argv);
    if (!load_configuration_or_say_so(printers, MyName)) return 1;
    PrioOptions o;
    parse(argc, argv, o);
    const bool have_ids = o.procs && o.procs[0].cluster != 0;
    if (!have_ids || (!o.p_option && !o.incr_option)) usage_exit();
    char** steps = nullptr;
    char** jobs = nullptr;
    CreateSteplistJoblist(&steps, &jobs, o.procs);
    CvPrioParms parms(CMD_FROM_USER);
    if (parms.setCvPrioParms(o.type, o.value, steps, jobs) != 0) usage_exit();
    CvPrioCommand command{string(MyName)};
    const int rc = command.sendTransaction(parms, active_central_manager().c_str());
    for (char** list : {steps, jobs}) free_word_list(list);
    free_proc_ids(o.procs);
    if (rc == CV_REQUEST_SENT) {
        if (!o.quiet)
            dprintfx(CMD_MSG, 13, 3, "%1$s: Priority command has been sent to the central manager.\n", MyName);
        release_configuration();
        printers.release();
        return 0;
    }
    if (rc == CV_REQUEST_REFUSED)
        dprintfx(CMD_MSG, 1, 39,
                 "%1$s: You are not authorized to issue this command. Only the owner of the job or the Corvane "
                 "administrator may issue the %2$s command.\n",
                 MyName, MyName);
    if (!o.quiet)
        dprintfx(CMD_MSG, 13, 4, "%1$s: 2512-243 Priority command has not been sent to the central manager.\n", MyName);
    return 1;
}
