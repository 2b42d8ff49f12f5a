// cvstatus's option grammar: the pre-pass (help, version, the level) and
// the main pass, each option refused when an option it conflicts with came
// earlier, and -e refused beside any other listing option.
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/CvGetOpt.h"
#include "util/Printer.h"
#include "CommandFrame.h"
#include "cmdutil.h"
#include "cvstatus.h"

namespace {

const char* const MyName = "cvstatus";

// Must end with exactly one line end, because extended_usage drops the last character before it
// adds the options.
const char* const kUsage =
    "%1$s: Usage: cvstatus [-?] [-H] [-v] [-W] [-R] [-F] [-M] [-l] [-a] [-C] [-e] [-X {cluster_list | all}] "
    "[-f category_list] [-r category_list] [-h hostlist | hostlist] [-L {cluster | machine_group | machine}]\n";

// These texts become part of a format string, so a percent sign is written twice to print once; a
// single one would be read as a conversion. The first line of each entry is indented by
// extended_usage, while further lines carry their own 16 spaces.
const char* const kHelp[] = {
    "Options:",
    "-?  Provides a short usage message.",
    "-H  Provides extended help information.",
    "-v  Outputs the name of the command, release number, service level,\n                service level date, and "
    "operating system used to build the command.",
    "-W  Specifies that the width of columns in tabular output will be\n                increased to fit widest entry.",
    "-R  Displays status of consumable resources associated with\n                selected machines.",
    "-F  Displays status of floating consumable resources associated with\n                the Corvane cluster.",
    "-M  Displays status of MCMs associated with the selected machines.\n                -l  Specifies that a long "
    "listing be generated for each machine for\n                which status is requested.",
    "-a  Displays status of the the actual physical adapters on each machine.",
    "-C  Displays cluster information defined in the administration file.",
    "-X  List of clusters (or all) where cvstatus is to be executed.",
    "-L  Selects the level of detail to be displayed.",
    "-e  Displays energy coefficients of the cluster.",
    "-f category_list",
    "Specifies that a short listing consisting of fields specified in\n                category list be generated for "
    "each machine for which status is\n                requested. Each category that you specify must be preceded "
    "by\n                a percent sign. This flag allows you to create a customized\n                version of the "
    "standard cvstatus listing. The category list is a\n                blank delimited list and can be any "
    "combinations and permutations\n                of the following categories:",
    "%%n     Machine Name\n                %%sca   Schedd Availability\n                %%sta   Startd "
    "Availability\n                %%scs   State of the schedd daemon\n                %%sts   State of the startd "
    "daemon\n                %%inq   Number of jobs in the queue that are\n                scheduled from this "
    "machine\n                %%act   Number of jobs that the schedd has dispatched\n                %%r     Number "
    "of jobs running on this machine\n                %%l     Berkeley one-minute load average\n                %%i "
    "    Number of seconds since keyboard or mouse\n                activity was detected\n                %%o     "
    "OpSys. Operating System\n                %%a     Arch. Hardware Architecture\n                %%v     Free "
    "virtual memory. Available swap space\n                %%d     Available disk space in Corvane execute "
    "directory\n                %%m     Physical memory\n                %%mt    Maximum number of Corvane tasks "
    "allowed\n                %%cpu   Number of CPUs on this machine\n                %%cm    CustomMetric",
    "%%X     ClusterName",
    "-r category_list",
    "Specifies that a short raw listing consisting of fields\n                specified in category list be "
    "generated for each machine for which\n                status is requested. The supported categories of -r "
    "option are the\n                same as those associated with the -f option.",
    "hostlist",
    "Is a blank-delimited list of machine names.",
    "NOTE: -e is mutually exclusive from all the other options.",
    "NOTE: -C is mutually exclusive from -l, -f, -r, -F, -R, -M, -a options.",
    "NOTE: -l, -f, -r, -F, -R, -M options are mutually exclusive.",
    "NOTE: -L is mutually exclusive from -R, -F, -M, -a, -C, -f, -r options.",
};

[[noreturn]] void extended_usage() {
    std::string text = std::string(kUsage).substr(0, std::strlen(kUsage) - 1);   // without its line end
    text += "\n\n";
    for (const char* paragraph : kHelp) text += std::string(16, ' ') + paragraph + "\n\n";
    // The assembled text is itself the format, and MyName fills the %1$s that comes from the usage
    // line.
    dprintfx(CMD_MSG, 17, 106, text.c_str(), MyName);
    exit(0);
}

// The options given so far, as letters.
struct Seen {
    // One flag per 7-bit letter. Case matters: -l and -L, or -r and -R, are separate entries.
    bool letter[128] = {};
    bool operator()(char c) const { return letter[static_cast<unsigned char>(c)]; }
};

// 2512-039 for `now`, the usage and status 1.
[[noreturn]] void flag_incompatibility(char now, const char* listed) {
    const char option[3] = {'-', now, 0};
    dprintfx(CMD_MSG, 1, 32,
             "%1$s: 2512-039 The %2$s option is not compatible with any of the following options: %3$s.\n", MyName,
             option, listed);
    // Does not come back, which is what allows this function to be marked noreturn.
    status_usage(1);
}

// 2512-039 when an option of `earlier` was given before `now`.
void check_conflicts(const Seen& seen, char now, const char* earlier, const char* listed) {
    // Only earlier decides; listed is the text shown to the user, and the two have to be kept in
    // step by hand. The first hit ends the command.
    for (const char* c = earlier; *c; ++c)
        if (seen(*c)) flag_incompatibility(now, listed);
}

void read_categories(StatusOptions& o, char** words) {
    // Reset first, so that a count left by an earlier -f or -r cannot suppress the message below.
    o.format_list_size = 0;
    if (GetUserFormatList(words, o.format_list, &o.format_list_size) != 0) {
        // The message appears only when the failure left no category counted; the usage and status
        // 1 follow in either case.
        if (o.format_list_size == 0)
            dprintfx(CMD_MSG, 17, 89, "%1$s: 2512-296 An invalid category associated with -f or -r option has been specified.\n",
                     MyName);
        status_usage(1);
    }
}

// Plain words name machines as -h does; after -h they are ignored, and a
// second group of them is refused.
void plain_words(StatusOptions& o, char** words) {
    if (o.h_option) return;
    // With no -h given, a hostlist that is already set can only come from an earlier group of
    // plain words.
    if (o.hostlist) status_usage(1);
    o.hostlist = GetHosts(&words, 0);
}

}  // namespace

