// The accounting summary: history records read, filtered by job, added up
// per section and printed as reports.
#include "job/HistorySummary.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <fstream>

#include "util/Printer.h"
#include "util/string.h"

namespace {

std::string local_date(long t, const char* format) {
    const time_t value = t;
    struct tm tm {};
    localtime_r(&value, &tm);
    // Room for 31 characters and the null. The longest format used here gives 24 in the C locale,
    // as in "Thu Jan  1 00:00:00 1970"; strftime leaves the contents unspecified when the result
    // does not fit, so a longer format needs a larger buffer.
    char text[32];
    strftime(text, sizeof text, format, &tm);
    return text;
}

// The Sunday that starts the week of `t`.
std::string week_of(long t) {
    const time_t value = t;
    struct tm tm {};
    localtime_r(&value, &tm);
    // The day may fall to zero or below, which mktime carries into the month before: Wednesday
    // 01/01/2025 has tm_wday 3, the day becomes -2, and the result is Sunday 12/29/2024.
    tm.tm_mday -= tm.tm_wday;
    // Noon leaves room for a clock change between that Sunday and `t`: tm_isdst is still that of
    // `t`, and an hour's shift from midnight could land on the day before.
    tm.tm_hour = 12;
    return local_date(static_cast<long>(mktime(&tm)), "%m/%d/%Y");
}

bool all_digits(const std::string& s) {
    // The parameter is unsigned char because isdigit is undefined for negative character values.
    // An empty text is refused first, as all_of would accept it.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

}  // namespace

void HistorySummary::Totals::add(const StepHistoryRecord& r) {
    // A job with three steps adds one to the jobs and three to the steps.
    if (std::find(jobs.begin(), jobs.end(), r.job_id) == jobs.end()) jobs.push_back(r.job_id);
    ++steps;
    const double cpu = r.step_user_cpu + r.step_system_cpu;
    job_cpu += cpu;
    starter_cpu += r.starter_user_cpu + r.starter_system_cpu;
    // A step that was never dispatched counts in the steps and CPU totals above, but it has no
    // queue or run time and must stay out of the averages and extremes.
    if (r.dispatched <= 0) return;
    // Times out of order, such as an end before the dispatch, count as 0 and not as a negative
    // duration.
    const double queue = std::max(0L, r.dispatched - r.queued), run = std::max(0L, r.ended - r.dispatched);
    // The minima start at 0, which no queue or run time could undercut, so the first dispatched
    // step sets them. Queue times 30 and then 10 give a minimum of 10, a maximum of 30 and a sum
    // of 40 over 2 steps.
    if (ran == 0) {
        queue_min = queue, run_min = run, cpu_min = cpu;
    }
    ++ran;
    queue_sum += queue, run_sum += run, cpu_sum += cpu;
    queue_max = std::max(queue_max, queue), run_max = std::max(run_max, run), cpu_max = std::max(cpu_max, cpu);
    queue_min = std::min(queue_min, queue), run_min = std::min(run_min, run), cpu_min = std::min(cpu_min, cpu);
}

bool HistorySummary::passes_filters(const StepHistoryRecord& r) const {
    const Filter& f = filter_;
    if (!f.user.empty() && r.user != f.user) return false;
    if (!f.group.empty() && r.group != f.group) return false;
    if (!f.unix_group.empty() && r.unix_group != f.unix_group) return false;
    if (!f.job_class.empty() && r.job_class != f.job_class) return false;
    if (!f.job.empty() && r.job_id != f.job) return false;
    if (!f.allocated.empty()) {
        // One machine that matches either form of the host name is enough, so a step that ran on
        // several machines is found by each of them.
        const bool on = std::any_of(r.machines.begin(), r.machines.end(), [&](const std::string& m) {
            return same_host_name(m.c_str(), f.allocated.c_str()) ||
                   same_host_name(m.c_str(), f.allocated_full.c_str());
        });
        if (!on) return false;
    }
    return true;
}

bool HistorySummary::in_dates(const StepHistoryRecord& r) const {
    const long* d = filter_.dates;
    // Both bounds are inclusive and 0 leaves its side open: from 100 to 0 refuses 99 and accepts
    // 100 and later.
    auto within = [](long t, long from, long to) { return (from == 0 || t >= from) && (to == 0 || t <= to); };
    return within(r.queued, d[0], d[1]) && within(r.ended, d[2], d[3]);
}

int HistorySummary::read(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        dprintfx(D_ALWAYS, "The history file %s cannot be read.\n", path.c_str());
        return -1;
    }
    // A job is reported whole when one of its steps falls in the dates.
    std::vector<StepHistoryRecord> records;
    // Records are held back until the file is read through, because the step that falls in the
    // dates may come after other steps of its job. The list starts empty for each file, so a job
    // is matched only by its steps in the same file.
    std::vector<std::string> jobs_in_dates;
    for (std::string line; std::getline(in, line);) {
        StepHistoryRecord r;
        // A line that does not parse is passed over without a message and does not fail the read.
        // The filters look at the single record, so a step that fails them is left out even if
        // another step brings its job in.
        if (!parse_step_history(line, r) || !passes_filters(r)) continue;
        if (in_dates(r) && std::find(jobs_in_dates.begin(), jobs_in_dates.end(), r.job_id) == jobs_in_dates.end())
            jobs_in_dates.push_back(r.job_id);
        records.push_back(r);
    }
    for (const StepHistoryRecord& r : records) {
        if (std::find(jobs_in_dates.begin(), jobs_in_dates.end(), r.job_id) == jobs_in_dates.end()) continue;
        // The long form prints the record and adds nothing, so the totals that display uses stay
        // empty.
        if (go_long_)
            print_long(r);
        else
            add(r);
    }
    return 0;
}

