// The standard and preemption listings of cvq and the loop over one query
// answer (DisplayJobInfo): build each job's record tree, count its steps by
// state, print or collect one line per step, free the trees, print the
// collected lines in state and priority order and the totals line.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cstdlib>
#include <new>

#include "cvq.h"
#include "job/CvQueryJobs.h"
#include "job/Job.h"
#include "job/Step.h"
#include "util/Catalog.h"
#include "util/Printer.h"

int first_trip = 1;
int query_all_jobs = 1;
int W_option = 0;
int Cmd_Debug = 0;
int schedd_query = 0;
int query_main = 0;
int TotalJobSteps_cvqx = 0, WaitingJobSteps_cvqx = 0, PendingJobSteps_cvqx = 0, RunningJobSteps_cvqx = 0,
    HeldJobSteps_cvqx = 0, PreemptedJobSteps_cvqx = 0;
std::vector<CVQ_STATUS_LINE> query_status_lines;
DISPLAY_RECORD default_disp_recs[DSP_LAST_SPEC];

namespace {

int g_rc = 0;

bool any_hold(int flags) { return (flags & (CVQS_SYSTEM_HOLD | CVQS_MOVE_JOB_HOLD)) != 0; }

struct Column {
    int index;
    int adjust;
};

const Column kStandard[] = {{DSP_STD_STEP_ID, LEFT_ADJUSTED}, {DSP_STD_OWNER, LEFT_ADJUSTED},
                            {DSP_STD_QUEUE_DATE, LEFT_ADJUSTED}, {DSP_STD_STATUS, LEFT_ADJUSTED},
                            {DSP_STD_USER_PRIORITY, LEFT_ADJUSTED}, {DSP_STD_CLASS, LEFT_ADJUSTED},
                            {DSP_STD_HOST_NAME, LEFT_ADJUSTED}};
const Column kExtended[] = {{DSP_EXT_STEP_ID, LEFT_ADJUSTED},       {DSP_EXT_OWNER, LEFT_ADJUSTED},
                            {DSP_EXT_QUEUE_DATE, LEFT_ADJUSTED},    {DSP_EXT_STATUS, LEFT_ADJUSTED},
                            {DSP_EXT_USER_PRIORITY, LEFT_ADJUSTED}, {DSP_EXT_CLASS, LEFT_ADJUSTED},
                            {DSP_EXT_HOST_NAME, LEFT_ADJUSTED},     {DSP_EXT_JOB_CPU, LEFT_ADJUSTED}};
const Column kQuazel[] = {{DSP_QZ_STEP_ID, LEFT_ADJUSTED}, {DSP_QZ_OWNER, LEFT_ADJUSTED},
                          {DSP_QZ_QUEUE_DATE, LEFT_ADJUSTED}, {DSP_QZ_CV, LEFT_ADJUSTED},
                          {DSP_QZ_JS, LEFT_ADJUSTED}, {DSP_QZ_BS, LEFT_ADJUSTED},
                          {DSP_QZ_BLOCK, LEFT_ADJUSTED}, {DSP_QZ_SIZE, LEFT_ADJUSTED}};
const Column kPmpt[] = {{DSP_PMPT_EVENT, LEFT_ADJUSTED}, {DSP_PMPT_EVENT_DATE, LEFT_ADJUSTED},
                        {DSP_PMPT_PREEMPTOR, LEFT_ADJUSTED}, {DSP_PMPT_END_DATE, LEFT_ADJUSTED},
                        {DSP_PMPT_STATUS, LEFT_ADJUSTED}};

template <size_t N>
void print_header(const Column (&cols)[N]) {
    std::string line;
    for (size_t i = 0; i < N; ++i) {
        DISPLAY_RECORD* rec = &default_disp_recs[cols[i].index];
        const char* title = disp_rec_title(rec);
        resize_disp_rec(rec, title);
        string piece;
        print_with_width(piece, rec, title, LEFT_ADJUSTED);
        line += (i ? " " : "") + std::string(piece.data());
    }
    print_line(line);
}

template <size_t N>
void print_separator_line(const Column (&cols)[N], const char* separator) {
    std::string line;
    for (size_t i = 0; i < N; ++i) {
        string piece;
        print_separator(piece, &default_disp_recs[cols[i].index], separator);
        line += (i ? " " : "") + std::string(piece.data());
    }
    print_line(line);
}

template <size_t N>
std::string join_values(const Column (&cols)[N], const std::string (&values)[N]) {
    std::string line;
    for (size_t i = 0; i < N; ++i) {
        string piece;
        print_with_width(piece, &default_disp_recs[cols[i].index], values[i].c_str(), cols[i].adjust);
        line += (i ? " " : "") + std::string(piece.data());
    }
    return line;
}

std::string submitted_text(long q_date) {
    const time_t t = q_date;
    struct tm tm {};
    localtime_r(&t, &tm);
    char text[32];
    snprintf(text, sizeof text, "%2d/%-2d %02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
    return text;
}

std::string running_on(const CVQ_STEP* s, int running, int idle) {
    if (strcasecmp(s->cluster_option.c_str(), "scale_across") == 0 && running) return "scale_across";
    if (s->machine.empty() || !s->machine[0] || s->machine[0]->name.empty()) return "";
    if (running) return trim_domain(s->machine[0]->name.c_str()).data();
    if (idle) return "(alloc)";
    return "";
}

// Counts one step into the per-answer counters; false for a state no
// listing knows, whose step is then dropped.
bool count_step(const CVQ_STEP* s, int counters[6]) {
    enum { TOTAL, WAITING, PENDING, RUNNING, HELD, PREEMPTED };
    const int st = s->status;
    if (st > Step::STATE_RESUME_PENDING || st < 0) return false;
    int which = -1;
    switch (st) {
    case Step::STATE_IDLE:
    case Step::STATE_UNEXPANDED:
        which = (s->flags & (CVQS_USER_HOLD | CVQS_SYSTEM_HOLD)) ? HELD : WAITING;
        break;
    case Step::STATE_PENDING:
    case Step::STATE_STARTING:
    case Step::STATE_PREEMPT_PENDING:
    case Step::STATE_RESUME_PENDING: which = PENDING; break;
    case Step::STATE_RUNNING: which = RUNNING; break;
    case Step::STATE_HOLD:
    case Step::STATE_DEFERRED:
    case Step::STATE_NOTQUEUED: which = HELD; break;
    case Step::STATE_PREEMPTED: which = PREEMPTED; break;
    default: break;
    }
    if (which >= 0) ++counters[which], ++counters[TOTAL];
    return true;
}

// The invoking user must have a password entry before a long listing.
void check_password_entry() {
    const uid_t uid = getuid();
    passwd pw{};
    passwd* found = nullptr;
    char buffer[1024];
    if (getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) != 0 || !found) {
        dprintfx(CMD_MSG, 2, 79, "%1$s: 2512-122 Unable to get passwd entry for uid \"%2$d\"\n", dprintf_command(),
                 static_cast<int>(uid));
        exit(1);
    }
}

}  // namespace

