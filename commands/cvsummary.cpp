// cvsummary: the accounting summary of the jobs that ended, over the
// schedds' history files named on the command line (or this machine's own),
// filtered by user, group, class, job, allocated machine and queue or
// completion dates, as resource, throughput or energy reports per section,
// or with -l the records themselves.
#include <getopt.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "util/Printer.h"
#include "job/CvJobControl.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "job/HistorySummary.h"
#include "job/StepHistory.h"
#include "CommandFrame.h"
#include "cmdutil.h"

namespace {

const char* const MyName = "cvsummary";

void usage_text() {
    dprintfx(CMD_MSG, 18, 8,
             "%1$s: Usage: cvsummary [-?] [-H] [-v] [-x] [-l] [-p] [-s <MM/DD/YYYY> to <MM/DD/YYYY>] [-e <MM/DD/YYYY> "
             "to <MM/DD/YYYY>] [-g <group>] [-G <unixgroup>] [-a <allocated>] [-r <report>] [-j <jobname>] [-d "
             "<section>] [-c <class>] [-u <user>] [<filelist>]\n",
             MyName);
    dprintfx(CMD_MSG, 18, 10, "Date can be specified as MM/DD/YYYY or as MM/DD/YY.\n");
}

[[noreturn]] void usage(int status) {
    usage_text();
    exit(status);
}

[[noreturn]] void extended_help() {
    usage_text();
    dprintfx(CMD_MSG, 17, 6, "%1$s\n", "");
    dprintfx(CMD_MSG, 18, 13,
             "-?  Provides a short usage message.\n"
             "-H  Provides extended help information.\n"
             "-v  Outputs the name of the command, release number, service level,\n"
             "    service level date, and operating system used to build the command.\n"
             "-x  Provides extended information; meaningful only with -l.\n"
             "-l  Provides the long form of the records.\n"
             "-p  Reports the energy consumption (Linux only).\n"
             "-s  The range of start (queue) dates; -e the range of end (completion) dates. A job is\n"
             "    reported when at least one of its steps falls in the range. A date is MM/DD/YYYY\n"
             "    or a number of seconds since 1970; the default is all data.\n"
             "-u  user, -c class, -g Corvane group, -G UNIX group.\n"
             "-a  The host allocated to run the jobs, in short or long form.\n"
             "-r  The reports: resource (CPU use of all submitted jobs, the default), avgthroughput,\n"
             "    maxthroughput, minthroughput, throughput (all three), numeric (CPU times in\n"
             "    seconds), all.\n"
             "-d  The data sections: user, group, unixgroup, class, account, day, week, month,\n"
             "    jobid, jobname, allocated, all.\n"
             "-j  host.jobid: the whole job identifier is required.\n"
             "filelist  Blank-delimited history files; by default the history file of this machine.\n");
    dprintfx(CMD_MSG, 18, 10, "Date can be specified as MM/DD/YYYY or as MM/DD/YY.\n");
    exit(0);
}

struct Keyword {
    const char* word;
    int flags;
};

const Keyword kReports[] = {{"numeric", 1},        {"resource", 2}, {"avgthroughput", 4}, {"maxthroughput", 8},
                            {"minthroughput", 16}, {"energy", 32},  {"throughput", 28},   {"all", 31}};
const Keyword kSections[] = {{"user", 1},       {"group", 2},     {"class", 4},        {"account", 8},
                             {"unixgroup", 16}, {"day", 32},      {"week", 64},        {"month", 128},
                             {"jobid", 256},    {"jobname", 512}, {"allocated", 1024}, {"all", 2047}};

int keyword_flags(const Keyword* table, size_t n, const char* word) {
    for (size_t i = 0; i < n; ++i)
        if (strcasecmp(table[i].word, word) == 0) return table[i].flags;
    return -1;
}

// One date of a range: 0 for "all", else its time; refusals end the command.
long range_date(const char* text, const char* hhmmss) {
    if (strcmp(text, "all") == 0) return 0;
    std::string day;
    if (get_start_date(text, day) != 0) usage(1);
    const long t = time_cvt(day, hhmmss);
    if (t < 0) {
        const std::string shown = day + hhmmss;
        dprintfx(CMD_MSG, 18, 82, "%1$s: 2512-125 Unable to convert \"%2$s = %3$s\" to a valid date/time format.\n",
                 MyName, "date", shown.c_str());
        usage(1);
    }
    return t;
}

// -s or -e: a date, and a second one after "to".
void date_range(int argc, char** argv, const char* first, long* range) {
    range[0] = range_date(first, "000000");
    range[1] = 0;
    if (optind >= argc || strcmp(argv[optind], "to") != 0) return;
    ++optind;
    if (optind >= argc || !*argv[optind]) {
        dprintfx(CMD_MSG, 18, 5, "%1$s: 2512-312 Missing date for -s or -e flag\n", MyName);
        usage(1);
    }
    range[1] = range_date(argv[optind], "235959");
    if (range[1] != 0 && range[1] < range[0]) {
        dprintfx(CMD_MSG, 18, 6, "%1$s: 2512-313 The date range specified is not valid.\n", MyName);
        usage(1);
    }
    ++optind;
}

std::string local_domain() {
    const std::string host = official_hostname().data();
    const size_t dot = host.find('.');
    return dot == std::string::npos ? "" : host.substr(dot + 1, 64);
}

}  // namespace