void HistorySummary::add(const StepHistoryRecord& r) {
    // Taken once for each record, whichever sections are chosen, so the TOTAL row does not depend
    // on the section it stands under.
    total_.add(r);
    // Only the first machine becomes the key. A step on several machines is thus counted in one
    // row, and the step counts of the rows add up to the total.
    const std::string machine = r.machines.empty() ? "" : r.machines.front();
    // Day, week and month go by the time the step ended, not when it was queued. The keys are all
    // worked out first; the loop below drops those whose section was not asked for.
    const struct {
        int section;
        std::string key;
    } keys[] = {
        {USER, r.user},
        {GROUP, r.group},
        {CLASS, r.job_class},
        {ACCOUNT, r.account.empty() ? "(none)" : r.account},
        {UNIXGROUP, r.unix_group},
        {DAY, local_date(r.ended, "%m/%d/%Y")},
        {WEEK, week_of(r.ended)},
        {MONTH, local_date(r.ended, "%m/%Y")},
        {JOBID, r.job_id},
        {JOBNAME, r.job_name},
        {ALLOCATED, machine.empty() ? "(none)" : machine},
    };
    for (const auto& k : keys) {
        if (!(section_type_ & k.section)) continue;
        Section& entries = sections_[k.section];
        auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == k.key; });
        if (it == entries.end()) {
            entries.emplace_back(k.key, Totals());
            // Taken afresh because emplace_back may move the entries and leave the old iterator
            // invalid.
            it = entries.end() - 1;
        }
        it->second.add(r);
    }
}

std::string HistorySummary::time_text(double seconds) const {
    char text[64];
    if (report_type_ & NUMERIC) {
        snprintf(text, sizeof text, "%.0f", seconds);
    } else {
        // Adding 0.5 rounds to the nearest second: 3725.6 becomes 3726 and prints as 1:02:06.
        // Hours do not turn into days, so 90000 seconds print as 25:00:00.
        const long s = static_cast<long>(seconds + 0.5);
        snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    }
    return text;
}

