// cvq -f and -r: the custom listing (the chosen categories as columns, with
// a header and separator) and the raw listing (one "!"-separated line per
// step), from the step records.
#include <cstdio>

#include <string>

#include "util/Catalog.h"
#include "util/Printer.h"
#include "job/Step.h"
#include "cvq.h"
#include "cvq_format.h"

namespace {

// The categories in their lookup order (the order of their codes), each
// with its column: the first seven take the columns 28 to 34, the others
// 36 onwards (column 35 belongs to no category).
enum Category {
    JOB_NAME,
    STEP_NAME,
    STEP_ID,
    OWNER,
    STATUS,
    QUEUE_DATE,
    DISPATCH_DATE,
    COMPLETION_DATE,
    HOLD_DATE,
    COMPLETION_CODE,
    USER_PRIORITY,
    IMAGE_SIZE,
    JOB_TYPE,
    HOSTS,
    USER_WINDOWS,
    CLASS,
    CV_GROUP,
    UNIX_GROUP,
    ACCOUNT,
    HOST,
    RESERVATION,
    SCHEDULING_CLUSTER,
    SUBMITTING_CLUSTER,
    REQUESTED_CLUSTER,
    SUBMITTING_USER,
    SENDING_CLUSTER,
    FAVORED,
    QZ_JOB_STATE,
    QZ_BLOCK_STATE,
    QZ_BLOCK,
    QZ_SIZE,
    CATEGORY_COUNT
};

int column_of(int category) { return category < 7 ? DSP_CAT_JOB_NAME + category : DSP_CAT_JOB_NAME + category + 1; }

// The category of a code; -1 for a code that is none.
int category_of(int code) {
    for (int c = 0; c < CATEGORY_COUNT; ++c)
        if ((c < 7 ? 1 << c : 1 << (c + 1)) == code) return c;
    return -1;
}

// The categories whose column widens to its values under -W.
bool widens(int category) {
    switch (category) {
        case JOB_NAME:
        case STEP_NAME:
        case STEP_ID:
        case OWNER:
        case CLASS:
        case CV_GROUP:
        case UNIX_GROUP:
        case ACCOUNT:
        case HOST:
        case RESERVATION:
        case SCHEDULING_CLUSTER:
        case SUBMITTING_CLUSTER:
        case REQUESTED_CLUSTER:
        case SUBMITTING_USER:
        case SENDING_CLUSTER:
        case QZ_BLOCK: return true;
        default: return false;
    }
}

bool ended_with_code(int state) {
    return state == Step::STATE_COMPLETED || state == Step::STATE_REMOVED || state == Step::STATE_CANCELED ||
           state == Step::STATE_TERMINATED;
}

bool ended(int state) { return ended_with_code(state) || state == Step::STATE_REJECTED || state == Step::STATE_NOTRUN; }

std::string number(long value) { return std::to_string(value); }

// A count capped at `cap`, a negative one as -1.
std::string capped(long value, long cap) { return number(value < 0 ? -1 : value > cap ? cap : value); }

std::string date(long t, bool raw) { return t >= 1 ? CreateTimeString(&t, raw ? 1 : 0) : ""; }

std::string job_type(const CVQ_STEP* s, bool raw) {
    switch (s->step_mode) {
        case Step::SERIAL: return raw ? "Serial" : "SER";
        case Step::PARALLEL: return raw ? (s->mpich_job ? "MPICH Parallel" : "General Parallel") : "PAR";
        case Step::PVM: return "PVM3";
        default: return "";
    }
}

std::string image_size(long size, bool raw) {
    if (raw || size <= 99999999999L) return number(size);
    char text[32];
    snprintf(text, sizeof text, "%.3e", static_cast<double>(size));
    return text;
}

std::string host(const CVQ_STEP* s, bool raw) {
    if (s->machine.empty() || !s->machine[0] || s->machine[0]->name.empty()) return "";
    int running = 0, idle = 0;
    GetStepStatus(s->status, s->flags, 2, &running, &idle, s->psid);
    if (running) return raw ? s->machine[0]->name : trim_domain(s->machine[0]->name.c_str()).data();
    return idle ? "(alloc)" : "";
}

std::string full_id(const CVQ_STEP* s) {
    return std::string(s->id.from_host ? s->id.from_host : "") + "." + number(s->id.cluster) + "." + number(s->id.proc);
}

// What a category shows of a step: in the custom listing, or (`raw`) in the
// raw one. The Quazel categories stay empty: no step here is a Quazel step.
std::string value_of(int category, const CVQ_STEP* s, bool raw) {
    const CVQ_JOB* j = s->p_job;
    switch (category) {
        case JOB_NAME: return j ? j->name : "";
        case STEP_NAME: return s->name;
        case STEP_ID: return raw ? full_id(s) : CreateIdString(s, 24, 18, 5);
        case OWNER: return j ? j->uname : "";
        case STATUS: return GetStepStatus(s->status, s->flags, 2, nullptr, nullptr, s->psid);
        case QUEUE_DATE: return j ? date(j->q_date, raw) : "";
        case DISPATCH_DATE: return date(s->dispatch_time, raw);
        case COMPLETION_DATE: return ended(s->status) && s->completion_date > 0 ? date(s->completion_date, raw) : "";
        case HOLD_DATE: return date(s->start_date, raw);
        case COMPLETION_CODE:
            if (!ended_with_code(s->status)) return "";
            return raw ? number(s->completion_code) : capped(s->completion_code, 999);
        case USER_PRIORITY: return raw ? number(s->prio) : capped(s->prio, 999);
        case IMAGE_SIZE: return image_size(s->image_size, raw);
        case JOB_TYPE: return job_type(s, raw);
        case HOSTS:
            return raw ? (s->machine_count > 0 ? number(s->machine_count) : "0") : capped(s->machine_count, 9999);
        case USER_WINDOWS: return raw ? number(s->user_space_win) : capped(s->user_space_win, 9999);
        case CLASS: return s->jobclass;
        case CV_GROUP: return s->group_name;
        case UNIX_GROUP: return j ? j->gname : "";
        case ACCOUNT: return s->account;
        case HOST: return host(s, raw);
        case RESERVATION: return s->reservation_id;
        case SCHEDULING_CLUSTER: return j ? j->scheduling_cluster : "";
        case SUBMITTING_CLUSTER: return j ? j->submitting_cluster : "";
        case REQUESTED_CLUSTER: return j ? j->user_requested_cluster : "";
        case SUBMITTING_USER: return j ? j->submitting_user : "";
        case SENDING_CLUSTER: return j ? j->sending_cluster : "";
        case FAVORED: return (s->flags & CVQS_FAVOREDJOB) ? "Yes" : "No";
        default: return "";
    }
}

}  // namespace

