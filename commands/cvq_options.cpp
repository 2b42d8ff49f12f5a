// cvq's option grammar: the pre-pass (help, version, -S), the main pass
// with the conflicts of each option against those given before it, and the
// checks that follow. Each refusal prints its catalog message and ends the
// command: with the usage line and status 1, or with status 1 alone.
#include "cvq_options.h"

#include <strings.h>
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/Catalog.h"
#include "util/CvGetOpt.h"
#include "util/Printer.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "config/CvMCluster.h"
#include "cmdutil.h"
#include "cvq.h"
#include "cvq_format.h"

namespace {

// Turns cvq's command line into one CvqOptions record: major and minor say which report is wanted,
// and the lists and counts say on which jobs, hosts, users, classes or reservations. The order of
// calls matters: cvq_prepass, then cvq_main_pass, then cvq_check_options, since the main pass
// relies on -S being recorded already and the last step fills the defaults. The three share the
// seen table, where a letter is marked once its option has been accepted, and the conflict tests
// read it. Refusals exit the process from deep inside the helpers, so their callers test no error
// codes. The lists belong to the record until free_lists releases them.
const char* const MyName = "cvq";

void frag(int number, const char* text) { dprintfx(CMD_MSG, 1, number, text); }

// Prints one bracketed item of the usage line as three catalog fragments, so the brackets are
// shared by all items and only the middle text differs.
void option_frag(int number, const char* text) {
    frag(43, " [");
    frag(number, text);
    frag(44, " ]");
}

// cvq_usage(1) already ends the process; the exit after it keeps the noreturn promise, on which
// callers rely when they go on without an else.
[[noreturn]] void incompatible(const char* now, const char* earlier) {
    dprintfx(CMD_MSG, 1, 31, "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n", MyName, now,
             earlier);
    cvq_usage(1);
    exit(1);
}

// Both the program name and arg are passed for each message. The texts use positional arguments,
// so one without %2$s ignores arg, and arg may stay null only for such texts.
[[noreturn]] void message_usage(int number, const char* text, const char* arg = nullptr) {
    dprintfx(CMD_MSG, 14, number, text, MyName, arg);
    cvq_usage(1);
    exit(1);
}

[[noreturn]] void message_exit(int number, const char* text) {
    dprintfx(CMD_MSG, 14, number, text, MyName);
    exit(1);
}

bool given(const CvqOptions& o, char c) { return o.given(c); }

// The first earlier option of `earlier` that was given, as "-x".
const char* first_given(const CvqOptions& o, const char* earlier) {
    // The buffer is static and rewritten by the next match, so a caller must use the result before
    // calling again.
    static char text[3] = "-?";
    // The search follows the order of the string, not of the command line. After "-u x -b", the -s
    // list "buxrfcwdRpS" finds b first and the message names -b, though -u was typed earlier.
    for (const char* c = earlier; *c; ++c)
        if (given(o, *c)) return text[1] = *c, text;
    return nullptr;
}

// Works only on options already marked in seen. The main pass marks a letter after its case has
// run, so an option is not tested against its own current occurrence.
void reject_038(const CvqOptions& o, const char* now, const char* earlier) {
    if (const char* e = first_given(o, earlier)) incompatible(now, e);
}

// Compares for equality, not by bit: a major built by OR from two options passes only if the
// result is itself one of the listed constants. valid_minor works the same way.
bool valid_major(int major) {
    for (int v : {QRY_LONG, QRY_STD, QRY_FF, QRY_RAW, QRY_USERSJCF, QRY_SUMMARY})
        if (major == v) return true;
    return false;
}

bool valid_minor(int minor) {
    for (int v : {QRY_REGULAR, QRY_EXTENDED, QRY_ENHANCED, QRY_ENH_TASK, QRY_FESKSTAT, QRY_QZ, QRY_PMPT, QRY_USER,
                  QRY_GROUP, QRY_CLASSES, QRY_TOTAL})
        if (minor == v) return true;
    return false;
}

// -S word: the summary kind; no word or another one ends the command with
// 2512-417 and status 0.
void read_summary_kind(const char* value, CvqOptions& o) {
    std::string word = value ? value : "";
    // Keeps the part before the first blank; without a blank, find gives npos and the whole word
    // stays. "user x" thus becomes "user", and the comparison below ignores case, so "USER" fits
    // too.
    word = word.substr(0, word.find(' '));
    const struct {
        const char* word;
        int minor;
    } kinds[] = {{"user", QRY_USER}, {"class", QRY_CLASSES}, {"group", QRY_GROUP}, {"total", QRY_TOTAL}};
    for (const auto& kind : kinds) {
        if (strcasecmp(word.c_str(), kind.word) != 0) continue;
        o.minor = kind.minor;
        o.major = QRY_SUMMARY;
        // Marked during the pre-pass, so the main pass knows of -S from its first option on. In
        // "cvq -l -S user", -l is refused although -S stands after it.
        o.seen[static_cast<unsigned char>('S')] = true;
        return;
    }
    dprintfx(CMD_MSG, 14, 693,
             "%1$s: 2512-417 No valid job summary type was specified. A valid job summary type is required with the "
             "-S option.\n",
             MyName);
    exit(0);
}

// -X: the clusters, which must belong to a multicluster.
void read_clusters(CvqOptions& o, char** words) {
    o.x_option = 1;
    CvCluster* cluster = CvConfig::this_cluster;
    char** cursor = words;
    // The words are optional: a bare -X leaves cluster_list as it was. The cursor is a copy,
    // because GetClusters gets its address and words should stay at the start.
    if (cursor && *cursor) GetClusters(&cursor, cluster, o.cluster_list);
    // getMCluster is asked only when the cluster says it has a multicluster; a null record covers
    // a missing cluster as well as a missing multicluster.
    CvMCluster* record = cluster && cluster->get_multicluster() ? cluster->getMCluster() : nullptr;
    if (!record) {
        dprintfx(CMD_MSG, 17, 138, "%1$s: No multicluster environment found.\n", MyName);
        exit(0);
    }
    // The record serves only to prove that a multicluster exists, so its reference is given back
    // at once. It must not be used after this.
    record->rel_ref(__PRETTY_FUNCTION__);
}

void read_job_list(CvqOptions& o, char** words) {
    reject_038(o, "-j", "S");
    if (o.job_list()) message_usage(335, "%1$s: 2512-273 A job list can be specified only once.\n");
    if (given(o, 'u'))
        message_exit(336, "%1$s: 2512-274 A job list can not be specified when a user list has also been specified.\n");
    // read_classes and read_reservations refuse the opposite order, a job list followed by -c or
    // -R, so both directions end in the same message.
    if (given(o, 'c'))
        message_usage(634, "%1$s: 2512-254 The %2$s option can not be used when a job list is also specified.\n", "-c");
    if (given(o, 'R'))
        message_usage(634, "%1$s: 2512-254 The %2$s option can not be used when a job list is also specified.\n", "-R");
    PROC_ID* ids = nullptr;
    int count = 0;
    char** cursor = words;
    // Each stage runs only if the one before it succeeded: read the ids, sort them into steplist
    // and joblist, then require at least one entry in either. After this function returns, nsteps
    // or njobs is at least 1.
    const bool read = GetProcs2(&cursor, &ids, &count) && count >= 1 &&
                      CreateSteplistJoblist2(&o.steplist, &o.joblist, ids, &o.nsteps, &o.njobs) &&
                      (o.nsteps >= 1 || o.njobs >= 1);
    // The ids are only an intermediate form, freed on success and failure alike and before the
    // failure exit.
    free_proc_ids(ids);
    if (!read) message_exit(337, "%1$s: 2512-275 An error was detected while processing the list of job names.\n");
}

void read_hosts(CvqOptions& o, char** words) {
    reject_038(o, "-h", "S");
    if (!words || !*words)
        message_usage(319, "%1$s: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n");
    // A repeated -h replaces the earlier lists, which must be released first.
    free_word_list(o.hosts);
    free_word_list(o.hosts_as_typed);
    char** cursor = words;
    o.hosts = GetHosts2(&cursor, &o.nhosts);
    // GetHosts2 received the cursor's address and may have moved it, so the second reading starts
    // again from the first word. Two forms are kept because -X may still follow; cvq_check_options
    // picks the one to use.
    cursor = words;
    o.hosts_as_typed = GetHosts(&cursor, 0);
    if (o.nhosts < 1)
        message_exit(324, "%1$s: 2512-262 Encountered one or more errors while processing the list of host names.\n");
}

// The words of -u, -c or -R; `missing` is the message of an empty list,
// `failed` that of a list that could not be read.
char** read_strings(char** words, int missing_number, const char* missing, int failed_number, const char* failed) {
    if (!words || !*words) message_usage(missing_number, missing);
    char** cursor = words;
    int n = 0;
    char** list = GetStrings2(&cursor, &n);
    if (n < 1) message_exit(failed_number, failed);
    return list;
}

void read_users(CvqOptions& o, char** words) {
    if (given(o, 's')) message_usage(321, "%1$s: 2512-253 The -u option and the -s option are incompatible.\n");
    reject_038(o, "-u", "pSw");
    if (o.job_list())
        message_usage(323,
                      "%1$s: 2512-261 The -u option can not be used when a job list has already been specified.\n");
    free_word_list(o.users);
    o.users = read_strings(
        words, 320, "%1$s: 2512-251 No userlist was specified. A userlist is required with the -u option.\n", 325,
        "%1$s: 2512-263 Encountered one or more errors while processing the list of user names.\n");
}

void read_classes(CvqOptions& o, char** words) {
    if (given(o, 's')) message_usage(326, "%1$s: 2512-264 The -c option and the -s option are incompatible.\n");
    reject_038(o, "-c", "pSwd");
    if (o.job_list())
        message_usage(634, "%1$s: 2512-254 The %2$s option can not be used when a job list is also specified.\n", "-c");
    free_word_list(o.classes);
    o.classes = read_strings(
        words, 327, "%1$s: 2512-265 No class list was specified. A class list is required with the -c option.\n", 328,
        "%1$s: 2512-266 Encountered one or more errors while processing the list of class names.\n");
}

void read_reservations(CvqOptions& o, char** words) {
    reject_038(o, "-R", "bspwdS");
    if (o.job_list())
        message_usage(634, "%1$s: 2512-254 The %2$s option can not be used when a job list is also specified.\n", "-R");
    const char* failed =
        "%1$s: 2512-252 Encountered one or more errors while processing the list of reservation IDs.\n";
    free_word_list(o.reservations);
    o.reservations = read_strings(
        words, 632,
        "%1$s: 2512-249 No reservation list was specified. A reservation list is required with the -R option.\n", 633,
        failed);
    // Replaces each entry in place with the full id that formFullRid leaves in the string. The
    // list ends at a null pointer.
    for (int i = 0; o.reservations[i]; ++i) {
        // Options are handled in order, so this trace appears only if -D stood before -R.
        if (o.debug) dprintfx(D_ALWAYS, "relist[%d]=%s ", i, o.reservations[i]);
        string id(o.reservations[i]);
        if (formFullRid(id) < 0) message_exit(633, failed);
        free(o.reservations[i]);
        // The string dies at the end of the iteration, so the list needs its own heap copy, which
        // free_word_list can later release like the other entries.
        o.reservations[i] = strdup(id.data());
        if (o.debug) dprintfx(D_ALWAYS, "%s\n", o.reservations[i]);
    }
}

// -f or -r: the category words; a bad word, an empty list or more words
// than the list holds end the command with 2512-271.
void read_categories(CvqOptions& o, char** words) {
    if (GetJobFormatList(words, o.format_list, CVQ_FORMAT_LIST_MAXSIZE, &o.format_list_size) != 0 ||
        o.format_list_size < 1)
        message_exit(333,
                     "%1$s: 2512-271 An error was detected while processing the parameters of the -r or -f option.\n");
}

// -w with -h: one host and one step.
void check_fesk_selection(const CvqOptions& o) {
    // Shared by two refusals: no job list at all, and a list that names a whole job. Even one job
    // beside a valid step is refused, so what passes has njobs 0 and one step.
    const char* no_step = "%1$s: 2512-278 A step id must be specified when the -w and -h options are specified.\n";
    if (!o.job_list()) message_usage(453, no_step);
    if (o.nhosts > 1) message_usage(454, "%1$s: 2512-279 The -w option only supports a single hostname.\n");
    if (o.njobs > 0) message_usage(453, no_step);
    if (o.nsteps > 1)
        message_usage(455, "%1$s: 2512-280 The combination of -w and -h only supports a single step id.\n");
}

}  // namespace

