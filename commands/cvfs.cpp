// cvfs: shows the fair-share state the central manager keeps (the total
// shares, the interval, and per user and group its allotted and used
// shares), or, for an administrator, saves the historic fair-share data to
// a directory on the central manager's side (-s) or resets it, to empty or
// from a saved file (-r).
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "job/CvError.h"
#include "job/CvFairShare.h"
#include "job/CvFairShareParms.h"
#include "job/CvJobControl.h"
#include "util/Catalog.h"
#include "util/CvGetOpt.h"
#include "util/Printer.h"
#include "CommandFrame.h"
#include "cmdutil.h"

namespace {

const char* const MyName = "cvfs";
constexpr int kFairShareVersion = 410;
// The usage status that returns instead of exiting (the extended help).
constexpr int kUsageReturns = 2;

std::string fragment(int number, const char* text) { return cv_catgets(1, number, text); }

void usage(int status) {
    std::string line = cv_catgets(1, 42, "Usage: %1$s");
    const size_t at = line.find("%1$s");
    if (at != std::string::npos) line.replace(at, 4, MyName);
    const std::string bar = fragment(48, " |");
    line += fragment(43, " [") + fragment(49, " -?") + bar + fragment(47, " -H") + bar + fragment(50, " -v") + bar +
            fragment(52, " -s") + fragment(71, " savedir") + bar + fragment(93, " -r") + fragment(72, " [savedfile]") +
            bar + fragment(43, " [") + fragment(95, " -u") + fragment(107, " userlist") + fragment(44, " ]") +
            fragment(43, " [") + fragment(86, " -g") + fragment(108, " grouplist") + fragment(44, " ]") +
            fragment(44, " ]");
    dprintfx(D_ALWAYS, "%s\n", line.c_str());
    if (status != kUsageReturns) exit(status);
}

[[noreturn]] void extended_help() {
    usage(kUsageReturns);
    dprintfx(D_ALWAYS, "\n");
    dprintfx(CMD_MSG, 1, 62, "Options:\n");
    dprintfx(D_ALWAYS, "\n");
    dprintfx(CMD_MSG, 1, 64, " -?  Provides a short usage message.\n");
    dprintfx(D_ALWAYS, "\n");
    dprintfx(CMD_MSG, 1, 63, " -H  Provides extended help information.\n");
    dprintfx(D_ALWAYS, "\n");
    dprintfx(CMD_MSG, 1, 120,
             " -v  Outputs the name of the command, release number, service level, service level date,\n"
             "     and operating system used to build the command.\n");
    dprintfx(D_ALWAYS, "\n");
    dprintfx(D_ALWAYS, "%s%s", fragment(52, " -s").c_str(), fragment(71, " savedir").c_str());
    dprintfx(CMD_MSG, 59, 1,
             "\n     Saves a snapshot of the historic CPU data in the directory savedir. The central\n"
             "     manager must be able to write to the directory; it need not be reachable from the\n"
             "     node where the command runs.\n");
    dprintfx(D_ALWAYS, "\n");
    dprintfx(D_ALWAYS, "%s%s", fragment(93, " -r").c_str(), fragment(72, " [savedfile]").c_str());
    dprintfx(CMD_MSG, 59, 2,
             "\n     Resets fair share scheduling: clears all historic CPU data, or restores the state\n"
             "     saved by cvfs -s in savedfile. The central manager must be able to read the file;\n"
             "     name it by its full path.\n");
    dprintfx(D_ALWAYS, "\n");
    dprintfx(D_ALWAYS, "%s%s", fragment(95, " -u").c_str(), fragment(107, " userlist").c_str());
    dprintfx(CMD_MSG, 59, 3,
             "\n     A blank-delimited list of users whose fair share allocation and use are shown.\n");
    dprintfx(D_ALWAYS, "\n");
    dprintfx(D_ALWAYS, "%s%s", fragment(86, " -g").c_str(), fragment(108, " grouplist").c_str());
    dprintfx(CMD_MSG, 59, 4,
             "\n     A blank-delimited list of Corvane groups whose fair share allocation and use are shown.\n");
    exit(0);
}

struct Options {
    bool u = false, g = false, s = false, r = false;
    char** users = nullptr;
    char** groups = nullptr;
    CV_fair_share_param order{FAIR_SHARE_RESET, nullptr, nullptr};
};

// A second operation that the first excludes: usage, exit 1.
void refuse_conflict(const Options& o, char letter) {
    const bool conflict = ((letter == 's' || letter == 'r') && (o.s || o.r || o.u || o.g)) ||
                          ((letter == 'u' || letter == 'g') && (o.s || o.r));
    if (conflict) usage(1);
}

char** names_of(CvGetOpt& opts, bool users) {
    char** words = opts.list();
    if (!words || !*words) {
        if (users)
            dprintfx(CMD_MSG, 14, 320, "%1$s: 2512-251 No userlist was specified. A userlist is required with the -u option.\n",
                     MyName);
        else
            dprintfx(CMD_MSG, 45, 3, "%1$s: 2512-848 No %2$s was specified. A %3$s is required with the %4$s option.\n",
                     MyName, "grouplist", "grouplist", "-g");
        usage(1);
    }
    int count = 0;
    char** names = GetStrings2(&words, &count);
    if (!names || count == 0) {
        if (users)
            dprintfx(CMD_MSG, 14, 325, "%1$s: 2512-263 Encountered one or more errors while processing the list of user names.\n",
                     MyName);
        else
            dprintfx(CMD_MSG, 45, 4, "%1$s: 2512-849 Encountered one or more errors while processing the list of group names.\n",
                     MyName);
        exit(1);
    }
    return names;
}

Options parse(int argc, char** argv) {
    Options o;
    CvGetOpt opts(argc, argv, "?Hvs:r^u^g^");
    for (int letter = 0; opts.next(&letter) != -1;) {
        if (!opts.known()) usage(1);
        switch (letter) {
            case '?': usage(0); break;
            case 'H': extended_help();
            case 'v': print_version_line(MyName), exit(0);
            case 's':
                refuse_conflict(o, 's');
                if (!opts.value()) usage(1);
                o.s = true;
                o.order.operation = FAIR_SHARE_SAVE;
                o.order.savedir = const_cast<char*>(opts.value());
                break;
            case 'r': {
                refuse_conflict(o, 'r');
                o.r = true;
                o.order.operation = FAIR_SHARE_RESET;
                char** words = opts.list();
                o.order.savedfile = words && *words ? words[0] : nullptr;
                if (words && *words && words[1]) usage(1);
                break;
            }
            case 'u':
                refuse_conflict(o, 'u');
                o.u = true;
                o.users = names_of(opts, true);
                break;
            case 'g':
                refuse_conflict(o, 'g');
                o.g = true;
                o.groups = names_of(opts, false);
                break;
            default: usage(1);
        }
    }
    return o;
}

int order(Options& o) {
    CvError* error = nullptr;
    const int result = cv_fair_share(kFairShareVersion, &error, &o.order);
    if (error) error->explain(1);
    delete error;
    if (result != 0) {
        if (result == -43 || result == -42 || result == -38)
            dprintfx(CMD_MSG, 1, 152, "%1$s: Check the %2$s log for more information.\n", MyName, "central manager");
        return 1;
    }
    if (o.order.operation == FAIR_SHARE_RESET)
        dprintfx(CMD_MSG, 1, 74, "%1$s: request has been sent to Corvane.\n", MyName);
    return 0;
}

std::string local_time_text(time_t when) {
    struct tm tm {};
    localtime_r(&when, &tm);
    char text[64];
    strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &tm);
    return text;
}