void HistorySummary::print_long(const StepHistoryRecord& r) const {
    std::string machines;
    for (const std::string& m : r.machines) machines += (machines.empty() ? "" : " ") + m;
    dprintfx(D_ALWAYS, "==================== Job Step %s ====================\n", r.step_id.c_str());
    dprintfx(D_ALWAYS, "             Job Id: %s\n", r.job_id.c_str());
    dprintfx(D_ALWAYS, "           Job Name: %s\n", r.job_name.c_str());
    dprintfx(D_ALWAYS, "              Owner: %s\n", r.user.c_str());
    dprintfx(D_ALWAYS, "         Unix Group: %s\n", r.unix_group.c_str());
    dprintfx(D_ALWAYS, "              Group: %s\n", r.group.c_str());
    dprintfx(D_ALWAYS, "              Class: %s\n", r.job_class.c_str());
    dprintfx(D_ALWAYS, "            Account: %s\n", r.account.c_str());
    dprintfx(D_ALWAYS, "             Queued: %s\n", local_date(r.queued, "%a %b %e %H:%M:%S %Y").c_str());
    // The temporary string lives until the whole call is done, so its c_str can be passed on. A
    // step without a dispatch time gets a blank instead of a date in 1970.
    dprintfx(D_ALWAYS, "         Dispatched: %s\n",
             r.dispatched > 0 ? local_date(r.dispatched, "%a %b %e %H:%M:%S %Y").c_str() : "");
    dprintfx(D_ALWAYS, "              Ended: %s\n", local_date(r.ended, "%a %b %e %H:%M:%S %Y").c_str());
    dprintfx(D_ALWAYS, "             Status: %s %d\n", r.how.c_str(), r.status);
    // Only the lowest bit of the format type is looked at; without it the record ends with the
    // status line.
    if (!(format_type_ & 1)) return;
    // The extended form: where it ran and its CPU use by kind.
    dprintfx(D_ALWAYS, "           Machines: %s\n", machines.c_str());
    dprintfx(D_ALWAYS, "      Step User CPU: %s\n", time_text(r.step_user_cpu).c_str());
    dprintfx(D_ALWAYS, "    Step System CPU: %s\n", time_text(r.step_system_cpu).c_str());
    dprintfx(D_ALWAYS, "   Starter User CPU: %s\n", time_text(r.starter_user_cpu).c_str());
    dprintfx(D_ALWAYS, " Starter System CPU: %s\n", time_text(r.starter_system_cpu).c_str());
}

void HistorySummary::print_report(int report, int section, const char* title, const Section& entries) const {
    char line[512];
    auto row = [&](const std::string& name, const Totals& t) {
        if (report == RESOURCE) {
            // Leverage is job CPU over starter CPU, rounded to the nearest whole number: 100 and 8
            // seconds give 12.5, printed as 13. The test for both being above 0 also keeps the
            // division from having a zero divisor.
            const std::string leverage = t.job_cpu > 0 && t.starter_cpu > 0
                                             ? std::to_string(static_cast<long>(t.job_cpu / t.starter_cpu + 0.5))
                                             : "(n/a)";
            // Names are cut to 16 characters in print only; two that differ later keep separate
            // rows that look alike.
            snprintf(line, sizeof line, "%-16.16s %6zu %6d %14s %14s %9s\n", name.c_str(), t.jobs.size(), t.steps,
                     time_text(t.job_cpu).c_str(), time_text(t.starter_cpu).c_str(), leverage.c_str());
        } else if (report == ENERGY) {
            // The startds report no energy figures.
            snprintf(line, sizeof line, "%-16.16s %6zu %6d %14.2f\n", name.c_str(), t.jobs.size(), t.steps, 0.0);
        } else {
            // With no dispatched step the sums are 0, and a divisor of 1 makes the averages 0
            // instead of dividing by zero.
            const int n = std::max(t.ran, 1);
            const double queue = report == AVG_THROUGHPUT   ? t.queue_sum / n
                                 : report == MAX_THROUGHPUT ? t.queue_max
                                                            : t.queue_min;
            const double run = report == AVG_THROUGHPUT   ? t.run_sum / n
                               : report == MAX_THROUGHPUT ? t.run_max
                                                          : t.run_min;
            const double cpu = report == AVG_THROUGHPUT   ? t.cpu_sum / n
                               : report == MAX_THROUGHPUT ? t.cpu_max
                                                          : t.cpu_min;
            snprintf(line, sizeof line, "%-16.16s %6zu %6d %14s %14s %14s\n", name.c_str(), t.jobs.size(), t.steps,
                     time_text(queue).c_str(), time_text(run).c_str(), time_text(cpu).c_str());
        }
        // Printed through "%s" because a name may hold a percent sign, which must not be read as a
        // format.
        dprintfx(D_ALWAYS, "%s", line);
    };
    const char* kind = report == RESOURCE         ? "Resource"
                       : report == AVG_THROUGHPUT ? "Average throughput"
                       : report == MAX_THROUGHPUT ? "Maximum throughput"
                       : report == MIN_THROUGHPUT ? "Minimum throughput"
                                                  : "Energy";
    dprintfx(D_ALWAYS, "%s per %s\n", kind, title);
    if (report == RESOURCE)
        snprintf(line, sizeof line, "%-16s %6s %6s %14s %14s %9s\n", title, "Jobs", "Steps", "Job Cpu", "Starter Cpu",
                 "Leverage");
    else if (report == ENERGY)
        snprintf(line, sizeof line, "%-16s %6s %6s %14s\n", title, "Jobs", "Steps", "Energy(kWh)");
    else
        snprintf(line, sizeof line, "%-16s %6s %6s %14s %14s %14s\n", title, "Jobs", "Steps", "Queue Time", "Run Time",
                 "Cpu Time");
    dprintfx(D_ALWAYS, "%s", line);
    for (const auto& [name, totals] : entries) row(name, totals);
    row("TOTAL", total_);
    dprintfx(D_ALWAYS, "\n");
    (void)section;
}