void OutOfMemory() {
    dprintfx(CMD_MSG, 1, 10, "%1$s: 2512-010 Unable to allocate memory.\n", "cvq");
    exit(1);
}

void InternalErrors() {
    dprintfx(CMD_MSG, 7, 32, "%1$s: 2512-176 Internal errors detected. Exiting.\n", "cvq");
    exit(1);
}

void set_rc(int rc) { g_rc = rc; }
int get_rc() { return g_rc; }
void print_line(const std::string& text) { dprintfx(CMD_MSG, 17, 6, "%1$s\n", text.c_str()); }
void NewLine() { print_line(""); }

void init_default_disp_recs() {
    static const struct {
        const char* title;
        int number;
        int width;
    } kRecords[] = {
        {"Id", 760, 24},        {"Owner", 761, 10},         {"Submitted", 762, 11}, {"ST", 763, 2},
        {"PRI", 764, 3},        {"Class", 765, 12},         {"Running On", 766, -11},
        {"Event", 830, 5},      {"Time", 825, 11},          {"Preemptor", 826, 64}, {"Preemptor End", 827, 14},
        {"ST", 828, 2},
        {"Id", 760, 17},        {"Owner", 761, 9},          {"Submitted", 762, 11}, {"ST", 763, 2},
        {"PRI", 764, 3},        {"Class", 765, 8},          {"Running On", 766, 10}, {"Job CPU", 767, 13},
        {"Id", 760, 24},        {"Owner", 761, 10},         {"Submitted", 762, 11}, {"CV", 768, 2},
        {"JS", 850, 2},         {"BS", 851, 2},             {"Block", 771, -16},    {"Size", 772, -6},
    };
    int i = 0;
    for (const auto& r : kRecords) set_disp_rec(&default_disp_recs[i++], r.title, 14, r.number, r.width);
    init_custom_disp_recs();
}