// With do_exit 0 it returns after printing, which lets the pre-pass answer -? with status 0;
// otherwise it ends the command with status 1.
void cvq_usage(int do_exit) {
    dprintfx(CMD_MSG, 1, 42, "Usage: %1$s", MyName);
    option_frag(49, " -?");
    option_frag(47, " -H");
    option_frag(50, " -v");
    option_frag(68, " -W");
    // The -d item is nested inside the brackets of -x, because -d is accepted only together with
    // -x.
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

void CvqOptions::free_lists() {
    for (char** list : {joblist, steplist, hosts, hosts_as_typed, users, classes, reservations}) free_word_list(list);
    // The loop above walks over copies of the pointers, so the members must be cleared separately.
    // Without this, a second call would free the same lists again.
    joblist = steplist = hosts = hosts_as_typed = users = classes = reservations = nullptr;
}

void cvq_prepass(int argc, char** argv, CvqOptions& o) {
    CvGetOpt opts(argc, argv, "?HvS:");
    int letter = 0;
    while (opts.next(&letter) != -1) {
        // Letters outside this short grammar are passed over here; the main pass judges them
        // against the full one.
        if (!opts.known()) continue;
        switch (letter) {
            case '?': cvq_usage(0), exit(0);
            case 'H': cvq_extended_usage();
            case 'v': print_version_line(MyName), exit(0);
            // Options are taken in order, so a bad summary kind ends the command before a later -?
            // is reached.
            case 'S': read_summary_kind(opts.value(), o); break;
            default: break;
        }
    }
}

void cvq_main_pass(int argc, char** argv, CvqOptions& o) {
    CvGetOpt opts(argc, argv, "DX^j^h^u^c^xdspblmr!%f!%wR^WS^");
    int letter = 0;
    while (opts.next(&letter) != -1) {
        if (!opts.known()) cvq_usage(1);
        char** words = opts.list();
        switch (letter) {
            case 'D': o.debug = 1; break;
            case 'X': read_clusters(o, words); break;
            case '@':
            case 'j':
                read_job_list(o, words);
                // Bare words arrive as '@' and are recorded as 'j', so later tests need to look
                // for one letter only.
                letter = 'j';
                break;
            case 'h': read_hosts(o, words); break;
            case 'u': read_users(o, words); break;
            case 'c': read_classes(o, words); break;
            case 'R': read_reservations(o, words); break;
            case 'x':
                reject_038(o, "-x", "S");
                // These four share a message of their own, which is why they are missing from the
                // reject_038 strings around it.
                if (given(o, 'f') || given(o, 'r') || given(o, 's') || given(o, 'p'))
                    message_usage(
                        329, "%1$s: 2512-267 The -x option is not compatible with the -s, -p, -r, or -f options.\n");
                reject_038(o, "-x", "w");
                o.minor |= QRY_EXTENDED;
                break;
            case 'd':
                reject_038(o, "-d", "bS");
                // Only whether something was found counts here; the message lists the whole group
                // instead of the option that clashed.
                if (first_given(o, "rlfsucwRpm")) {
                    dprintfx(
                        CMD_MSG, 1, 32,
                        "%1$s: 2512-039 The %2$s option is not compatible with any of the following options: %3$s.\n",
                        MyName, "-d", "-l, -s, -f, -c, -u, -w, -r, -p, -R, -b, or -m option");
                    cvq_usage(1);
                }
                o.major |= QRY_USERSJCF;
                break;
            case 's':
                reject_038(o, "-s", "buxrfcwdRpS");
                o.minor |= QRY_ENHANCED;
                break;
            case 'p':
                reject_038(o, "-p", "buxrfcwdRhsS");
                o.minor |= QRY_PMPT;
                break;
            case 'b':
                reject_038(o, "-b", "sprfwdlmS");
                o.minor |= QRY_QZ;
                break;
            case 'l':
                reject_038(o, "-l", "rfwdbmS");
                o.major |= QRY_LONG;
                break;
            case 'm':
                reject_038(o, "-m", "rfwdblS");
                o.major |= QRY_LONG;
                // -m selects the same major as -l; this flag is what tells the two apart.
                o.medium = 1;
                break;
            case 'r':
                reject_038(o, "-r", "lspxfwdbmS");
                o.major |= QRY_RAW;
                read_categories(o, words);
                break;
            case 'f':
                reject_038(o, "-f", "lspxrwdmS");
                o.major |= QRY_FF;
                read_categories(o, words);
                break;
            case 'w':
                reject_038(o, "-w", "lfspxrcRdbmS");
                // Assigned rather than OR-ed, unlike the other minor options, so it replaces
                // whatever minor was set before.
                o.minor = QRY_FESKSTAT;
                break;
            case 'W':
                reject_038(o, "-W", "S");
                o.w_option = 1;
                break;
            // Nothing is left to do: cvq_prepass has already read the kind and set major and
            // minor.
            case 'S': break;
            default: cvq_usage(1);
        }
        o.seen[static_cast<unsigned char>(letter)] = true;
    }
}

void cvq_check_options(CvqOptions& o) {
    // Settled after the main pass because -X may stand before or after -h, -x and -w.
    if (o.x_option) {
        free_word_list(o.hosts);
        o.hosts = o.hosts_as_typed;
        // The list has moved to hosts; clearing the old pointer keeps free_lists from freeing it
        // twice.
        o.hosts_as_typed = nullptr;
        if (given(o, 'x') || given(o, 'w')) {
            dprintfx(CMD_MSG, 1, 31, "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n", MyName,
                     "-X", "-x or -w");
            exit(1);
        }
    }
    // Any selection by host, user, class, reservation or job list turns off the query for all
    // jobs.
    if (given(o, 'h') || given(o, 'u') || given(o, 'c') || given(o, 'R') || o.job_list()) o.query_all_jobs = 0;
    // Waits until all options are read, so both "-d -x" and "-x -d" are accepted.
    if (given(o, 'd') && !given(o, 'x')) {
        dprintfx(CMD_MSG, 14, 692, "%1$s: 2512-416 The %2$s option must be specified with the %3$s option.\n", MyName,
                 "-d", "-x");
        exit(1);
    }
    if (o.minor == 0) o.minor = QRY_REGULAR;
    // Must follow the minor default, since it depends on minor. Plain "cvq" gives QRY_REGULAR with
    // QRY_STD, "cvq -s" with a job list gives QRY_ENHANCED with QRY_LONG, and a major chosen by an
    // option stays.
    if (o.major == 0) o.major = o.minor == QRY_ENHANCED ? QRY_LONG : QRY_STD;
    if (!valid_major(o.major) || !valid_minor(o.minor)) InternalErrors();
    if (given(o, 's') && !o.job_list())
        message_usage(322, "%1$s: 2512-255 A job list must be specified if the -s option is used.\n");
    if (given(o, 'p') && !o.job_list())
        message_usage(
            343,
            "%1$s: 2512-276 A list of job names or step names must be specified when the -p option is specified.\n");
    // This also stops -h typed after -p, which read_hosts lets through. With -w the pair is
    // allowed here and narrowed by the next check.
    if (o.job_list() && given(o, 'h') && !given(o, 's') && !given(o, 'w'))
        message_usage(
            339,
            "%1$s: 2512-277 The -h option is compatible with a job list only when the -s option is also specified.\n");
    if (given(o, 'w') && given(o, 'h')) check_fesk_selection(o);
    if (given(o, 's') && !o.x_option && o.njobs < 1 && o.nsteps < 1)
        message_usage(
            583,
            "%1$s: 2512-424 A list of job names or step names must be specified when the -s option is specified.\n");
    if ((o.minor & QRY_PMPT) && o.njobs < 1 && o.nsteps < 1)
        message_usage(
            343,
            "%1$s: 2512-276 A list of job names or step names must be specified when the -p option is specified.\n");
}

// Builds a new vector on each call, with the same ids in the same order whatever preemption holds.
std::vector<CV_Specification> standard_field_list(int preemption) {
    // Our step records carry their run machines (CV_VarStepRunningOn) and the
    // step variables (class, cluster option) as nested records.
    std::vector<CV_Specification> ids = {
        CV_VarJobJobId,
        CV_VarJobNumber,
        CV_VarJobSchedd,
        CV_VarJobQDate,
        CV_VarJobCredential,
        CV_VarJobSteps,
        CV_VarCredUname,
        CV_VarStepID,
        CV_VarStepState,
        CV_VarStepPrio,
        CV_VarJobStepNumber,
        CV_VarJobStepName,
        CV_VarJobStepStepVars,
        CV_VarStepVarsJobClass,
        CV_VarStepRunningOn,
        CV_VarStepFlags,
        CV_VarStepMode,
        CV_VarStepQueueSysPrio,
        CV_VarStepVarsClusterOption,
        CV_VarStepPreemptingStepId,
    };
    (void)preemption;
    return ids;
}
