/*
 * Turns the "# @ keyword = value" lines of a job command file into a Job with one step per queue
 * statement. Keywords change one running set of settings; queue builds a JobStep with one Node and
 * one Task from them, and later steps inherit what was set before. Problems are added to the
 * caller's error vector as "line N: ..." and parsing goes on, so one run can report several. The
 * job is made only if that vector is empty at the end; otherwise the steps built so far are
 * deleted. Some value parsers are also exported, for use without a whole file.
 */
#include "job/JobCommandFile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "util/Printer.h"

namespace {

// Text bigger than this is not a job command file.
constexpr size_t MAX_FILE_SIZE = 16 * 1024 * 1024;

// One parsed limit, in seconds, bytes or a plain count depending on the LimitUnit of its keyword.
struct LimitValue {
    bool set = false;
    long hard = CvLimit::UNLIMITED;
    long soft = CvLimit::UNLIMITED;
};

// The amount is unsigned, so parseResources has to refuse a negative number before it casts.
struct Requirement {
    string name;
    unsigned long amount;
};

// The values a step is built from; they carry over from step to step.
struct StepSettings {
    string name;
    string jobClass, group, account, comment, executable, arguments;
    string input, output, error, initialDir, shell, notifyUser, clusterList, ckptDir, ckptFile;
    string requirements, preferences, dependency;
    // Whole "NAME=value" entries, checked by parseEnvironment and handed to the step as they are.
    std::vector<string> environment;
    int nodeMin = 1, nodeMax = 1;
    int tasksPerNode = 1;
    // -1 means that total_tasks was not given. A value of 0 or more takes the place of
    // tasksPerNode when the step is built.
    int totalTasks = -1;
    // Holds at most one entry per resource, because limitKeyword overwrites an earlier one of the
    // same kind. buildStep sets no limit for a kind without an entry.
    std::vector<std::pair<CvLimit::resource, LimitValue>> limits;
    // Asked for by the task; nodeResources go to the node instead.
    std::vector<Requirement> resources;
    std::vector<Requirement> nodeResources;
    int hold = StepVars::NO_HOLD;
    long startDate = 0;
    int userPriority = 50;
    int notification = StepVars::NOTIFY_NEVER;
    Step::parallel_mode mode = Step::SERIAL;
    Step::node_usage nodeUsage = Step::SHARED;
    int checkpoint = StepVars::CHECKPOINT_NO;
    // The yes/no keywords and job_type change bits of this word in place, and buildStep copies it
    // whole, so a default bit has to be present from the start.
    int varFlags = STEPVARS_FLAG_QZ_ROTATE;
    int smt = SMT_AS_IS;
    int largePage = CV_LARGE_PAGE_NONE;
    // Counted in units of 1024 bytes, as is disk; the keyword handler rounds up.
    long imageSize = 0;
    long disk = 0;
};

// Lets keywords and size units be compared exactly with tables written in lower case. The cast to
// unsigned char is needed because tolower is undefined for negative char values.
string lower(const string& s) {
    if (s.length() == 0) return string();
    std::vector<char> out(s.data(), s.data() + s.length());
    for (char& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return string(out.data(), static_cast<int>(out.size()));
}

// A range of nothing but white space gives an empty string. isspace also covers the carriage
// return, so lines ending in CR LF parse like the others.
string trimmed(const char* begin, const char* end) {
    while (begin < end && isspace(static_cast<unsigned char>(*begin))) begin++;
    while (end > begin && isspace(static_cast<unsigned char>(end[-1]))) end--;
    return string(begin, static_cast<int>(end - begin));
}

// Accepts one decimal number with an optional sign and white space around it: "12 " gives 12,
// "12x" fails. out is written only on success, and the range check is left to the caller.
bool parseLong(const char* text, long& out) {
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would make
    // a good number fail.
    errno = 0;
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    if (end == text || errno == ERANGE) return false;
    while (isspace(static_cast<unsigned char>(*end))) end++;
    if (*end) return false;
    out = v;
    return true;
}

bool isUnlimited(const string& v) { return stricmp(v.data(), "unlimited") == 0; }

// [[HH:]MM:]SS, or "unlimited".
bool parseDuration(const string& text, long& seconds) {
    if (isUnlimited(text)) {
        seconds = CvLimit::UNLIMITED;
        return true;
    }
    long total = 0;
    int parts = 0;
    const char* p = text.data();
    for (;;) {
        // strtol would skip blanks and accept a sign, so each part must start with a digit. This
        // also refuses an empty part, as in "1::30".
        if (!isdigit(static_cast<unsigned char>(*p))) return false;
        char* end = nullptr;
        long v = strtol(p, &end, 10);
        // The first part may go beyond 59, so "90:00" is 5400 seconds; the later ones may not. The
        // cap keeps total far from overflow, at most 100000000 * 3600 + 3599.
        if (v > 100000000L || (parts > 0 && v >= 60)) return false;
        // Each further part moves the earlier ones up by a factor of 60: "1:30:15" goes 1, 90,
        // 5415.
        total = total * 60 + v;
        parts++;
        p = end;
        if (*p == '\0') break;
        // After three parts another colon is an error, so days cannot be written.
        if (*p != ':' || parts == 3) return false;
        p++;
    }
    seconds = total;
    return true;
}

// A count with an optional unit (b, kb, mb, gb, tb, pb; letter case
// ignored), in bytes; or "unlimited".
bool parseSize(const string& text, long& bytes) {
    if (isUnlimited(text)) {
        bytes = CvLimit::UNLIMITED;
        return true;
    }
    const char* p = text.data();
    // Refuses a sign as well as an empty text, so a parsed size is not negative.
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
    char* end = nullptr;
    errno = 0;
    long v = strtol(p, &end, 10);
    if (errno == ERANGE) return false;
    while (isspace(static_cast<unsigned char>(*end))) end++;
    const string unit = lower(string(end));
    struct Unit {
        const char* name;
        int shift;
    };
    static const Unit units[] = {{"", 0}, {"b", 0}, {"kb", 10}, {"mb", 20}, {"gb", 30}, {"tb", 40}, {"pb", 50}};
    for (const Unit& u : units) {
        // The whole rest after the number must equal a unit. "2 kb" gives 2048, while "1.5gb"
        // fails because strtol stops at the point and leaves ".5gb".
        if (unit != u.name) continue;
        // Tested before the shift, since the shift itself would overflow. For pb the bound is
        // 8191: "8191pb" passes and "8192pb" is refused.
        if (v > (0x7fffffffffffffffL >> u.shift)) return false;
        bytes = v << u.shift;
        return true;
    }
    return false;
}

// On failure n may already hold the negative number that was refused, so callers must not use it
// then. parseLimit reads into a local value first.
bool parseCount(const string& text, long& n) {
    if (isUnlimited(text)) {
        n = CvLimit::UNLIMITED;
        return true;
    }
    return parseLong(text.data(), n) && n >= 0;
}

// Selects how the text of a limit is read, and with it the unit of the stored number.
enum LimitUnit { TIME, BYTES, COUNT };

struct LimitKeyword {
    const char* keyword;
    CvLimit::resource kind;
    LimitUnit unit;
};

// Keywords must be in lower case here, because Parser::statement lowers the key before
// limitKeyword compares it. buildStep applies whatever kinds this table yields.
constexpr LimitKeyword kLimitKeywords[] = {
    {"wall_clock_limit", CvLimit::LIMIT_WALL_CLOCK, TIME}, {"cpu_limit", CvLimit::LIMIT_CPU, TIME},
    {"job_cpu_limit", CvLimit::LIMIT_TASK_CPU, TIME},      {"ckpt_time_limit", CvLimit::LIMIT_CKPT_TIME, TIME},
    {"core_limit", CvLimit::LIMIT_CORE, BYTES},            {"data_limit", CvLimit::LIMIT_DATA, BYTES},
    {"file_limit", CvLimit::LIMIT_FILE, BYTES},            {"rss_limit", CvLimit::LIMIT_RSS, BYTES},
    {"stack_limit", CvLimit::LIMIT_STACK, BYTES},          {"as_limit", CvLimit::LIMIT_AS, BYTES},
    {"memlock_limit", CvLimit::LIMIT_MEMLOCK, BYTES},      {"nproc_limit", CvLimit::LIMIT_NPROC, COUNT},
    {"locks_limit", CvLimit::LIMIT_LOCKS, COUNT},          {"nofile_limit", CvLimit::LIMIT_NOFILE, COUNT},
};

bool parseLimitPart(const string& text, LimitUnit unit, long& v) {
    switch (unit) {
    case TIME: return parseDuration(text, v);
    case BYTES: return parseSize(text, v);
    case COUNT: return parseCount(text, v);
    }
    return false;
}

// "hard[,soft]"; the soft limit defaults to the hard one and may not exceed it.
const char* parseLimit(const string& value, LimitUnit unit, LimitValue& out) {
    // "2:00:00,1:50:00" gives hard 7200 and soft 6600. A comma with nothing on one side leaves
    // that part empty, and the part parsers refuse it.
    const char* comma = strchr(value.data(), ',');
    const string hardText = comma ? trimmed(value.data(), comma) : value;
    const string softText = comma ? trimmed(comma + 1, value.data() + value.length()) : hardText;
    LimitValue v;
    if (!parseLimitPart(hardText, unit, v.hard) || !parseLimitPart(softText, unit, v.soft))
        return "is not a valid limit";
    // An unlimited hard limit admits any soft limit. Unlimited is tested by itself, so the check
    // does not depend on where that value sorts among ordinary numbers.
    if (v.hard != CvLimit::UNLIMITED && (v.soft == CvLimit::UNLIMITED || v.soft > v.hard))
        return "has a soft limit above the hard limit";
    v.set = true;
    // The caller's value changes only here, after both parts and their order were checked.
    out = v;
    return nullptr;
}

struct Choice {
    const char* word;
    int value;
};

// Ignores letter case. out keeps its value when no word matches, so handlers can pass a setting
// directly and a bad word leaves it alone. n must be the length of the table.
bool choose(const string& value, const Choice* choices, int n, int& out) {
    for (int i = 0; i < n; i++) {
        if (stricmp(value.data(), choices[i].word) != 0) continue;
        out = choices[i].value;
        return true;
    }
    return false;
}

// The cast is needed because isalnum is undefined for negative char values, which bytes outside
// ASCII can have.
bool isNameChar(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-'; }

bool isName(const string& s) {
    if (s.length() == 0) return false;
    for (int i = 0; i < s.length(); i++)
        if (!isNameChar(s.data()[i])) return false;
    return true;
}

// "start date": MM/DD/YYYY HH:MM[:SS] in local time.
bool parseStartDate(const string& text, long& out) {
    struct tm t {};
    int month = 0, day = 0, year = 0, hour = 0, minute = 0, second = 0;
    char tail = 0;
    const int n = sscanf(text.data(), "%d/%d/%d %d:%d:%d%c", &month, &day, &year, &hour, &minute, &second, &tail);
    // Five fields leave second at 0. A seventh conversion means that text follows the seconds,
    // which is refused.
    if (n != 5 && n != 6) return false;
    if (month < 1 || month > 12 || day < 1 || day > 31 || year < 1970 || year > 9999 || hour > 23 || minute > 59 ||
        second > 59 || hour < 0 || minute < 0 || second < 0)
        return false;
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // -1 lets mktime work out whether daylight saving time applies at that date.
    t.tm_isdst = -1;
    const time_t when = mktime(&t);
    // mktime moves impossible dates forward instead of failing: 02/30 becomes a day in early
    // March, so tm_mday no longer equals the day given.
    if (when == static_cast<time_t>(-1) || t.tm_mday != day) return false;
    out = when;
    return true;
}

// "name(amount[ unit]) ..." with an amount of memory-like resources given
// with a size unit in megabytes.
const char* parseResources(const string& value, std::vector<Requirement>& out) {
    // Collected aside so that an error in a later entry leaves the caller's list as it was. On
    // success the new list replaces the old one; the two are not merged.
    std::vector<Requirement> parsed;
    const char* p = value.data();
    for (;;) {
        while (isspace(static_cast<unsigned char>(*p)) || *p == ',') p++;
        if (!*p) break;
        const char* nameStart = p;
        while (isNameChar(*p)) p++;
        const string name(nameStart, static_cast<int>(p - nameStart));
        if (name.length() == 0 || *p != '(') return "is not a list of name(amount) requirements";
        // The amount is everything up to the next closing parenthesis, so blanks around it are
        // allowed.
        const char* close = strchr(p, ')');
        if (!close) return "has an unclosed parenthesis";
        const string amountText = trimmed(p + 1, close);
        long amount = 0;
        if (!parseSize(amountText, amount) || amount < 0) return "has an amount that is not a count";
        // Names are compared without letter case, so "Mem(1) mem(2)" counts as a duplicate and
        // fails.
        for (const Requirement& r : parsed)
            if (stricmp(r.name.data(), name.data()) == 0) return "names a resource twice";
        parsed.push_back({name, static_cast<unsigned long>(amount)});
        p = close + 1;
    }
    // Reached with an empty list when the text holds only blanks and commas.
    if (parsed.empty()) return "names no resource";
    out = std::move(parsed);
    return nullptr;
}

// "NAME=value; NAME=value ...".
const char* parseEnvironment(const string& value, std::vector<string>& out) {
    std::vector<string> parsed;
    const char* p = value.data();
    const char* end = p + value.length();
    while (p < end) {
        const char* semi = strchr(p, ';');
        // The last entry needs no semicolon. Since each semicolon ends an entry, a value cannot
        // contain one.
        if (!semi) semi = end;
        const string entry = trimmed(p, semi);
        p = semi < end ? semi + 1 : end;
        // Empty entries are skipped, so a semicolon at the end or two in a row do no harm.
        if (entry.length() == 0) continue;
        // The first equals sign ends the name, so "A=b=c" sets A to "b=c". An entry starting with
        // one has no name and is refused.
        const char* eq = strchr(entry.data(), '=');
        if (!eq || eq == entry.data()) return "has an entry that is not NAME=value";
        // A name consists of letters, digits and underscores and does not start with a digit.
        for (const char* c = entry.data(); c < eq; c++)
            if (!(isalnum(static_cast<unsigned char>(*c)) || *c == '_') || isdigit(static_cast<unsigned char>(*entry.data())))
                return "has an entry whose name is not a variable name";
        parsed.push_back(entry);
    }
    if (parsed.empty()) return "names no variable";
    out = std::move(parsed);
    return nullptr;
}

bool parseYesNo(const string& value, bool& out) {
    if (stricmp(value.data(), "yes") == 0) return (out = true), true;
    if (stricmp(value.data(), "no") == 0) return (out = false), true;
    return false;
}

// Holds the state of one parse. Settings, steps and counters are not reset by parse, so an object
// serves a single call.
class Parser {
public:
    explicit Parser(Vector<string>& errors) : errors_(errors) {}
    Job* parse(const char* text);

private:
    void error(int line, const char* fmt, const char* arg = "", const char* arg2 = "");
    void statement(int line, const string& text);
    void keyword(int line, const string& key, const string& value);
    // Answers false when the keyword is not one of the flag words.
    bool flagKeyword(int line, const string& key, const string& value);
    bool limitKeyword(int line, const string& key, const string& value);
    void queue(int line);
    JobStep* buildStep();

    // Owned by the caller. Entries already in it count as errors in parse, so it must come in
    // empty for a job to be made.
    Vector<string>& errors_;
    StepSettings settings_;
    string jobName_;
    // Steps in file order. The parser owns them until parse either adds them to the job or deletes
    // them.
    std::vector<JobStep*> steps_;
    int lastQueueLine_ = 0;
    // Counts the statements since the last queue, which sets it back to 0. What remains at the end
    // of the text belongs to no step and is reported at the first such line.
    int statementsAfterQueue_ = 0;
    int firstStatementAfterQueue_ = 0;
};

// The user's text is passed as an argument and fmt is a literal, so a percent sign in the file is
// not read as a format. fmt may take up to two strings.
void Parser::error(int line, const char* fmt, const char* arg, const char* arg2) {
    string message;
    string detail;
    detail.sprintf(fmt, arg, arg2);
    message.sprintf("line %d: %s", line, detail.data());
    errors_.insert(message);
}

// text must end with a NUL. The answer is either a job or null with at least one entry in the
// error vector.
Job* Parser::parse(const char* text) {
    int line = 0;
    const char* p = text;
    while (*p) {
        line++;
        const char* eol = strchr(p, '\n');
        if (!eol) eol = p + strlen(p);
        const char* s = p;
        while (s < eol && (*s == ' ' || *s == '\t')) s++;
        // A statement is a line whose first characters after blanks are "#" and then, with
        // optional blanks between, "@". Other lines, such as script commands and plain comments,
        // only count towards the line number.
        if (s < eol && *s == '#') {
            const char* at = s + 1;
            while (at < eol && (*at == ' ' || *at == '\t')) at++;
            if (at < eol && *at == '@') statement(line, trimmed(at + 1, eol));
        }
        // Steps over the newline but not over the final NUL, so a last line without a newline
        // still ends the loop.
        p = *eol ? eol + 1 : eol;
    }
    // line is now the number of the last line, or 0 for an empty text.
    if (steps_.empty()) {
        error(line, "the file has no queue statement");
    } else if (statementsAfterQueue_ > 0) {
        error(firstStatementAfterQueue_, "statements after the last queue statement belong to no step");
    }
    if (errors_.size() > 0) {
        // These steps were not yet added to a job, so nothing else holds them and they are deleted
        // directly.
        for (JobStep* step : steps_) delete step;
        return nullptr;
    }
    Job* job = Job::allocate();
    // Counts a reference on the new job before it is handed out; the caller is left holding it.
    job->get_ref("Job* cv_parse_string(const char*, Vector<string>&)");
    job->name(jobName_.length() ? jobName_ : string("job"));
    // addStep numbers each step after the last one, so the numbers follow the order of the queue
    // statements.
    for (JobStep* step : steps_) job->addStep(step);
    return job;
}

void Parser::statement(int line, const string& text) {
    if (text.length() == 0) return;
    if (stricmp(text.data(), "queue") == 0) return queue(line);
    // Done before the statement is checked, so malformed and unknown ones count too. queue has
    // already returned above and is not counted.
    if (!steps_.empty() && statementsAfterQueue_++ == 0) firstStatementAfterQueue_ = line;
    // Splits at the first equals sign, so "arguments = a=b" keeps "a=b" as its value.
    const char* eq = strchr(text.data(), '=');
    if (!eq) return error(line, "\"%s\" is not a statement of the form keyword = value", text.data());
    const string key = lower(trimmed(text.data(), eq));
    const string value = trimmed(eq + 1, text.data() + text.length());
    if (key.length() == 0) return error(line, "a statement has no keyword");
    if (value.length() == 0) return error(line, "keyword %s has no value", key.data());
    keyword(line, key, value);
}

void Parser::queue(int line) {
    statementsAfterQueue_ = 0;
    lastQueueLine_ = line;
    string name = settings_.name;
    // An unnamed step is named by its position from 0. The result is compared like a given name:
    // if the first step is called "1", an unnamed second step clashes with it.
    if (name.length() == 0) name.sprintf("%d", static_cast<int>(steps_.size()));
    for (JobStep* step : steps_)
        if (step->name() == name) error(line, "step name %s is used by an earlier step", name.data());
    // The total is spread evenly over a fixed number of nodes: 8 tasks on 4 nodes pass, while 8 on
    // 3 or on a range such as 2,4 are errors.
    if (settings_.totalTasks >= 0) {
        if (settings_.nodeMin != settings_.nodeMax)
            error(line, "total_tasks needs a node count, not a range");
        else if (settings_.totalTasks % settings_.nodeMin != 0)
            error(line, "total_tasks is not a multiple of the node count");
    }
    // Built even after an error above, so that parse does not also report a missing queue
    // statement and later names are still compared with this one.
    JobStep* step = buildStep();
    step->name(name);
    steps_.push_back(step);
    // The name is the one setting that does not carry over; otherwise the next step would clash
    // with this one.
    settings_.name = "";
}

// Returns a new step that the caller owns. It reads the settings without changing them, which is
// what lets the next step start from the same values.
JobStep* Parser::buildStep() {
    const StepSettings& s = settings_;
    auto* step = new JobStep;
    step->executable(s.executable);
    step->arguments(s.arguments);
    step->dependency(s.dependency);
    step->mode(s.mode);
    step->nodeUsage(s.nodeUsage);
    // The priority is stored twice, here on the step and below in its StepVars.
    step->prio(s.userPriority);
    // A usersys hold matches both tests and so sets both flags.
    if (s.hold == StepVars::USER_HOLD || s.hold == StepVars::USERSYS_HOLD) step->setFlag(Step::FLAG_USER_HOLD);
    if (s.hold == StepVars::SYSTEM_HOLD || s.hold == StepVars::USERSYS_HOLD) step->setFlag(Step::FLAG_SYSTEM_HOLD);
    StepVars& v = step->stepVars();
    v.jobClass = s.jobClass;
    v.group = s.group;
    v.setAccount(s.account);
    v.setComment(s.comment);
    v.setInputFile(s.input);
    v.outputFile = s.output;
    v.errorFile = s.error;
    v.initialDir = s.initialDir;
    v.setShell(s.shell);
    v.setNotifyUser(s.notifyUser);
    v.setClusterOption(s.clusterList);
    v.setCkptDir(s.ckptDir);
    v.setCkptFile(s.ckptFile);
    v.hold = s.hold;
    v.start_date = s.startDate;
    v.userPriority = s.userPriority;
    v.notification = s.notification;
    v.checkpoint = s.checkpoint;
    v.flags = s.varFlags;
    v.smtRequired = s.smt;
    v.largePage = s.largePage;
    v.imageSize = s.imageSize;
    v.disk = s.disk;
    for (const string& entry : s.environment) v.envRef.addEntry(entry);
    for (const auto& [kind, limit] : s.limits) {
        v.limit(kind)->set(limit.hard, limit.soft);
        // The wall clock limit is also kept as submitted, next to the limit set above.
        if (kind == CvLimit::LIMIT_WALL_CLOCK) v.wallClockLimitSubmitted.set(limit.hard, limit.soft);
    }
    auto* node = new Node;
    node->instances(s.nodeMin, s.nodeMax);
    node->requirements(s.requirements);
    node->preferences(s.preferences);
    for (const Requirement& r : s.nodeResources) node->addResourceReq(r.name, r.amount);
    auto* task = new Task;
    // 8 tasks on 4 nodes give 2 per node. The test of nodeMin guards the division. An uneven total
    // was already reported by queue, so a step with the truncated quotient does not reach a job.
    task->numTasks(s.totalTasks >= 0 && s.nodeMin > 0 ? s.totalTasks / s.nodeMin : s.tasksPerNode);
    for (const Requirement& r : s.resources) task->addResourceReq(r.name, r.amount);
    node->addTask(task);
    step->addNode(node);
    return step;
}

// The answer tells whether the keyword is a limit, not whether its value was good. A bad value is
// reported here and still answers true, so keyword does not report it again as unknown.
bool Parser::limitKeyword(int line, const string& key, const string& value) {
    for (const LimitKeyword& k : kLimitKeywords) {
        if (key != k.keyword) continue;
        LimitValue limit;
        if (const char* problem = parseLimit(value, k.unit, limit)) {
            error(line, "%s %s", k.keyword, problem);
            return true;
        }
        auto& limits = settings_.limits;
        // A repeated keyword replaces the earlier limit, including one carried over from a
        // previous step.
        for (auto& entry : limits)
            if (entry.first == k.kind) return (entry.second = limit), true;
        limits.emplace_back(k.kind, limit);
        return true;
    }
    return false;
}

bool Parser::flagKeyword(int line, const string& key, const string& value) {
    struct FlagKeyword {
        const char* keyword;
        int bit;
    };
    static const FlagKeyword flags[] = {
        {"restart", STEPVARS_FLAG_RESTART},
        {"restart_from_ckpt", STEPVARS_FLAG_RESTART_FROM_CKPT},
        {"restart_on_same_nodes", STEPVARS_FLAG_RESTART_ON_SAME_NODES},
        {"coschedule", STEPVARS_FLAG_COSCHEDULE},
        {"env_copy_all", STEPVARS_FLAG_ENV_TO_ALL},
    };
    for (const FlagKeyword& f : flags) {
        if (key != f.keyword) continue;
        bool on = false;
        if (!parseYesNo(value, on)) {
            // The keyword was recognised, so the answer stays true after the error and the flag
            // keeps its earlier state.
            error(line, "%s must be yes or no, not \"%s\"", f.keyword, value.data());
            return true;
        }
        // Works in both directions, so a later "no" takes back a "yes" inherited from an earlier
        // step.
        settings_.varFlags = on ? (settings_.varFlags | f.bit) : (settings_.varFlags & ~f.bit);
        return true;
    }
    return false;
}

// Tries the plain text keywords, then limits, then flags, then the ones with their own syntax;
// what is left is unknown. key must already be in lower case. A refused value leaves its setting
// unchanged.
void Parser::keyword(int line, const string& key, const string& value) {
    StepSettings& s = settings_;
    struct TextKeyword {
        const char* keyword;
        string StepSettings::*member;
        bool name;  // a single name, no blanks
    };
    // The member pointer says where the value goes, so one loop stores these texts. Rows marked
    // true take a single name of letters, digits, "_", "." and "-"; the others are stored
    // unchecked.
    static const TextKeyword texts[] = {
        {"class", &StepSettings::jobClass, true},       {"group", &StepSettings::group, true},
        {"account_no", &StepSettings::account, true},   {"comment", &StepSettings::comment, false},
        {"executable", &StepSettings::executable, false}, {"arguments", &StepSettings::arguments, false},
        {"input", &StepSettings::input, false},         {"output", &StepSettings::output, false},
        {"error", &StepSettings::error, false},         {"initialdir", &StepSettings::initialDir, false},
        {"shell", &StepSettings::shell, false},         {"notify_user", &StepSettings::notifyUser, false},
        {"cluster_list", &StepSettings::clusterList, false}, {"ckpt_dir", &StepSettings::ckptDir, false},
        {"ckpt_file", &StepSettings::ckptFile, false},  {"requirements", &StepSettings::requirements, false},
        {"preferences", &StepSettings::preferences, false}, {"dependency", &StepSettings::dependency, false},
    };
    for (const TextKeyword& t : texts) {
        if (key != t.keyword) continue;
        if (t.name && !isName(value)) return error(line, "%s \"%s\" is not a name", t.keyword, value.data());
        s.*t.member = value;
        return;
    }
    if (limitKeyword(line, key, value) || flagKeyword(line, key, value)) return;

    long n = 0;
    int choice = 0;
    if (key == "job_name") {
        // The name belongs to the whole job, so it cannot change between steps.
        if (!steps_.empty()) return error(line, "job_name must come before the first queue statement");
        if (!isName(value)) return error(line, "job_name \"%s\" is not a name", value.data());
        jobName_ = value;
    } else if (key == "step_name") {
        if (!isName(value)) return error(line, "step_name \"%s\" is not a name", value.data());
        s.name = value;
    } else if (key == "environment") {
        if (const char* problem = parseEnvironment(value, s.environment)) error(line, "environment %s", problem);
    } else if (key == "node") {
        // Without a comma both ends come from the same text: "4" means 4 to 4, "2,8" means 2 to 8.
        const char* comma = strchr(value.data(), ',');
        long min = 0, max = 0;
        const string minText = comma ? trimmed(value.data(), comma) : value;
        const string maxText = comma ? trimmed(comma + 1, value.data() + value.length()) : value;
        if (!parseLong(minText.data(), min) || !parseLong(maxText.data(), max) || min < 1 || max < min ||
            max > 1000000)
            return error(line, "node \"%s\" is not a node count or min,max range", value.data());
        s.nodeMin = static_cast<int>(min);
        s.nodeMax = static_cast<int>(max);
    } else if (key == "tasks_per_node") {
        if (!parseLong(value.data(), n) || n < 1 || n > 1000000)
            return error(line, "tasks_per_node \"%s\" is not a positive count", value.data());
        // Settings carry over, so a total_tasks given for an earlier step still excludes this
        // keyword.
        if (s.totalTasks >= 0) return error(line, "tasks_per_node and total_tasks exclude each other");
        s.tasksPerNode = static_cast<int>(n);
    } else if (key == "total_tasks") {
        if (!parseLong(value.data(), n) || n < 1 || n > 100000000)
            return error(line, "total_tasks \"%s\" is not a positive count", value.data());
        if (s.tasksPerNode != 1) return error(line, "tasks_per_node and total_tasks exclude each other");
        s.totalTasks = static_cast<int>(n);
    } else if (key == "resources") {
        if (const char* problem = parseResources(value, s.resources)) error(line, "resources %s", problem);
    } else if (key == "node_resources") {
        if (const char* problem = parseResources(value, s.nodeResources)) error(line, "node_resources %s", problem);
    } else if (key == "hold") {
        static const Choice holds[] = {{"user", StepVars::USER_HOLD},
                                       {"system", StepVars::SYSTEM_HOLD},
                                       {"usersys", StepVars::USERSYS_HOLD}};
        if (!choose(value, holds, 3, s.hold)) return error(line, "hold \"%s\" is not user, system or usersys", value.data());
    } else if (key == "startdate") {
        if (!parseStartDate(value, s.startDate))
            return error(line, "startdate \"%s\" is not MM/DD/YYYY HH:MM[:SS]", value.data());
    } else if (key == "user_priority") {
        if (!parseLong(value.data(), n) || n < 0 || n > 100)
            return error(line, "user_priority \"%s\" is not a number from 0 to 100", value.data());
        s.userPriority = static_cast<int>(n);
    } else if (key == "notification") {
        static const Choice notes[] = {{"always", StepVars::NOTIFY_ALWAYS},
                                       {"error", StepVars::NOTIFY_ERROR},
                                       {"start", StepVars::NOTIFY_START},
                                       {"never", StepVars::NOTIFY_NEVER},
                                       {"complete", StepVars::NOTIFY_COMPLETE}};
        if (!choose(value, notes, 5, s.notification))
            return error(line, "notification \"%s\" is not always, error, start, never or complete", value.data());
    } else if (key == "job_type") {
        static const Choice types[] = {
            {"serial", Step::SERIAL}, {"parallel", Step::PARALLEL}, {"mpich", Step::MPICH}, {"quazel", Step::QUAZEL}};
        // choose writes an int, so the word goes through choice and is cast to the enum only after
        // it was found.
        if (!choose(value, types, 4, choice))
            return error(line, "job_type \"%s\" is not serial, parallel, mpich or quazel", value.data());
        s.mode = static_cast<Step::parallel_mode>(choice);
        // Both bits are cleared first; otherwise a step of type quazel after one of type mpich
        // would carry both.
        s.varFlags &= ~(STEPVARS_FLAG_MPICHJOB | STEPVARS_FLAG_QUAZELJOB);
        if (s.mode == Step::MPICH) s.varFlags |= STEPVARS_FLAG_MPICHJOB;
        if (s.mode == Step::QUAZEL) s.varFlags |= STEPVARS_FLAG_QUAZELJOB;
    } else if (key == "node_usage") {
        static const Choice usages[] = {
            {"shared", Step::SHARED}, {"not_shared", Step::NOT_SHARED}, {"slice_not_shared", Step::SLICE_NOT_SHARED}};
        if (!choose(value, usages, 3, choice))
            return error(line, "node_usage \"%s\" is not shared, not_shared or slice_not_shared", value.data());
        s.nodeUsage = static_cast<Step::node_usage>(choice);
    } else if (key == "checkpoint") {
        static const Choice ckpts[] = {{"yes", StepVars::CHECKPOINT_YES},
                                       {"no", StepVars::CHECKPOINT_NO},
                                       {"interval", StepVars::CHECKPOINT_INTERVAL}};
        if (!choose(value, ckpts, 3, s.checkpoint))
            return error(line, "checkpoint \"%s\" is not yes, no or interval", value.data());
    } else if (key == "smt") {
        static const Choice smts[] = {{"yes", SMT_ON}, {"no", SMT_OFF}, {"as_is", SMT_AS_IS}};
        if (!choose(value, smts, 3, s.smt)) return error(line, "smt \"%s\" is not yes, no or as_is", value.data());
    } else if (key == "large_page") {
        static const Choice pages[] = {
            {"n", CV_LARGE_PAGE_NONE}, {"y", CV_LARGE_PAGE_ADVISORY}, {"m", CV_LARGE_PAGE_MANDATORY}};
        if (!choose(value, pages, 3, s.largePage)) return error(line, "large_page \"%s\" is not N, Y or M", value.data());
    } else if (key == "image_size" || key == "disk") {
        long bytes = 0;
        if (!parseSize(value, bytes) || bytes < 0)
            return error(line, "%s \"%s\" is not a size", key.data(), value.data());
        (key == "disk" ? s.disk : s.imageSize) = (bytes + 1023) / 1024;
    } else {
        error(line, "unknown keyword %s", key.data());
    }
}

}  // namespace

// Each call uses its own Parser, so no settings pass from one text to the next.
Job* cv_parse_string(const char* text, Vector<string>& errors) {
    Parser parser(errors);
    return parser.parse(text ? text : "");
}

Job* cv_parse_file(const char* path, Vector<string>& errors) {
    // The "e" opens the file close-on-exec, so a program started meanwhile does not inherit it.
    FILE* f = path ? fopen(path, "re") : nullptr;
    if (!f) {
        string message;
        message.sprintf("line 0: cannot read %s: %s", path ? path : "(null)", strerror(errno));
        errors.insert(message);
        return nullptr;
    }
    std::vector<char> text;
    char buf[8192];
    size_t n = 0;
    bool tooBig = false;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        // Checked before the block is added, so the buffer does not grow past the limit even for
        // an endless input.
        if (text.size() + n > MAX_FILE_SIZE) {
            tooBig = true;
            break;
        }
        text.insert(text.end(), buf, buf + n);
    }
    fclose(f);
    // The parser stops at the first NUL, so one inside the file would silently cut off the
    // statements after it.
    if (tooBig || std::find(text.begin(), text.end(), '\0') != text.end()) {
        string message;
        message.sprintf("line 0: %s is not a job command file", path);
        errors.insert(message);
        return nullptr;
    }
    // Ends the buffer for the parser, which works on a C string.
    text.push_back('\0');
    return cv_parse_string(text.data(), errors);
}

// ---- the keyword values a step's modification reads the same way ----

bool cv_parse_start_date(const char* text, long& when) { return text && parseStartDate(string(text), when); }

// Answers null on success, otherwise a phrase such as "is not a valid limit" that is meant to
// follow the keyword's name. Both limits are in seconds and stay untouched on failure.
const char* cv_parse_wall_clock_limit(const char* text, long& hard, long& soft) {
    LimitValue v;
    if (const char* problem = parseLimit(string(text ? text : ""), TIME, v)) return problem;
    hard = v.hard;
    soft = v.soft;
    return nullptr;
}

// Gives the amounts as plain pairs, because Requirement is local to these parsers. Returns null or
// an error phrase, as the wall clock parser does.
const char* cv_parse_resources(const char* text, std::vector<std::pair<string, unsigned long>>& out) {
    std::vector<Requirement> parsed;
    if (const char* problem = parseResources(string(text ? text : ""), parsed)) return problem;
    // Emptied only after the text parsed, so a bad text leaves the caller's list as it was.
    out.clear();
    for (const Requirement& r : parsed) out.emplace_back(r.name, r.amount);
    return nullptr;
}
