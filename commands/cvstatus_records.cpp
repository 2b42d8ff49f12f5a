// cvstatus's machine records: each machine of the answer reduced to the
// values the one-line listings print, the state words and abbreviations,
// the sort order and the -f/-r category list.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "config/CvMachine.h"
#include "cvstatus.h"
#include "util/Printer.h"

namespace {

// Reduces a machine object to a flat record of printable values, and checks the category words
// that choose what a listing shows. The shorter CreateMachStatusShort fills the record, sending
// schedd codes and startd states through the word functions; the longer overload calls it first
// and then appends resource texts. Name_Comp orders finished records. GetUserFormatList and
// in_topology_group work apart from the records, on the user's words and on a machine's group
// numbers.
const char* const MyName = "cvstatus";

struct Category {
    const char* word;
    int code;
};

const Category kCategories[] = {
    {"n", 0x1},      {"sca", 0x2},    {"sta", 0x4},    {"scs", 0x8},     {"sts", 0x10},
    {"inq", 0x20},   {"act", 0x40},   {"r", 0x80},     {"l", 0x100},     {"i", 0x200},
    {"o", 0x400},    {"a", 0x800},    {"v", 0x2000},   {"m", 0x4000},    {"d", 0x8000},
    {"mt", 0x10000}, {"cpu", 0x20000}, {"cm", 0x40000}, {"X", 0x80000},
};

// The match is case-sensitive, so "X" is found and "x" is not. -1 can stand for unknown because
// every code in the table is positive.
int category_code(const char* word) {
    for (const Category& c : kCategories)
        if (std::strcmp(c.word, word) == 0) return c.code;
    return -1;
}

int at_least_zero(int v) { return v < 0 ? 0 : v; }

}  // namespace

// Reads "%"-prefixed words up to the first word without the prefix or the closing null. {"%n",
// "%sta", "host"} gives codes 0x1 and 0x4, size 2 and result 0. The caller must supply room for
// FORMAT_LIST_MAXSIZE codes.
int GetUserFormatList(char** words, int* codes, int* size) {
    *size = 0;
    if (!words || !words[0]) return -1;
    int result = 0;
    for (char** w = words; *w && (*w)[0] == '%'; ++w) {
        if (*size == FORMAT_LIST_MAXSIZE) {
            // More categories than there are: some must repeat. The list
            // is refused here instead of writing past its slots.
            dprintfx(CMD_MSG, 17, 86, "%1$s: 2512-293 A duplicate category associated with -f or -r option has been specified.\n",
                     MyName);
            return -1;
        }
        const int code = category_code(*w + 1);
        bool repeated = false;
        // Leaving out -1 here keeps two unknown words from being reported as duplicates of each
        // other.
        for (int i = 0; i < *size && code != -1; ++i) repeated = repeated || codes[i] == code;
        if (code == -1) {
            dprintfx(CMD_MSG, 17, 89, "%1$s: 2512-296 An invalid category associated with -f or -r option has been specified.\n",
                     MyName);
            result = -1;
        } else if (repeated) {
            dprintfx(CMD_MSG, 17, 86, "%1$s: 2512-293 A duplicate category associated with -f or -r option has been specified.\n",
                     MyName);
            result = -1;
        }
        // A refused word still takes a slot, and the loop goes on so that later bad words get
        // their own messages. *size therefore counts the words taken, not the valid ones.
        codes[(*size)++] = code;
    }
    return *size == 0 ? -1 : result;
}

const char* schedd_state_word(int code) {
    switch (code) {
    case 0: return "Avail";
    case 1: return "Drained";
    case 2: return "Draining";
    case 3: return "Flushed";
    case 4: return "Flushing";
    case 7: return "Down";
    default: return "Unknown";
    }
}

// One reported state, "Drain", is split by the task count: with 2 tasks running it becomes
// "Draining", with 0 "Drained". Other states pass through unchanged.
std::string startd_state_text(const std::string& state, int tasks_running) {
    if (strcasecmp(state.c_str(), "Drain") == 0) return tasks_running > 0 ? "Draining" : "Drained";
    return state;
}