// Ends the process, so callers put nothing after it. Status 0 is for a usage text that was asked
// for, 1 for a command line that was refused.
void status_usage(int status) {
    dprintfx(CMD_MSG, 17, 105, kUsage, MyName);
    exit(status);
}

// Releases the configuration before leaving, which status_usage does not do.
void status_not_available(const char* what) {
    dprintfx(D_ALWAYS, "%s: The %s is not available in this build.\n", MyName, what);
    release_configuration();
    exit(1);
}

// Goes over the whole command line but acts on four letters only; everything else reaches the
// default case and is left to status_main_pass. Help therefore comes before any conflict check: -l
// -R -H prints the help, not the conflict. This pass must run first, because the main pass reads
// L_option.
void status_prepass(int argc, char** argv, StatusOptions& o) {
    CvGetOpt opts(argc, argv, "?HvL:");
    int letter = 0;
    while (opts.next(&letter) != -1) {
        switch (letter) {
        // This case and the next need no break, since both calls end the process.
        case '?': status_usage(0);
        case 'H': extended_usage();
        case 'v':
            print_version_line(MyName);
            exit(0);
        case 'L': {
            // parseQueryLevel takes a pointer to a list of words, so the single value is wrapped
            // as a list of one. A null value is caught before the call.
            char* word = const_cast<char*>(opts.value());
            char** words = &word;
            if (!word || parseQueryLevel(&words, o.level) != 0) {
                dprintfx(CMD_MSG, 17, 85,
                         "%1$s: 2512-290 No valid query level was specified. A valid query level is required with the -L "
                         "option.\n",
                         MyName);
                exit(1);
            }
            o.L_option = 1;
            // Only these two levels choose a display here. A later -l, which is allowed beside -L,
            // replaces that choice.
            if (o.level == ACROSS_SUPER_LEVEL || o.level == SUPER_LEVEL) o.display = STATUS_SUPER_FORMAT;
            break;
        }
        default: break;
        }
    }
}