void HistorySummary::display() const {
    const struct {
        int section;
        const char* title;
    } sections[] = {{USER, "Name"},           {GROUP, "Group"},     {CLASS, "Class"},        {ACCOUNT, "Account"},
                    {UNIXGROUP, "UnixGroup"}, {DAY, "Day"},         {WEEK, "Week"},          {MONTH, "Month"},
                    {JOBID, "JobID"},         {JOBNAME, "JobName"}, {ALLOCATED, "Allocated"}};
    // One table is printed for each chosen report and section together. NUMERIC shares
    // report_type_ but only changes how times are written, so alone it prints no table.
    for (int report : {RESOURCE, AVG_THROUGHPUT, MAX_THROUGHPUT, MIN_THROUGHPUT, ENERGY}) {
        if (!(report_type_ & report)) continue;
        for (const auto& s : sections) {
            if (!(section_type_ & s.section)) continue;
            const auto found = sections_.find(s.section);
            // A chosen section that received no record has no entry in the map; an empty one
            // stands in, so the headings and the TOTAL row still appear.
            print_report(report, s.section, s.title, found == sections_.end() ? Section() : found->second);
        }
    }
}

int get_start_date(const std::string& text, std::string& day) {
    // Digits alone are always seconds, so 20240131 without slashes is not read as a date.
    if (all_digits(text)) {
        day = "=" + text;
        return 0;
    }
    int m = 0, d = 0, y = 0, used = 0;
    // %n gives the number of characters read, which must be the whole text; otherwise
    // "01/02/2024x" would pass as a date.
    if (sscanf(text.c_str(), "%2d/%2d/%4d%n", &m, &d, &y, &used) != 3 || used != static_cast<int>(text.size()))
        return -1;
    // %4d also accepts one or three digits, so the length of the year is checked on the text
    // itself. The match above ensures that there is a slash to find.
    const size_t year_digits = text.size() - text.rfind('/') - 1;
    // 70 to 99 become 1970 to 1999, and 00 to 69 become 2000 to 2069.
    if (year_digits == 2)
        y += y >= 70 ? 1900 : 2000;
    else if (year_digits != 4)
        return -1;
    char buffer[16];
    // The calendar is not consulted here: 02/30/2024 becomes 20240230 and is refused only by
    // time_cvt.
    snprintf(buffer, sizeof buffer, "%04d%02d%02d", y, m, d);
    day = buffer;
    return 0;
}

long time_cvt(const std::string& day, const std::string& hhmmss) {
    // Seconds already name an instant, so `hhmmss` is not looked at in this form.
    if (!day.empty() && day[0] == '=') {
        const long v = std::strtol(day.c_str() + 1, nullptr, 10);
        return v < 0 ? -1 : v;
    }
    int y = 0, m = 0, d = 0, hh = 0, mm = 0, ss = 0;
    if (sscanf(day.c_str(), "%4d%2d%2d", &y, &m, &d) != 3 || sscanf(hhmmss.c_str(), "%2d%2d%2d", &hh, &mm, &ss) != 3)
        return -1;
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    tm.tm_hour = hh;
    tm.tm_min = mm;
    tm.tm_sec = ss;
    // -1 lets mktime find out whether daylight saving time holds on that day; the 0 set by the
    // initializer would claim that it does not.
    tm.tm_isdst = -1;
    const time_t t = mktime(&tm);
    // A day the calendar does not have comes back moved (02/30 as 03/02).
    if (t == static_cast<time_t>(-1) || tm.tm_year != y - 1900 || tm.tm_mon != m - 1 || tm.tm_mday != d) return -1;
    return t < 0 ? -1 : static_cast<long>(t);
}
