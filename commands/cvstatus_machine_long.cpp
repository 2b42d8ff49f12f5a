// cvstatus's long machine listing: each machine of the answer reduced to
// the long record (its run policy's classes and limits, its adapters and
// switch networks, its resources and modules), then printed line by line.
#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "util/Printer.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "config/CvMachine.h"
#include "config/CvMachineGroup.h"
#include "config/Expression.h"
#include "cvq.h"
#include "cvstatus.h"

namespace {

// FormatExpression2 hands over a buffer that is released here with free, so the text is copied
// first. A null result becomes an empty string.
std::string expression_text(const EXPR* expr) {
    char* text = FormatExpression2(expr);
    if (!text) return "";
    std::string out = text;
    free(text);
    return out;
}

// The lookup hands back a group that has to be released with rel_ref. The name is copied before
// that, since the group may not be used afterwards. A machine without a group gives an empty name.
std::string group_name(const CvMachine& m) {
    CvConfig* group = CvConfig::find_machine_group_of(m);
    if (!group) return "";
    std::string name = group->name.data();
    group->rel_ref(__PRETTY_FUNCTION__);
    return name;
}

// A negative limit means no limit, so -1 becomes INT_MAX and can go through min and subtraction
// like any other limit. 0 stays 0 and allows nothing.
int unlimited_below_zero(int v) { return v < 0 ? INT_MAX : v; }

// True for the four states in which class_lists offers no free starters; the case of the letters
// does not matter.
bool startd_stopped(const std::string& state) {
    for (const char* s : {"Down", "Suspend", "Drain", "Flush"})
        if (strcasecmp(state.c_str(), s) == 0) return true;
    return false;
}

// A zero count yields nothing at all, so the class drops out of the list; counted("small", 3)
// gives "small(3) ". The trailing space separates the entries.
std::string counted(const std::string& name, long long n) {
    return n == 0 ? "" : name + "(" + std::to_string(n) + ") ";
}

// The class lists of the run policy: configured, available, draining and
// drained.
void class_lists(const CvMachine& m, const RunPolicy& p, MACH_STATUS_LONG& r) {
    const bool startd = m.get_startd_runs_here() != 0;
    // A configured class shows no more than the machine's limit: a class of 8 under max_starters 4
    // is listed as 4. Without a startd the cap is 0, so classes with a count above 0 drop out of
    // the list.
    const long long cap = startd ? unlimited_below_zero(p.max_starters) : 0;
    long long used = 0;
    for (const RunPolicy::RunClass& c : p.classes) {
        r.config_classes += counted(c.name.data(), std::min<long long>(c.max_count, cap));
        // Draining classes are summed too, since their running jobs take up starters like the
        // others.
        used += c.in_use;
    }
    // Example: with max_starters 4 and classes using 1 and 2, used is 3 and one starter is free.
    // The outer max keeps the result at 0 when more starters are in use than the limit allows.
    long long free_starters = std::max(0LL, unlimited_below_zero(p.max_starters) - used);
    // With no free starters each available count becomes 0, so counted leaves the available list
    // empty.
    if (!startd || startd_stopped(m.get_startd_state().data())) free_starters = 0;
    for (const RunPolicy::RunClass& c : p.classes) {
        if (c.flags & RunclassDrain) continue;
        // Room left in the class itself. The smaller of this and the free starters is listed: 2
        // open places with 1 free starter show as 1. Each class is measured against the full
        // number of free starters, so the counts of several classes can add up to more than the
        // machine can start.
        const long long open = std::max(0, c.max_count - c.in_use);
        r.avail_classes += counted(c.name.data(), std::min(open, free_starters));
    }
    // A machine that is down keeps its configured classes but lists none as draining or drained.
    if (strcasecmp(m.get_startd_state().data(), "Down") == 0) return;
    for (const RunPolicy::RunClass& c : p.classes) {
        // A class marked for draining counts as drained once nothing runs in it, and as draining
        // until then.
        if (!(c.flags & RunclassDrain)) continue;
        (c.in_use == 0 ? r.drained_classes : r.draining_classes) += std::string(c.name.data()) + " ";
    }
}

// The adapters' texts, each once, joined with a line end and the listing's
// indent; a list longer than the listing's buffer stops before the entry
// that would not fit.
std::string adapter_list(CvMachine& m) {
    // A vector with a linear search, not a set, so that the texts keep the order in which the
    // adapters come.
    std::vector<std::string> texts;
    MachineResources::adapter_iterator it;
    // The position is kept in the iterator, so both calls have to be given the same one.
    for (CvAdapter* a = m.resources().getFirstAdapter(it); a; a = m.resources().getNextAdapter(it)) {
        const std::string t = adapter_text(*a);
        if (std::find(texts.begin(), texts.end(), t) == texts.end()) texts.push_back(t);
    }
    // 22 is the length of a label in the long listing, such as "Name" padded to 20 characters and
    // followed by "= ". Further adapters therefore stand below the first one, and the number has
    // to change together with the labels.
    const std::string separator = "\n" + std::string(22, ' ');
    std::string out;
    for (const std::string& t : texts) {
        // The first entry needs no separator; each later one costs 23 characters more than its
        // text. With 8100 characters collected, a text of 70 would make 8193 and end the list.
        const size_t added = t.size() + (out.empty() ? 0 : separator.size());
        // Stops for good: a shorter text further on is not tried.
        if (out.size() + added > 8190) break;
        out += (out.empty() ? "" : separator) + t;
    }
    return out;
}

// With trailing set, the separator follows every word, as in "a b "; without it, the separator
// stands only between words, as in "a b". An empty list gives an empty string either way.
std::string joined(const Vector<string>& words, const char* between, bool trailing) {
    std::string out;
    for (int i = 0; i < words.size(); ++i) {
        if (!trailing && i) out += between;
        out += words[i].data();
        if (trailing) out += between;
    }
    return out;
}

// These words are also compared: DisplayLongFormat prints the Mcms line only when the text is
// exactly "RSET_MCM_AFFINITY", so both places must change together.
const char* rset_name(RSetSupportType t) {
    switch (t) {
        case RSET_MCM_AFFINITY: return "RSET_MCM_AFFINITY";
        case RSET_CONS_CPUS: return "RSET_CONS_CPUS";
        case RSET_USER_DEFINED: return "RSET_USER_DEFINED";
        default: return "RSET_NONE";
    }
}

// Disabled is tested first; smt_enabled then decides between the remaining values, and those it
// turns down read "Not Supported".
const char* smt_word(SmtStateType s) {
    if (s == SMT_DISABLED) return "Disabled";
    return smt_enabled(s) ? "Enabled" : "Not Supported";
}

}  // namespace