const char* ShortenState(const char* state) {
    static const struct {
        const char* state;
        const char* abbreviation;
    } kStates[] = {
        {"Avail", "Avail"}, {"Running", "Run"},  {"Busy", "Busy"},     {"Suspend", "Suspnd"},
        {"Killed", "Kill"}, {"Checkpointing", "Ckpt"}, {"Idle", "Idle"}, {"Down", "Down"},
        {"None", "None"},   {"Flush", "Flush"},  {"Drained", "Drned"}, {"Draining", "Drning"},
        {"Reserved", "Resrvd"},
    };
    // The backslashes keep the question marks and the parenthesis from being read as a trigraph.
    if (!state) return "(?\?\?)";
    for (const auto& s : kStates)
        if (strcasecmp(s.state, state) == 0) return s.abbreviation;
    return "(?\?\?)";
}

MACH_STATUS_SHORT CreateMachStatusShort(CvMachine& m, const std::string& cluster_name) {
    MACH_STATUS_SHORT r;
    const CvMachine::StatusCounts& counts = m.status();
    r.name = m.name.data();
    // 7 is the code that schedd_state_word turns into "Down".
    r.schedd_avail = counts.schedd_state != 7;
    r.startd_avail = strcasecmp(m.get_startd_state().data(), "Down") != 0;
    r.schedd_state = schedd_state_word(counts.schedd_state);
    r.schedd_jobq = counts.queued;
    r.jobs_scheduled = at_least_zero(counts.scheduled);
    r.startd_jobs_running = counts.tasks_running;
    // Uses the task count stored one line above, so that assignment has to stay first.
    r.startd_state = startd_state_text(m.get_startd_state().data(), r.startd_jobs_running);
    r.load_avg = m.get_load_average() < 0 ? 0 : m.get_load_average();
    // Keeps the value within four digits: 9999 stays, 10000 and more become 9999.
    r.kbd_idle = m.get_keyboard_idle() >= 10000 ? 9999 : m.get_keyboard_idle();
    r.arch = m.get_architecture().data();
    r.op_sys = m.get_opsys().data();
    r.virt_mem = m.get_swap_space();
    r.real_mem = m.get_real_memory();
    r.exe_disk = m.get_disk();
    // The limit of starters the machine's startd runs by; -1 before it
    // reported one.
    if (const RunPolicy* policy = m.getRunPolicy()) r.max_tasks = policy->max_starters;
    r.cpus = m.get_cpus();
    r.custom_metric = m.get_custom_metric();
    r.cluster_name = cluster_name;
    // For other support types mcms stays empty, which DisplayMCMFormat takes as nothing to show.
    if (m.get_rset_support_type_const() == RSET_MCM_AFFINITY) {
        string text(mcm_text(m).c_str());
        r.mcms = text.margin(13).data();
    }
    r.supernode = m.get_super_node();
    return r;
}

MACH_STATUS_SHORT CreateMachStatusShort(CvMachine& m, const std::string& cluster_name,
                                        const std::vector<std::string>& schedule_by, ResourceMarks& marks, int widen) {
    MACH_STATUS_SHORT r = CreateMachStatusShort(m, cluster_name);
    for (const std::string& t : resource_texts(m, schedule_by, marks)) {
        // Counts the joining space too. With 2048 as the limit and 2000 characters held, a text of
        // 47 still fits and one of 48 ends the loop, even if a shorter one follows.
        const size_t added = t.size() + (r.consumable_res.empty() ? 0 : 1);
        if (!widen && r.consumable_res.size() + added > 2048) break;
        r.consumable_res += (r.consumable_res.empty() ? "" : " ") + t;
    }
    return r;
}

bool Name_Comp(const MACH_STATUS_SHORT& a, const MACH_STATUS_SHORT& b) {
    // std::string holds a missing text as empty: every key takes part, so
    // the order stays strict and weak.
    if (int c = a.arch.compare(b.arch)) return c < 0;
    if (int c = a.op_sys.compare(b.op_sys)) return c < 0;
    return a.name.compare(b.name) < 0;
}

bool in_topology_group(const CvMachine& m, const std::string& group) {
    const struct {
        const char* prefix;
        int number;
    } names[] = {
        {"supernode_", m.get_super_node()},
        {"segment_", m.get_super_segment()},
        {"shuffle_", m.get_shuffle_exchange_segment()},
        {"sector_", m.get_sector()},
    };
    for (const auto& n : names) {
        if (n.number == -1) continue;
        char name[48];
        // Three digits are a minimum width: 7 gives "supernode_007" and 1234 gives
        // "supernode_1234". The group must match exactly, zeros included. count_in builds its
        // names with the same format, so the two have to change together.
        snprintf(name, sizeof name, "%s%03d", n.prefix, n.number);
        if (group == name) return true;
    }
    return false;
}