// Takes the options in order and compares each with those before it. A pair is refused in both
// orders only when each letter stands in the other's list: -l -R is caught by the list of -R, and
// -R -l by the list of -l. A new option therefore needs its letter added to the existing lists as
// well.
void status_main_pass(int argc, char** argv, StatusOptions& o) {
    CvGetOpt opts(argc, argv, "DlaRMFr!%f!%h^e^X^CbB^P^WL^T:");
    Seen seen;
    // Marked before the loop, so -L conflicts wherever it stands: in -a -L machine the refusal
    // already comes at -a.
    if (o.L_option) seen.letter[static_cast<unsigned char>('L')] = true;
    int letter = 0;
    while (opts.next(&letter) != -1) {
        if (!opts.known()) status_usage(1);
        switch (letter) {
        case 'r':
            // The check comes before anything is stored. No option's list holds its own letter, so
            // giving the same option twice is not a conflict.
            check_conflicts(seen, 'r', "laLfRMFC", "-C, -F, -M, -R, -f, -l, -a, -L");
            o.level = MACHINE_LEVEL;
            read_categories(o, opts.list());
            o.r_option = 1;
            o.display = STATUS_USER_R_FORMAT;
            break;
        case 'f':
            check_conflicts(seen, 'f', "laLrRMFC", "-C, -F, -M, -R, -a, -l, -r, -L");
            o.level = MACHINE_LEVEL;
            read_categories(o, opts.list());
            o.f_option = 1;
            o.display = STATUS_USER_F_FORMAT;
            break;
        case 'l':
            // L is missing from this list because -l may be combined with -L. For the same reason
            // the level is left alone here, where the other listing options set it.
            check_conflicts(seen, 'l', "farRMFC", "-C, -F, -M, -R, -f, -r, -a");
            o.l_option = 1;
            o.display = STATUS_LONG_FORMAT;
            break;
        case 'a':
            check_conflicts(seen, 'a', "lfLrRMFC", "-l, -C, -F, -M, -R, -f, -r, -L");
            o.level = MACHINE_LEVEL;
            o.a_option = 1;
            o.display = STATUS_ADAPTER_LONG_FORMAT;
            break;
        case 'R':
            check_conflicts(seen, 'R', "laLfrMFC", "-C, -F, -M, -a, -f, -l, -r, -L");
            o.level = MACHINE_LEVEL;
            o.R_option = 1;
            o.display = STATUS_MACH_RES_FORMAT;
            break;
        // The order matters for this pair: -R -M is accepted, but -M -R is refused, because the
        // list of -R holds M.
        case 'M':
            // An earlier -R is no conflict: -M decides the listing.
            check_conflicts(seen, 'M', "laLfrFC", "-C, -F, -a, -f, -l, -r, -L");
            o.level = MACHINE_LEVEL;
            o.M_option = 1;
            o.display = STATUS_MACH_MCM_FORMAT;
            break;
        case 'F':
            check_conflicts(seen, 'F', "laLfrRMC", "-C, -M, -R, -a, -f, -l, -r, -L");
            o.level = MACHINE_LEVEL;
            o.F_option = 1;
            o.display = STATUS_FLOATING_RES_FORMAT;
            break;
        // Sets no display. Here too the order counts: -a -C is accepted, while -C -a is refused by
        // the list of -a.
        case 'C':
            // An earlier -a or -r is no conflict: -C decides the report,
            // the listing choice stays.
            check_conflicts(seen, 'C', "lfLRMF", "-F, -M, -R, -f, -l, -L");
            o.level = MACHINE_LEVEL;
            o.C_option = 1;
            break;
        case 'T':
            // The only check in the loop that looks for -h; a host list given after -T is not
            // compared with it.
            check_conflicts(seen, 'T', "laLfrRMFCh", "-C, -F, -M, -R, -a, -f, -h, -l, -r, -L");
            o.level = MACHINE_LEVEL;
            o.T_option = 1;
            // A null value and an empty one are treated alike, with the null test first. The
            // command then ends with status 1 and without the usage text.
            if (!opts.value() || !*opts.value()) {
                dprintfx(CMD_MSG, 17, 158,
                         "%1$s: 2512-307 No valid topology group was specified. A valid topology group is required "
                         "with the -T option.\n",
                         MyName);
                exit(1);
            }
            o.super_group = opts.value();
            break;
        // Nothing is checked at this point; the test after the loop also catches options that come
        // later.
        case 'e':
            o.level = CLUSTER_LEVEL;
            o.e_option = 1;
            break;
        case 'X': {
            // The clusters are read here ("any" is refused); whether there
            // is a multicluster to report is known once the configuration
            // is read.
            char** words = opts.list();
            GetClusters(&words, nullptr, o.cluster_list);
            o.X_option = 1;
            break;
        }
        case 'h': {
            char** words = opts.list();
            // Drops whatever list was there, from plain words or from an earlier -h, so the last
            // -h decides. Setting h_option then makes later plain words ignored.
            free_word_list(o.hostlist);
            o.hostlist = GetHosts(&words, 0);
            o.h_option = 1;
            break;
        }
        // Plain words arrive under this letter as one list per group.
        case '@': plain_words(o, opts.list()); break;
        // In -L machine h1 h2 the list holds three words, and the hosts start at the second. With
        // the level word alone there is nothing more to read.
        case 'L':
            // The level word was used by the pre-pass; the words after it
            // are plain words.
            if (opts.listsize() > 1) plain_words(o, opts.list() + 1);
            break;
        case 'W': o.W_option = 1; break;
        case 'D': o.debug = 1; break;
        default: status_usage(1);
        }
        // Recorded only after the switch, so that an option is compared with earlier ones and not
        // with itself. The mask keeps the index inside the 128 flags.
        seen.letter[letter & 0x7f] = true;
    }
    // -e goes with no other listing option, wherever they stand.
    if (o.e_option && (o.hostlist || seen('h') || seen('C') || seen('L') || seen('F') || seen('M') || seen('R') ||
                       seen('r') || seen('f') || seen('a') || seen('l') || seen('T')))
        flag_incompatibility('e', "-T, -P, -B, -C, -F, -M, -R, -a, -b, -f, -h, -l, -r, -L");
}