MACH_STATUS_LONG CreateMachStatusLong(CvMachine& m, const std::string& cluster_name,
                                      const std::vector<std::string>& schedule_by, ResourceMarks& marks) {
    MACH_STATUS_LONG r;
    const CvMachine::StatusCounts& counts = m.status();
    r.name = r.full_name = m.name.data();
    r.machine_group = group_name(m);
    r.startd_jobs_running = counts.tasks_running;
    // Only code 7 makes the schedd unavailable, the same code that the cluster summary counts as
    // down. A draining or drained schedd still counts as available.
    r.schedd_avail = counts.schedd_state != 7;
    // Set before the configuration time further down, which depends on it.
    r.startd_avail = strcasecmp(m.get_startd_state().data(), "Down") != 0;
    r.startd_state = startd_state_text(m.get_startd_state().data(), r.startd_jobs_running);
    r.op_sys = m.get_opsys().data();
    r.arch = m.get_architecture().data();
    r.machine_mode = m.get_machine_mode().data();
    // The policy's machine mode replaces the one just taken from the machine. Without a policy
    // that one stays, and the class lists and limits keep the values the record was created with.
    if (const RunPolicy* p = m.getRunPolicy()) {
        r.start_expr = p->start_expr.data();
        r.machine_mode = p->machine_mode.data();
        r.max_tasks = p->max_starters;
        // A negative limit is printed as 2147483647, since the listing shows the number and has no
        // word for unlimited.
        r.max_dstg_tasks = unlimited_below_zero(p->dstg_max_starters);
        class_lists(m, *p, r);
    }
    // Both priority expressions belong to the cluster, so they read the same for each machine
    // listed.
    if (CvCluster* cluster = CvConfig::this_cluster) {
        r.mach_prio = expression_text(cluster->get_machprio());
        r.sys_prio = expression_text(cluster->get_sysprio());
    }
    r.virt_mem = m.get_swap_space();
    r.entered_cur_state = m.get_startd_enteredstate();
    r.exe_disk = m.get_disk();
    r.tmp = m.get_tmp();
    // Caps the idle time at four digits: 9999 stays as it is, and 12000 becomes 9999.
    r.kbd_idle = m.get_keyboard_idle() >= 10000 ? 9999 : m.get_keyboard_idle();
    // A negative load average is shown as 0.
    r.load_avg = m.get_load_average() < 0 ? 0 : m.get_load_average();
    r.free_real_memory = m.get_free_real_memory();
    r.pages_freed = m.get_pages_freed();
    r.pages_scanned = m.get_pages_scanned();
    r.pages_paged_in = m.get_pages_paged_in();
    r.pages_paged_out = m.get_pages_paged_out();
    r.large_page_size = m.get_large_page_size();
    r.large_page_count = m.get_large_page_count();
    r.large_page_free = m.get_large_page_free();
    r.total_real_mem = m.get_total_real_memory();
    for (int pool : m.get_pool_numbers()) r.pool_list += std::to_string(pool) + " ";
    r.switch_connectivity = MachineConnectivityInfo(m);
    r.adapter_list = adapter_list(m);
    r.feature_list = joined(m.get_feature_list(), " ", true);
    // marks belongs to the caller and is passed on by reference, so one object can serve a whole
    // run of machines. The texts are joined with a space between them and none at the end.
    for (const std::string& t : resource_texts(m, schedule_by, marks))
        r.consumable_res += (r.consumable_res.empty() ? "" : " ") + t;
    // The MCM text is built only for this support type, the same condition under which
    // DisplayLongFormat prints it.
    if (m.get_rset_support_type_const() == RSET_MCM_AFFINITY) {
        // margin and strip are methods of this string type, hence the detour from std::string. 22
        // is again the label width of the listing.
        string text(mcm_text(m).c_str());
        r.mcms = text.margin(22).strip().data();
    }
    r.rset_sup_type = rset_name(m.get_rset_support_type_const());
    r.real_mem = m.get_real_memory();
    // A startd that is down reports 0 here instead of the machine's stored configuration time.
    r.config_time_stamp = r.startd_avail ? m.get_startd_configtime() : 0;
    r.cpus = m.get_cpus();
    r.speed = m.get_machine_speed();
    r.custom_metric = m.get_custom_metric();
    r.schedd_jobq = counts.queued;
    r.schedd_state = schedd_state_word(counts.schedd_state);
    r.step_ids = joined(m.get_step_list(), " ", false);
    r.reservation_ids = joined(m.get_reservation_list(), " ", false);
    r.reservation_permitted = m.get_reservation_permitted();
    r.cluster_name = cluster_name;
    r.smt_state = smt_word(m.get_smt_state());
    r.energy_aware_enabled = m.get_energy_aware() != 0;
    return r;
}

