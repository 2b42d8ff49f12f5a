// cvq's option grammar: the pre-pass (help, version, -S), the main pass
// with the conflicts of each option against those given before it, and the
// checks that follow. Each refusal prints its catalog message and ends the
// command: with the usage line and status 1, or with status 1 alone.
#include "cvq_options.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "cmdutil.h"
#include "cvq.h"
#include "util/Catalog.h"
#include "util/CvGetOpt.h"
#include "util/Printer.h"

namespace {

const char* const MyName = "cvq";
int g_prepass_summary = 0;

void frag(int number, const char* text) { dprintfx(CMD_MSG, 1, number, text); }

void option_frag(int number, const char* text) {
    frag(43, " [");
    frag(number, text);
    frag(44, " ]");
}

[[noreturn]] void incompatible(const char* now, const char* earlier) {
    dprintfx(CMD_MSG, 1, 31, "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n", MyName, now,
             earlier);
    cvq_usage(1);
    exit(1);
}

[[noreturn]] void message_usage(int number, const char* text, const char* arg = nullptr) {
    dprintfx(CMD_MSG, 14, number, text, MyName, arg);
    cvq_usage(1);
    exit(1);
}

[[noreturn]] void message_exit(int number, const char* text) {
    dprintfx(CMD_MSG, 14, number, text, MyName);
    exit(1);
}

bool given(const CvqOptions& o, char c) { return o.seen[static_cast<unsigned char>(c)]; }

// The first earlier option of `earlier` that was given, as "-x".
const char* first_given(const CvqOptions& o, const char* earlier) {
    static char text[3] = "-?";
    for (const char* c = earlier; *c; ++c)
        if (given(o, *c)) return text[1] = *c, text;
    return nullptr;
}

void reject_038(const CvqOptions& o, const char* now, const char* earlier) {
    if (const char* e = first_given(o, earlier)) incompatible(now, e);
}

}  // namespace

void cvq_usage(int do_exit) {
    dprintfx(CMD_MSG, 1, 42, "Usage: %1$s", MyName);
    option_frag(49, " -?");
    option_frag(47, " -H");
    option_frag(50, " -v");
    option_frag(68, " -W");
    frag(43, " [");
    frag(51, " -x");
    option_frag(83, " -d");
    frag(44, " ]");
    option_frag(52, " -s");
    option_frag(53, " -p");
    option_frag(55, " -l");
    option_frag(90, " -m");
    option_frag(54, " -w");
    option_frag(193, " -X {cluster_list | all}");
    option_frag(56, " -j joblist | joblist");
    option_frag(57, " -u userlist");
    option_frag(58, " -h hostlist");
    option_frag(59, " -c classlist");
    frag(43, " [");
    frag(98, " -R");
    dprintfx(CMD_MSG, 44, 5, " reservationlist");
    frag(44, " ]");
    option_frag(60, " -f category_list");
    option_frag(61, " -r category_list");
    option_frag(82, " -b");
    option_frag(194, " -S <total | user | group | class>");
    dprintfx(D_ALWAYS, "\n");
    if (do_exit) exit(1);
}

void cvq_not_available(const char* option) {
    dprintfx(D_ALWAYS, "%s: The %s option is not available in this build.\n", MyName, option);
    exit(1);
}

void cvq_prepass(int argc, char** argv) {
    CvGetOpt opts(argc, argv, "?HvS:");
    int letter = 0;
    while (opts.next(&letter) != -1) {
        if (!opts.known()) continue;
        switch (letter) {
        case '?': cvq_usage(0), exit(0);
        case 'H': cvq_extended_usage();
        case 'v': print_version_line(MyName), exit(0);
        case 'S': {
            const char* v = opts.value();
            std::string word = v ? v : "";
            word = word.substr(0, word.find(' '));
            if (strcasecmp(word.c_str(), "user") && strcasecmp(word.c_str(), "class") &&
                strcasecmp(word.c_str(), "group") && strcasecmp(word.c_str(), "total")) {
                dprintfx(CMD_MSG, 14, 693,
                         "%1$s: 2512-417 No valid job summary type was specified. A valid job summary type is "
                         "required with the -S option.\n",
                         MyName);
                exit(0);
            }
            g_prepass_summary = 1;
            break;
        }
        default: break;
        }
    }
}

