// The schedd's accounting history: the form of a record, and its append.
#include "job/StepHistory.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "thread/GroupSyncAppender.h"

namespace {

constexpr const char* kVersion = "1";
// The count includes the version in field 0. It sizes the array in format_step_history and is the
// exact count parse_step_history accepts, so a field added to one has to be added to the other.
constexpr size_t kFields = 19;

// Each tab or line end becomes one blank, so "a\tb" is stored as "a b" and reads back that way.
// Without this, a tab inside a text would shift every later field.
std::string clean(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return out;
}

// Empty parts are kept: "a\t\tb" gives three parts, and an empty line gives one empty part. Field
// positions therefore hold even when texts are empty.
std::vector<std::string> split(const std::string& line, char separator) {
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
        const size_t at = line.find(separator, from);
        out.push_back(line.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) return out;
        from = at + 1;
    }
}

// The whole text must be a decimal number, so "12x" is refused. errno is cleared first because
// strtol sets it on overflow but never resets it. `out` may be changed even when the result is
// false.
bool number(const std::string& text, long& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtol(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0';
}

bool real(const std::string& text, double& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    return *end == '\0' && out >= 0;
}

// Three decimals are kept, so 1.23456 is written as "1.235" and reads back as that.
std::string seconds(double v) {
    char text[64];
    snprintf(text, sizeof text, "%.3f", v);
    return text;
}

}  // namespace

std::string step_history_path(const std::string& spool_directory) { return spool_directory + "/history"; }

std::string format_step_history(const StepHistoryRecord& r) {
    std::string machines;
    for (const std::string& m : r.machines) machines += (machines.empty() ? "" : ",") + clean(m);
    const std::string fields[kFields] = {kVersion,
                                         clean(r.step_id),
                                         clean(r.job_id),
                                         clean(r.job_name),
                                         clean(r.user),
                                         clean(r.unix_group),
                                         clean(r.group),
                                         clean(r.job_class),
                                         clean(r.account),
                                         machines,
                                         std::to_string(r.queued),
                                         std::to_string(r.dispatched),
                                         std::to_string(r.ended),
                                         clean(r.how),
                                         std::to_string(r.status),
                                         seconds(r.step_user_cpu),
                                         seconds(r.step_system_cpu),
                                         seconds(r.starter_user_cpu),
                                         seconds(r.starter_system_cpu)};
    std::string line;
    // The tab goes before every field but the first, which puts 18 tabs between 19 fields.
    for (size_t i = 0; i < kFields; ++i) line += (i ? "\t" : "") + fields[i];
    return line + "\n";
}

bool parse_step_history(const std::string& line, StepHistoryRecord& r) {
    const std::vector<std::string> f = split(line, '\t');
    if (f.size() != kFields || f[0] != kVersion) return false;
    // A wrong field count or version leaves `r` untouched; from here on its old contents are gone,
    // and a bad number further down returns false with `r` partly filled.
    r = StepHistoryRecord();
    r.step_id = f[1];
    r.job_id = f[2];
    r.job_name = f[3];
    r.user = f[4];
    r.unix_group = f[5];
    r.group = f[6];
    r.job_class = f[7];
    r.account = f[8];
    // Splitting an empty text would give one empty machine name, so an empty field leaves the list
    // empty instead.
    if (!f[9].empty()) r.machines = split(f[9], ',');
    long status = 0;
    r.how = f[13];
    // The chain stops at the first field that fails. The comma expression stores the status and
    // yields true, so a completion code of 0 doesn't end it.
    return number(f[10], r.queued) && number(f[11], r.dispatched) && number(f[12], r.ended) && number(f[14], status) &&
           (r.status = static_cast<int>(status), true) && real(f[15], r.step_user_cpu) &&
           real(f[16], r.step_system_cpu) && real(f[17], r.starter_user_cpu) && real(f[18], r.starter_system_cpu);
}

std::unique_ptr<GroupSyncAppender> step_history_appender(const std::string& spool_directory) {
    return std::make_unique<GroupSyncAppender>(step_history_path(spool_directory), 0644);
}

bool append_step_history(GroupSyncAppender& history, const StepHistoryRecord& r, std::string& error) {
    return history.append(format_step_history(r), error);
}