void DisplayMachineSeparator() {
    dprintfx(CMD_MSG, 17, 74, "===============================================================================\n");
}

namespace {

// Each of these helpers fixes the type that its conversion needs: %s gets a C string, %d an int,
// %lld a long long and %f a double. The format passed in must match the helper chosen.
void text_line(int number, const char* format, const std::string& value) {
    dprintfx(CMD_MSG, 17, number, format, value.c_str());
}

void int_line(int number, const char* format, int value) { dprintfx(CMD_MSG, 17, number, format, value); }

// For counters that may exceed an int; passing them through int_line would narrow them.
void wide_line(int number, const char* format, long long value) { dprintfx(CMD_MSG, 17, number, format, value); }

void real_line(int number, const char* format, double value) { dprintfx(CMD_MSG, 17, number, format, value); }

// Turns the number into text together with its unit, so with_unit(512, " mb") gives "512 mb" for
// text_line.
std::string with_unit(long long value, const char* unit) { return std::to_string(value) + unit; }

long long at_least_zero(long long v) { return v < 0 ? 0 : v; }

// Both factors are clamped before the multiplication, because two negative values would otherwise
// give a positive amount. A page size of 65536 with 100 pages gives 6553600 bytes to format.
std::string large_page_memory(long long size, long long count) {
    return AbbreviatedByteFormat2(static_cast<long>(at_least_zero(size) * at_least_zero(count)));
}

}  // namespace