void cvq_main_pass(int argc, char** argv, CvqOptions& o) {
    if (g_prepass_summary) o.seen[static_cast<unsigned char>('S')] = true;
    CvGetOpt opts(argc, argv, "DX^j^h^u^c^xdspblmr!%f!%wR^WS^");
    int letter = 0;
    bool job_list = false;
    while (opts.next(&letter) != -1) {
        if (!opts.known()) cvq_usage(1);
        char** words = opts.list();
        switch (letter) {
        case 'D': o.debug = 1; break;
        case 'X': o.x_option = 1; break;
        case '@':
        case 'j': {
            const char* now = letter == '@' ? "-j" : "-j";
            reject_038(o, now, "S");
            if (job_list) message_usage(335, "%1$s: 2512-273 A job list can be specified only once.\n");
            if (given(o, 'u'))
                message_exit(336, "%1$s: 2512-274 A job list can not be specified when a user list has also been specified.\n");
            if (given(o, 'c')) message_usage(634, "%1$s: 2512-254 The %2$s option can not be used when a job list is also specified.\n", "-c");
            if (given(o, 'R')) message_usage(634, "%1$s: 2512-254 The %2$s option can not be used when a job list is also specified.\n", "-R");
            PROC_ID* ids = nullptr;
            int count = 0;
            char** cursor = words;
            if (!GetProcs2(&cursor, &ids, &count) || count < 1 ||
                !CreateSteplistJoblist2(&o.steplist, &o.joblist, ids, &o.nsteps, &o.njobs) ||
                (o.nsteps < 1 && o.njobs < 1))
                message_exit(337, "%1$s: 2512-275 An error was detected while processing the list of job names.\n");
            free_proc_ids(ids);
            job_list = true;
            o.seen[static_cast<unsigned char>('j')] = true;
            continue;
        }
        case 'h': {
            reject_038(o, "-h", "S");
            char** cursor = words;
            if (!*cursor) message_usage(319, "%1$s: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n");
            free_word_list(o.hosts);
            o.hosts = GetHosts2(&cursor, &o.nhosts);
            if (o.nhosts < 1)
                message_exit(324, "%1$s: 2512-262 Encountered one or more errors while processing the list of host names.\n");
            break;
        }
        case 'u': {
            if (given(o, 's')) message_usage(321, "%1$s: 2512-253 The -u option and the -s option are incompatible.\n");
            reject_038(o, "-u", "pSw");
            if (job_list)
                message_usage(323, "%1$s: 2512-261 The -u option can not be used when a job list has already been specified.\n");
            char** cursor = words;
            if (!*cursor) message_usage(320, "%1$s: 2512-251 No userlist was specified. A userlist is required with the -u option.\n");
            int n = 0;
            free_word_list(o.users);
            o.users = GetStrings2(&cursor, &n);
            if (n < 1)
                message_exit(325, "%1$s: 2512-263 Encountered one or more errors while processing the list of user names.\n");
            break;
        }
        case 'c': {
            if (given(o, 's')) message_usage(326, "%1$s: 2512-264 The -c option and the -s option are incompatible.\n");
            reject_038(o, "-c", "pSwd");
            if (job_list) message_usage(634, "%1$s: 2512-254 The %2$s option can not be used when a job list is also specified.\n", "-c");
            char** cursor = words;
            if (!*cursor) message_usage(327, "%1$s: 2512-265 No class list was specified. A class list is required with the -c option.\n");
            int n = 0;
            free_word_list(o.classes);
            o.classes = GetStrings2(&cursor, &n);
            if (n < 1)
                message_exit(328, "%1$s: 2512-266 Encountered one or more errors while processing the list of class names.\n");
            break;
        }
        case 'p':
            reject_038(o, "-p", "buxrfcwdRhsS");
            o.minor |= QRY_PMPT;
            break;
        case 'l':
            reject_038(o, "-l", "rfwdbmS");
            o.major |= QRY_LONG;
            break;
        case 'm':
            reject_038(o, "-m", "rfwdblS");
            o.major |= QRY_LONG;
            o.medium = 1;
            break;
        case 'b':
            reject_038(o, "-b", "sprfwdlmS");
            o.minor |= QRY_QZ;
            break;
        case 'W':
            reject_038(o, "-W", "S");
            o.w_option = 1;
            break;
        case 'S': break;
        // The step diagnosis, the schedd records, the FESK statistics, the
        // custom and raw columns and the reservation selection come later.
        case 's': cvq_not_available("-s");
        case 'x': cvq_not_available("-x");
        case 'd': cvq_not_available("-d");
        case 'w': cvq_not_available("-w");
        case 'r': cvq_not_available("-r");
        case 'f': cvq_not_available("-f");
        case 'R': cvq_not_available("-R");
        default: cvq_usage(1);
        }
        o.seen[static_cast<unsigned char>(letter)] = true;
    }
}

void cvq_check_options(CvqOptions& o) {
    if (given(o, 'S')) cvq_not_available("-S");
    if (given(o, 'h') || given(o, 'u') || given(o, 'c') || given(o, 'R') || given(o, 'j')) o.query_all_jobs = 0;
    if (o.minor == 0) o.minor = QRY_REGULAR;
    if (o.major == 0) o.major = o.minor == QRY_ENHANCED ? QRY_LONG : QRY_STD;
    if ((o.minor & QRY_PMPT) && !given(o, 'j'))
        message_usage(343, "%1$s: 2512-276 A list of job names or step names must be specified when the -p option is specified.\n");
    if (given(o, 'j') && given(o, 'h'))
        message_usage(339, "%1$s: 2512-277 The -h option is compatible with a job list only when the -s option is also specified.\n");
}

std::vector<CV_Specification> standard_field_list(int preemption) {
    // Our step records carry their run machines (CV_VarStepRunningOn) and the
    // step variables (class, cluster option) as nested records.
    std::vector<CV_Specification> ids = {
        CV_VarJobJobId,    CV_VarJobNumber,        CV_VarJobSchedd,        CV_VarJobQDate,      CV_VarJobCredential,
        CV_VarJobSteps,    CV_VarCredUname,        CV_VarStepID,           CV_VarStepState,     CV_VarStepPrio,
        CV_VarJobStepNumber, CV_VarJobStepName,    CV_VarJobStepStepVars,  CV_VarStepVarsJobClass,
        CV_VarStepRunningOn, CV_VarStepFlags,      CV_VarStepMode,         CV_VarStepQueueSysPrio,
        CV_VarStepVarsClusterOption, CV_VarStepPreemptingStepId,
    };
    (void)preemption;
    return ids;
}