void print_table(const FairShareAnswer& answer, bool quazel) {
    if (quazel) {
        dprintfx(D_ALWAYS, "\nName                 Type  Allocated Shares Used Shares QZ Used Shares\n");
        dprintfx(D_ALWAYS, "-------------------- ----- ---------------- ----------- --------------\n");
    } else {
        dprintfx(D_ALWAYS, "\nName                 Type  Allocated Shares Used Shares\n");
        dprintfx(D_ALWAYS, "-------------------- ----- ---------------- -----------\n");
    }
    for (const FairShareAnswer::Entry& e : answer.entries) {
        const char* type = e.type == 0 ? "user" : "group";
        if (quazel)
            dprintfx(D_ALWAYS, "%-20s %-5s %16d %11d %14d\n", e.name.data(), type, e.allocated, e.used, e.qz_used);
        else
            dprintfx(D_ALWAYS, "%-20s %-5s %16d %11d\n", e.name.data(), type, e.allocated, e.used);
    }
}

int show(Options& o) {
    CvQueryFairShare query;
    int rc = 0;
    if (o.u) rc = query.setRequest(QUERY_USER, o.users);
    if (rc == 0 && o.g) rc = query.setRequest(QUERY_GROUP, o.groups);
    if (!o.u && !o.g) rc = query.setRequest(QUERY_ALL, nullptr);
    if (rc != 0) {
        dprintfx(CMD_MSG, 7, 32, "%1$s: 2512-176 Internal errors detected. Exiting.\n", MyName);
        return 1;
    }
    int error = 0;
    const FairShareAnswer* answer = query.getAnswer(&error);
    if (!answer) {
        if (error == -40)
            dprintfx(CMD_MSG, 1, 150, "%1$s: 2512-710 Support for fair share scheduling is not enabled.\n", MyName);
        else if (error == -39)
            dprintfx(CMD_MSG, 1, 76,
                     "%1$s: The scheduler in use does not support this function. This function is only available "
                     "under the \"%2$s\" scheduler.\n",
                     MyName, "BACKFILL");
        else if (error == -41)
            dprintfx(CMD_MSG, 1, 19, "%1$s: 2512-025 Only the Corvane administrator is permitted to issue this command.\n",
                     MyName);
        else
            dprintfx(CMD_MSG, 1, 34, "%1$s: 2512-041 Failed to connect to Corvane.\n", MyName);
        return 1;
    }
    dprintfx(D_ALWAYS, "Current Time: %s\n", local_time_text(answer->current_time).c_str());
    dprintfx(D_ALWAYS, "FAIR_SHARE_TOTAL_SHARES = %d\n", answer->total_shares);
    dprintfx(D_ALWAYS, "FAIR_SHARE_INTERVAL = %d hours\n", answer->interval);
    const CvCluster* cluster = CvConfig::this_cluster;
    print_table(*answer, cluster && cluster->qzSupported());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CommandPrinters printers(MyName, CommandPrinters::SET_N, 0);
    Printer::setDefPrinter(printers.out_printer);
    if (refuse_non_ascii_arguments(argc, argv, MyName)) return 1;
    Options o = parse(argc, argv);
    const int status = (o.s || o.r) ? order(o) : show(o);
    free_word_list(o.users);
    free_word_list(o.groups);
    release_configuration();
    printers.release();
    return status;
}