std::string GetStepStatus(int state, int flags, int disp_type, int* job_is_running, int* job_is_idle,
                          const std::string& psid) {
    int running = 0, idle = 0;
    const bool user = (flags & CVQS_USER_HOLD) != 0;
    const bool system = any_hold(flags);
    const bool move = (flags & CVQS_MOVE_JOB_HOLD) != 0;
    std::string abbrev, text;
    auto hold_texts = [&](bool user_hold, bool system_hold) {
        if (user_hold && system_hold) abbrev = "HS", text = move ? "User & System Hold (Move Job)" : "User & System Hold";
        else if (system_hold) abbrev = "S", text = move ? "System Hold (MoveJob)" : "System Hold";
        else abbrev = "H", text = "User Hold";
    };
    switch (state) {
    case Step::STATE_IDLE:
    case Step::STATE_UNEXPANDED:
        idle = 1;
        if (!user && !system) abbrev = "I", text = "Idle";
        else hold_texts(user, system);
        break;
    case Step::STATE_PENDING: abbrev = "P", text = "Pending", running = 1; break;
    case Step::STATE_STARTING: abbrev = "ST", text = "Starting", running = 1; break;
    case Step::STATE_RUNNING:
        running = 1;
        if (flags & CVQS_CHECKPOINTING) abbrev = "CK", text = "Checkpointing";
        else abbrev = "R", text = "Running";
        break;
    case Step::STATE_COMPLETE_PENDING: abbrev = "CP", text = "Complete Pending"; break;
    case Step::STATE_REJECT_PENDING: abbrev = "XP", text = "Reject Pending"; break;
    case Step::STATE_REMOVE_PENDING: abbrev = "RP", text = "Remove Pending"; break;
    case Step::STATE_VACATE_PENDING: abbrev = "VP", text = "Vacate Pending"; break;
    case Step::STATE_COMPLETED: abbrev = "C", text = "Completed"; break;
    case Step::STATE_REJECTED: abbrev = "X", text = "Rejected"; break;
    case Step::STATE_REMOVED: abbrev = "RM", text = "Removed"; break;
    case Step::STATE_VACATED: abbrev = "V", text = "Vacated"; break;
    case Step::STATE_CANCELED: abbrev = "CA", text = "Canceled"; break;
    case Step::STATE_NOTRUN: abbrev = "NR", text = "Not Run"; break;
    case Step::STATE_TERMINATED: abbrev = "TX", text = "Terminated"; break;
    case Step::STATE_SUBMISSION_ERR: abbrev = "SX", text = "Submission Error"; break;
    case Step::STATE_HOLD:
        // A held step without any hold bit reads as a user hold.
        hold_texts(user || !system, system);
        break;
    case Step::STATE_DEFERRED: abbrev = "D", text = "Deferred"; break;
    case Step::STATE_NOTQUEUED: abbrev = "NQ", text = "Not Queued"; break;
    case Step::STATE_PREEMPTED:
        abbrev = "E";
        text = psid.empty() ? "Preempted (user-initiated)" : "Preempted (system-initiated-" + psid + ")";
        break;
    case Step::STATE_PREEMPT_PENDING:
        abbrev = "EP";
        text = psid.empty() ? "Preempt Pending (user-initiated)" : "Preempt Pending (system-initiated)";
        break;
    case Step::STATE_RESUME_PENDING: abbrev = "MP", text = "Resume Pending"; break;
    default: abbrev = "?", text = "Unknown"; break;
    }
    if (job_is_running) *job_is_running = running;
    if (job_is_idle) *job_is_idle = idle;
    return disp_type == 1 ? text : abbrev;
}