int main(int argc, char** argv) {
    CommandPrinters printers(MyName, CommandPrinters::SET_O, 0);
    if (refuse_non_ascii_arguments(argc, argv, MyName)) return 1;
    for (int i = 1; i < argc; ++i)
        if (strncmp(argv[i], "-?", 2) == 0) usage(0);
    int format_type = 2, report_type = 0, section_type = 0;
    bool go_long = false;
    HistorySummary::Filter filter;
    opterr = 0;
    for (int c; (c = getopt(argc, argv, "H?vxlpg:G:u:c:a:j:r:d:e:s:")) != -1;) {
        switch (c) {
            case 'H': extended_help();
            case 'v': print_version_line(MyName); exit(0);
            case 'x': format_type += 1; break;
            case 'l': go_long = true; break;
            case 'p': report_type |= HistorySummary::ENERGY; break;
            case 'g': filter.group = optarg; break;
            case 'G': filter.unix_group = optarg; break;
            case 'u': filter.user = optarg; break;
            case 'c': filter.job_class = optarg; break;
            case 'j': filter.job = optarg; break;
            case 'a': {
                filter.allocated = optarg;
                const std::string domain = local_domain();
                filter.allocated_full = domain.empty() ? filter.allocated : filter.allocated + "." + domain;
                break;
            }
            case 'r': {
                const int flags = keyword_flags(kReports, sizeof kReports / sizeof kReports[0], optarg);
                if (flags < 0) {
                    dprintfx(CMD_MSG, 18, 4,
                             "%1$s: 2512-311 %2$s is not a valid option for the -r flag.\nValid options are: all, "
                             "resource, throughput, avgthroughput,\n minthroughput, maxthroughput, numeric.\n",
                             MyName, optarg);
                    exit(1);
                }
                report_type |= flags;
                break;
            }
            case 'd': {
                const int flags = keyword_flags(kSections, sizeof kSections / sizeof kSections[0], optarg);
                if (flags < 0) {
                    dprintfx(CMD_MSG, 18, 7,
                             "%1$s: 2512-318 %2$s is not a valid option for the -d flag.\nValid options are: all, "
                             "user, group, class, account, unixgroup, day, week,\n month, jobid, jobname, allocated.\n",
                             MyName, optarg);
                    exit(1);
                }
                section_type |= flags;
                break;
            }
            case 's': date_range(argc, argv, optarg, &filter.dates[0]); break;
            case 'e': date_range(argc, argv, optarg, &filter.dates[2]); break;
            default: usage(1);
        }
    }
    if (report_type == 0) report_type = HistorySummary::RESOURCE;
    if (section_type == 0)
        section_type = HistorySummary::USER | HistorySummary::GROUP | HistorySummary::CLASS | HistorySummary::ACCOUNT;
    std::vector<std::string> files(argv + optind, argv + argc);
    if (files.empty()) {
        // This machine's own history: the schedd's, in its spool directory.
        if (cv_configuration_loaded() && CvConfig::this_cluster)
            files.push_back(step_history_path(CvConfig::this_cluster->get_spool_directory().data()));
        else
            files.push_back("");
    }
    HistorySummary summary(format_type, filter, report_type, section_type, go_long);
    for (const std::string& file : files) {
        if (summary.read(file) < 0) {
            release_configuration();
            printers.release();
            return 1;
        }
    }
    if (!go_long) summary.display();
    release_configuration();
    printers.release();
    return 0;
}