void init_custom_disp_recs() {
    static const struct {
        const char* title;
        int number;
        int width;
    } kColumns[CATEGORY_COUNT] = {
        {"Job Name", 147, 20},
        {"Step Name", 148, 20},
        {"Step Id", 149, 24},
        {"Owner", 150, 11},
        {"ST", 151, 2},
        {"Queue Date", 152, 11},
        {"Disp. Date", 153, 11},
        {"Comp. Date", 154, 11},
        {"Hold Until", 155, 11},
        {"CC", 156, 3},
        {"PRI", 157, 3},
        {"Im.Size", 158, 11},
        {"Type", 159, 4},
        {"NM", 160, 4},
        {"NW", 161, 4},
        {"Class", 162, 10},
        {"CV Group", 163, 10},
        {"Unix Group", 164, 10},
        {"Account", 165, 8},
        {"Running On", 166, 24},
        {"Reservation ID", 624, 24},
        {"Scheduling Cluster", 659, 18},
        {"Submitting Cluster", 660, 18},
        {"User Requested Cluster", 661, 24},
        {"Submitting User", 664, 18},
        {"Sending Cluster", 683, 18},
        {"Favored Job", 773, 11},
        {"QZJS", 769, 4},
        {"QZBS", 770, 4},
        {"Block", 771, 16},
        {"Size", 772, -6},
    };
    for (int c = 0; c < CATEGORY_COUNT; ++c)
        set_disp_rec(&default_disp_recs[column_of(c)], kColumns[c].title, 14, kColumns[c].number, kColumns[c].width);
    set_disp_rec(&default_disp_recs[DSP_CAT_START_DATE], nullptr, 14, -1, 0);
}

void Display_F_Format(int show_type, CVQ_STEP* step, const int* format_list, int format_list_size) {
    if ((show_type == SHOW_INFO || show_type == SHOW_SIZING) && !step) return;
    const char* separator = cv_catgets(14, 775, "-");
    std::string line;
    for (int i = 0; i < format_list_size; ++i) {
        const int category = category_of(format_list[i]);
        if (category < 0) continue;
        DISPLAY_RECORD* rec = &default_disp_recs[column_of(category)];
        string piece;
        if (show_type == SHOW_HEADER) {
            const char* title = disp_rec_title(rec);
            resize_disp_rec(rec, title);
            print_with_width(piece, rec, title, LEFT_ADJUSTED);
        } else if (show_type == SHOW_SEPARATOR) {
            print_separator(piece, rec, separator);
        } else {
            const std::string value = value_of(category, step, false);
            if (W_option && widens(category)) resize_disp_rec(rec, value.c_str());
            print_with_width(piece, rec, value.c_str(), LEFT_ADJUSTED);
        }
        line += (i ? " " : "") + std::string(piece.data());
    }
    if (show_type != SHOW_SIZING) print_line(line);
}

void Display_R_Format(CVQ_STEP* step, const int* format_list, int format_list_size) {
    if (!step) return;
    std::string line;
    for (int i = 0; i < format_list_size; ++i) {
        const int category = category_of(format_list[i]);
        if (category >= 0) line += value_of(category, step, true);
        line += "!";
    }
    if (!line.empty() && line.back() == '!') line.pop_back();
    print_line(line);
}