std::string CreateIdString(const CVQ_STEP* step, int name_len, int job_len, int step_len) {
    std::string host = trim_domain(step->id.from_host ? step->id.from_host : "").data();
    std::string number = std::to_string(step->p_job ? step->p_job->number : step->id.cluster) + "." +
                         std::to_string(step->id.proc);
    const int h = static_cast<int>(host.size()), n = static_cast<int>(number.size());
    if (!W_option && h + n >= name_len) {
        auto cut = [](std::string& s, int keep) {
            if (keep < 1) keep = 1;
            if (static_cast<int>(s.size()) > keep) s = s.substr(0, keep - 1) + "-";
        };
        if (h > job_len && n > step_len) {
            cut(host, job_len);
            cut(number, step_len);
        } else if (n > step_len) {
            cut(number, name_len - h - 1);
        } else {
            cut(host, name_len - n - 1);
        }
    }
    return trunc_string((host + "." + number).c_str(), 1023).data();
}

std::string CreateTimeString(const long* t, int format) {
    const time_t value = *t;
    struct tm tm {};
    localtime_r(&value, &tm);
    char text[64];
    if (format == 1)
        snprintf(text, sizeof text, "%02d/%02d/%04d %02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900, tm.tm_hour,
                 tm.tm_min);
    else
        snprintf(text, sizeof text, "%02d/%02d %02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
    return text;
}

int state_rank(int state) {
    static const int kRanks[20] = {12, 13, 14, 15, 6, 6, 3, 6, 1, 6, 2, 6, 6, 6, 6, 11, 6, 10, 6, 9};
    return state >= 0 && state < 20 ? kRanks[state] : 6;
}

int Comp_QS_Lines(const CVQ_STATUS_LINE& a, const CVQ_STATUS_LINE& b) {
    if (a.sort_key1 != b.sort_key1) return a.sort_key1 > b.sort_key1 ? -1 : 1;
    if (a.sort_key2 != b.sort_key2) return a.sort_key2 > b.sort_key2 ? -1 : 1;
    if (a.sort_key3 != b.sort_key3) return a.sort_key3 < b.sort_key3 ? -1 : 1;
    return 0;
}

void DisplayQueryStatusLines() {
    std::stable_sort(query_status_lines.begin(), query_status_lines.end(),
                     [](const CVQ_STATUS_LINE& a, const CVQ_STATUS_LINE& b) { return Comp_QS_Lines(a, b) < 0; });
    for (const CVQ_STATUS_LINE& l : query_status_lines) print_line(l.status_line);
    query_status_lines.clear();
}

// The Quazel variant (-b): Quazel steps only, with their block.
static void display_step_quazel(int show_type, CVQ_STEP* s) {
    if (show_type == SHOW_HEADER) return print_header(kQuazel);
    if (show_type == SHOW_SEPARATOR) return print_separator_line(kQuazel, cv_catgets(14, 776, "_"));
    if (!s || !s->p_job || !s->step_obj || s->step_obj->mode() != Step::QUAZEL) return;
    int running = 0, idle = 0;
    const std::string state = GetStepStatus(s->status, s->flags, 2, &running, &idle, s->psid);
    std::string block, size;
    if (!idle && s->step_obj->qzStepBlock().length() > 0) {
        block = s->step_obj->qzStepBlock().data();
        const Shape5D& shape = s->step_obj->qzStepShape();
        int nodes = shape.isSet() ? 1 : 0;
        for (int d = 0; d < 5 && shape.isSet(); ++d) nodes *= shape.extent[d] > 0 ? shape.extent[d] : 1;
        size = std::to_string(nodes);
    }
    // The control system's job and block states do not reach our steps: JS
    // and BS stay empty.
    const std::string values[8] = {CreateIdString(s, 24, 18, 5), s->p_job->uname, submitted_text(s->p_job->q_date),
                                   state, "", "", block, size};
    if (show_type == SHOW_SIZING) {
        resize_disp_rec(&default_disp_recs[DSP_QZ_STEP_ID], values[0].c_str());
        resize_disp_rec(&default_disp_recs[DSP_QZ_OWNER], values[1].c_str());
        resize_disp_rec(&default_disp_recs[DSP_QZ_BLOCK], values[6].c_str());
        return;
    }
    query_status_lines.push_back(
        CVQ_STATUS_LINE{state_rank(s->status), s->queue_sysprio, s->p_job->q_date, join_values(kQuazel, values)});
}

// The extended variant (-x): the schedds' steps, printed in the order they
// come, schedd by schedd, with the job's CPU time. Our steps carry no
// usage record, so that column reads "none recorded".
static void display_step_extended(int show_type, CVQ_STEP* s) {
    if (show_type == SHOW_HEADER) return print_header(kExtended);
    if (show_type == SHOW_SEPARATOR) return print_separator_line(kExtended, cv_catgets(14, 775, "-"));
    if (!s || !s->p_job) return;
    int running = 0, idle = 0;
    const std::string state = GetStepStatus(s->status, s->flags, 2, &running, &idle, s->psid);
    const std::string values[8] = {
        CreateIdString(s, 17, 12, 4), s->p_job->uname, submitted_text(s->p_job->q_date), state,
        std::to_string(s->prio),      s->jobclass,     running_on(s, running, idle),     "none recorded"};
    if (show_type == SHOW_SIZING) {
        for (int column : {0, 1, 5, 6})
            resize_disp_rec(&default_disp_recs[kExtended[column].index], values[column].c_str());
        return;
    }
    print_line(join_values(kExtended, values));
}

void DisplayStepStandard(int show_type, CVQ_STEP* s, int minor_opt) {
    if (minor_opt & QRY_QZ) return display_step_quazel(show_type, s);
    if (minor_opt & QRY_EXTENDED) return display_step_extended(show_type, s);
    if (show_type == SHOW_HEADER) return print_header(kStandard);
    if (show_type == SHOW_SEPARATOR) return print_separator_line(kStandard, cv_catgets(14, 775, "-"));
    if (!s || !s->p_job) return;
    int running = 0, idle = 0;
    const std::string state = GetStepStatus(s->status, s->flags, 2, &running, &idle, s->psid);
    const std::string values[7] = {CreateIdString(s, 24, 18, 5), s->p_job->uname, submitted_text(s->p_job->q_date),
                                   state, std::to_string(s->prio), s->jobclass, running_on(s, running, idle)};
    if (show_type == SHOW_SIZING) {
        resize_disp_rec(&default_disp_recs[DSP_STD_STEP_ID], values[0].c_str());
        resize_disp_rec(&default_disp_recs[DSP_STD_OWNER], values[1].c_str());
        resize_disp_rec(&default_disp_recs[DSP_STD_CLASS], values[5].c_str());
        return;
    }
    const std::string line = join_values(kStandard, values);
    query_status_lines.push_back(CVQ_STATUS_LINE{state_rank(s->status), s->queue_sysprio, s->p_job->q_date, line});
}

void DisplayStepPmpt(int show_type, CVQ_STEP* s, int minor_opt) {
    if (show_type == SHOW_HEADER) return print_header(kPmpt);
    if (show_type == SHOW_SEPARATOR) return print_separator_line(kPmpt, cv_catgets(14, 775, "-"));
    if (!s || !s->p_job) return;
    if ((minor_opt & QRY_QZ) && s->step_mode != Step::QUAZEL) return;
    size_t start = 0;
    const std::string& log = s->preemptionlog;
    while (start <= log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        const std::string record = log.substr(start, end - start);
        start = end + 1;
        if (record.empty()) continue;
        std::string fields[5];
        size_t from = 0;
        for (int f = 0; f < 5 && from <= record.size(); ++f) {
            size_t hash = record.find('#', from);
            if (hash == std::string::npos) hash = record.size();
            fields[f] = record.substr(from, hash - from);
            from = hash + 1;
        }
        if (show_type == SHOW_SIZING) resize_disp_rec(&default_disp_recs[DSP_PMPT_PREEMPTOR], fields[2].c_str());
        else print_line(join_values(kPmpt, fields));
    }
    if (show_type == SHOW_INFO) NewLine();
}

void DisplayJobInfo(CvQueryJobs* query, Job* first, int num_jobs, int* format_list, int format_list_size,
                    int major_opt, int minor_opt, int m_option) {
    std::vector<Job*> jobs;
    for (Job* job = first; job && static_cast<int>(jobs.size()) < num_jobs;
         job = static_cast<int>(jobs.size()) < num_jobs && query ? query->nextObj() : nullptr)
        jobs.push_back(job);
    DisplayJobList(jobs, major_opt, minor_opt, m_option, format_list, format_list_size);
}

namespace {

// The record tree of one job; memory running out while it is built ends the
// command with 2512-010.
CVQ_JOB* create_record_tree(Job* job, int m_option) {
    try {
        return Create_CVQ_JOB(job, m_option);
    } catch (const std::bad_alloc&) {
        OutOfMemory();
    }
}

}  // namespace

void DisplayJobList(const std::vector<Job*>& jobs, int major_opt, int minor_opt, int m_option, const int* format_list,
                    int format_list_size) {
    enum { TOTAL, WAITING, PENDING, RUNNING, HELD, PREEMPTED };
    int counters[6] = {0, 0, 0, 0, 0, 0};
    std::vector<CVQ_JOB*> records;
    for (Job* job : jobs) {
        if (major_opt & QRY_USERSJCF) {
            // A job command file listing builds no records: each job counts
            // once and shows its own file.
            ++TotalJobSteps_cvqx;
            DisplayUsersJCF(job);
            continue;
        }
        CVQ_JOB* record = create_record_tree(job, m_option);
        records.push_back(record);
        for (CVQ_STEP*& s : record->step) {
            if (!s) continue;
            if (first_trip) {
                first_trip = 0;
                if (major_opt & QRY_LONG) check_password_entry();
            }
            if (!count_step(s, counters)) {
                if (Cmd_Debug)
                    dprintfx(D_ALWAYS, "Status of job step %s.%d.%d can not be determined. Status = %d\n",
                             s->id.from_host, s->id.cluster, s->id.proc, s->status);
                Free_CVQ_STEP(s);
                s = nullptr;
                continue;
            }
            if ((major_opt & QRY_FF) && W_option) Display_F_Format(SHOW_SIZING, s, format_list, format_list_size);
            else if (major_opt & QRY_RAW) Display_R_Format(s, format_list, format_list_size);
            else if (major_opt & QRY_LONG) DisplayStepLong(SHOW_INFO, s, minor_opt, job);
            else if (W_option) DisplayStepStandard(SHOW_SIZING, s, minor_opt);
        }
    }
    if (major_opt & (QRY_STD | QRY_FF)) {
        first_trip = 1;
        for (CVQ_JOB* record : records) {
            for (CVQ_STEP* s : record->step) {
                if (!s) continue;
                if (major_opt & QRY_FF) {
                    if (first_trip) {
                        first_trip = 0;
                        Display_F_Format(SHOW_HEADER, nullptr, format_list, format_list_size);
                        Display_F_Format(SHOW_SEPARATOR, nullptr, format_list, format_list_size);
                    }
                    Display_F_Format(SHOW_INFO, s, format_list, format_list_size);
                    continue;
                }
                if (minor_opt & QRY_PMPT) {
                    dprintfx(D_ALWAYS, "%s:\n", CreateIdString(s, 24, 18, 5).c_str());
                    DisplayStepPmpt(SHOW_HEADER, s, minor_opt);
                    DisplayStepPmpt(SHOW_SEPARATOR, s, minor_opt);
                    DisplayStepPmpt(SHOW_INFO, s, minor_opt);
                    continue;
                }
                if (first_trip) {
                    first_trip = 0;
                    DisplayStepStandard(SHOW_HEADER, s, minor_opt);
                    DisplayStepStandard(SHOW_SEPARATOR, s, minor_opt);
                }
                DisplayStepStandard(SHOW_INFO, s, minor_opt);
            }
        }
    }
    for (CVQ_JOB* record : records) Free_CVQ_JOB(record);
    if (!query_status_lines.empty()) DisplayQueryStatusLines();
    TotalJobSteps_cvqx += counters[TOTAL];
    WaitingJobSteps_cvqx += counters[WAITING];
    PendingJobSteps_cvqx += counters[PENDING];
    RunningJobSteps_cvqx += counters[RUNNING];
    HeldJobSteps_cvqx += counters[HELD];
    PreemptedJobSteps_cvqx += counters[PREEMPTED];
    if (minor_opt == QRY_EXTENDED || (major_opt & (QRY_RAW | QRY_USERSJCF))) return;
    NewLine();
    PrintTotalsLine(counters);
}

void PrintTotalsLine(const int counts[6]) {
    if (query_all_jobs)
        dprintfx(CMD_MSG, 14, 513,
                 "%1$d job step(s) in queue, %2$d waiting, %3$d pending, %4$d running, %5$d held, %6$d preempted\n",
                 counts[0], counts[1], counts[2], counts[3], counts[4], counts[5]);
    else
        dprintfx(CMD_MSG, 14, 597,
                 "%1$d job step(s) in query, %2$d waiting, %3$d pending, %4$d running, %5$d held, %6$d preempted\n",
                 counts[0], counts[1], counts[2], counts[3], counts[4], counts[5]);
}
