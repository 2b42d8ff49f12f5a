#ifndef CV_JOB_HISTORYSUMMARY_H
#define CV_JOB_HISTORYSUMMARY_H

#include <map>
#include <string>
#include <vector>

#include "job/StepHistory.h"

// The accounting summary over schedd history files (StepHistory.h): the
// records of the jobs that pass the filters, added up per user, group,
// class, account, UNIX group, day, week, month, job id, job name or
// allocated machine, then printed as the chosen reports.
class HistorySummary {
public:
    // Report flags.
    static constexpr int NUMERIC = 1, RESOURCE = 2, AVG_THROUGHPUT = 4, MAX_THROUGHPUT = 8, MIN_THROUGHPUT = 16,
                         ENERGY = 32;
    // Section flags.
    static constexpr int USER = 1, GROUP = 2, CLASS = 4, ACCOUNT = 8, UNIXGROUP = 16, DAY = 32, WEEK = 64, MONTH = 128,
                         JOBID = 256, JOBNAME = 512, ALLOCATED = 1024;

    // What selects the jobs: each text empty for no filter; the date pairs
    // (queue dates from and to, completion dates from and to) 0 for no
    // bound. A job passes when one of its steps falls in both ranges.
    struct Filter {
        std::string group, unix_group, user, job_class, allocated, allocated_full, job;
        long dates[4] = {0, 0, 0, 0};
    };

    HistorySummary(int format_type, const Filter& filter, int report_type, int section_type, bool go_long)
        : format_type_(format_type), filter_(filter), report_type_(report_type), section_type_(section_type),
          go_long_(go_long) {}

    // Reads one history file and adds the records of the jobs that pass to
    // the report (with the long form, prints them as they pass). -1 when
    // the file cannot be read (said on the default printer).
    int read(const std::string& path);
    // Prints the accumulated report.
    void display() const;

private:
    struct Totals {
        std::vector<std::string> jobs;  // distinct job ids, in order of first appearance
        int steps = 0;
        double job_cpu = 0, starter_cpu = 0;
        int ran = 0;  // steps with a dispatch time: the ones the throughput counts
        double queue_sum = 0, run_sum = 0, cpu_sum = 0;
        double queue_max = 0, run_max = 0, cpu_max = 0;
        double queue_min = 0, run_min = 0, cpu_min = 0;
        void add(const StepHistoryRecord& r);
    };
    using Section = std::vector<std::pair<std::string, Totals>>;  // in order of first appearance

    bool passes_filters(const StepHistoryRecord& r) const;
    bool in_dates(const StepHistoryRecord& r) const;
    void add(const StepHistoryRecord& r);
    void print_long(const StepHistoryRecord& r) const;
    void print_report(int report, int section, const char* title, const Section& entries) const;
    std::string time_text(double seconds) const;

    int format_type_;
    Filter filter_;
    int report_type_, section_type_;
    bool go_long_;
    std::map<int, Section> sections_;
    Totals total_;
};

// The date texts of the command line: MM/DD/YYYY, MM/DD/YY or a number of
// seconds since 1970. 0 and the date in `day` (YYYYMMDD, or "=" and the
// seconds), or -1 for a text of no such form.
int get_start_date(const std::string& text, std::string& day);
// The time of `day` at the time of day `hhmmss` (local time); negative when
// it is no valid date or lies before 1970.
long time_cvt(const std::string& day, const std::string& hhmmss);

#endif