// Prints one line per field in a fixed order, mostly with a message number next to its English
// text. The labels are padded to 20 characters before "= ", and the continuation lines of the
// adapter and MCM texts count on that width.
void DisplayLongFormat(const MACH_STATUS_LONG& r) {
    DisplayMachineSeparator();
    text_line(8, "Name                = %1$s\n", r.name);
    text_line(9, "Machine             = %1$s\n", r.full_name);
    text_line(294, "Machine Group       = %1$s\n", r.machine_group);
    text_line(10, "Arch                = %1$s\n", r.arch);
    text_line(11, "OpSys               = %1$s\n", r.op_sys);
    text_line(305, "Island              = %1$s\n", r.island);
    text_line(12, "SYSPRIO             = %1$s\n", r.sys_prio);
    text_line(13, "MACHPRIO            = %1$s\n", r.mach_prio);
    text_line(117, "VirtualMemory       = %1$s\n", with_unit(at_least_zero(r.virt_mem), " kb"));
    text_line(118, "Disk                = %1$s\n", with_unit(r.exe_disk, " kb"));
    int_line(16, "KeyboardIdle        = %1$d\n", r.kbd_idle);
    text_line(119, "Tmp                 = %1$s\n", with_unit(r.tmp, " kb"));
    real_line(18, "LoadAvg             = %1$f\n", r.load_avg);
    text_line(19, "ConfiguredClasses   = %1$s\n", r.config_classes);
    text_line(20, "AvailableClasses    = %1$s\n", r.avail_classes);
    text_line(21, "DrainingClasses     = %1$s\n", r.draining_classes);
    text_line(22, "DrainedClasses      = %1$s\n", r.drained_classes);
    text_line(23, "Pool                = %1$s\n", r.pool_list);
    text_line(93, "FabricConnectivity  = %1$s\n", r.switch_connectivity);
    text_line(24, "Adapter             = %1$s\n", r.adapter_list);
    text_line(25, "Feature             = %1$s\n", r.feature_list);
    int_line(26, "Max_Starters        = %1$d\n", r.max_tasks);
    int_line(247, "Max_Dstg_Starters   = %1$d\n", r.max_dstg_tasks);
    int_line(132, "Prestarted_Starters = %1$d\n", r.prestarted_starters);
    text_line(131, "Total Memory        = %1$s\n", with_unit(at_least_zero(r.total_real_mem), " mb"));
    text_line(120, "Memory              = %1$s\n", with_unit(at_least_zero(r.real_mem), " mb"));
    text_line(121, "FreeRealMemory      = %1$s\n", with_unit(r.free_real_memory, " mb"));
    // Zero and negative sizes both read "undefined". The two memory lines below then format an
    // amount of 0, since large_page_memory clamps the size.
    text_line(128, "LargePageSize       = %1$s\n",
              r.large_page_size <= 0 ? "undefined" : AbbreviatedByteFormat2(static_cast<long>(r.large_page_size)));
    text_line(129, "LargePageMemory     = %1$s\n", large_page_memory(r.large_page_size, r.large_page_count));
    text_line(130, "FreeLargePageMemory = %1$s\n", large_page_memory(r.large_page_size, r.large_page_free));
    wide_line(122, "PagesFreed          = %1$lld\n", r.pages_freed);
    wide_line(123, "PagesScanned        = %1$lld\n", r.pages_scanned);
    wide_line(124, "PagesPagedIn        = %1$lld\n", r.pages_paged_in);
    wide_line(125, "PagesPagedOut       = %1$lld\n", r.pages_paged_out);
    text_line(99, "ConsumableResources = %1$s\n", r.consumable_res);
    text_line(28, "ConfigTimeStamp     = %1$s\n", NLS_Time_r(r.config_time_stamp));
    int_line(29, "Cpus                = %1$d\n", r.cpus);
    dprintfx(D_ALWAYS, "RSetSupportType     = %s\n", r.rset_sup_type.c_str());
    // The record holds MCM text only for this support type, so the line is left out for the
    // others.
    if (r.rset_sup_type == "RSET_MCM_AFFINITY") {
        dprintfx(D_ALWAYS, "Mcms                = ");
        dprintfx(D_ALWAYS, "%s\n", r.mcms.c_str());
    }
    real_line(30, "Speed               = %1$f\n", r.speed);
    text_line(31, "Subnet              = %1$s\n", r.subnet);
    real_line(32, "MasterMachPriority  = %1$f\n", r.master_mach_prio);
    int_line(33, "CustomMetric        = %1$d\n", r.custom_metric);
    // The field comes from a comparison, so the line shows 1 or 0.
    int_line(34, "StartdAvail         = %1$d\n", r.startd_avail);
    text_line(35, "State               = %1$s\n", r.startd_state);
    text_line(36, "EnteredCurrentState = %1$s\n", NLS_Time_r(r.entered_cur_state));
    text_line(37, "START               = %1$s\n", r.start_expr);
    text_line(38, "SUSPEND             = %1$s\n", r.suspend_expr);
    text_line(39, "CONTINUE            = %1$s\n", r.continue_expr);
    text_line(40, "VACATE              = %1$s\n", r.vacate_expr);
    text_line(41, "KILL                = %1$s\n", r.kill_expr);
    text_line(82, "Machine Mode        = %1$s\n", r.machine_mode);
    int_line(233, "Running Tasks       = %1$d\n", r.startd_jobs_running);
    int_line(43, "ScheddAvail         = %1$d\n", r.schedd_avail);
    text_line(44, "ScheddState         = %1$s\n", r.schedd_state);
    int_line(45, "ScheddRunning       = %1$d\n", r.schedd_running);
    int_line(46, "Pending             = %1$d\n", r.schedd_pending);
    int_line(47, "Starting            = %1$d\n", r.schedd_starting);
    int_line(48, "Idle                = %1$d\n", r.schedd_idle);
    int_line(49, "Unexpanded          = %1$d\n", r.schedd_unexpanded);
    int_line(50, "Held                = %1$d\n", r.schedd_held);
    int_line(51, "Removed             = %1$d\n", r.schedd_removed);
    int_line(52, "RemovedPending      = %1$d\n", r.schedd_removed_pending);
    int_line(53, "Completed           = %1$d\n", r.schedd_completed);
    int_line(54, "TotalJobs           = %1$d\n", r.schedd_jobq);
    text_line(133, "Running Steps       = %1$s\n", r.step_ids);
    // The label is exactly 20 characters long, which leaves no space before the equals sign.
    text_line(134, "ReservationPermitted= %1$s\n", r.reservation_permitted ? "T" : "F");
    text_line(135, "Reservations        = %1$s\n", r.reservation_ids);
    text_line(213, "SMT                 = %1$s\n", r.smt_state);
    text_line(55, "TimeStamp           = %1$s\n", NLS_Time_r(r.time_stamp));
    // Everything below this return is printed only for energy-aware machines, so a line meant for
    // every machine has to go above it.
    if (!r.energy_aware_enabled) return;
    // Dividing by a floating value keeps the fraction: 2400000 prints as 2.40.
    real_line(306, "Current Frequency   = %1$.2f GHZ\n", r.current_power_frequency / 1000000.0);
    text_line(307, "Supported Freq. List= %1$s\n", r.supported_power_frequency);
}
