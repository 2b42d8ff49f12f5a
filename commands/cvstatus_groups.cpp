// cvstatus's machine-group level: a row per machine group of the answer
// (and "OTHERS" for the machines in none), or a long listing per group.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "util/Printer.h"
#include "config/CvMachine.h"
#include "job/MachineGroupStatusRecord.h"
#include "cvstatus.h"

namespace {

int capped(int v) { return v < 0 ? 0 : std::min(v, 999999); }

std::string number(int width, int v, bool right) {
    char text[32];
    snprintf(text, sizeof text, right ? "%*d" : "%-*d", width, capped(v));
    return text;
}

// Each entry followed by one blank.
std::string listed(const Vector<string>& words) {
    std::string out;
    for (int i = 0; i < words.size(); ++i) out += std::string(words[i].data()) + " ";
    return out;
}

// "Name(count) " for each count above 0, the last without its blank when
// `last_bare` and it is the final state.
std::string state_counts(const int* counts, const char* const* names, int n, bool last_bare) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        if (counts[i] <= 0) continue;
        out += std::string(names[i]) + "(" + std::to_string(counts[i]) + ")";
        if (!(last_bare && i == n - 1)) out += " ";
    }
    return out;
}

}  // namespace

MACHINE_GROUP_STATUS_SHORT CreateMachineGroupStatusShort(const MachineGroupStatusRecord& group) {
    MACHINE_GROUP_STATUS_SHORT r;
    const MachineTotals& t = group.totals;
    r.machine_group_name = group.name.data();
    r.schedd_avail = t.schedd_avail;
    r.schedd_total = t.schedd_total;
    r.schedd_total_job_steps = t.steps_queued;
    r.jobs_scheduled = t.steps_scheduled;
    r.startd_avail = t.startd_avail;
    r.startd_total = t.startd_total;
    r.startd_total_running_tasks = t.tasks_running;
    r.number_of_machines = t.machines;
    return r;
}

MACHINE_GROUP_STATUS_SHORT CreateMachineGroupStatusShort(const std::vector<CvMachine*>& machines) {
    MACHINE_GROUP_STATUS_SHORT r;
    r.machine_group_name = "OTHERS";
    for (CvMachine* m : machines) {
        const CvMachine::StatusCounts& counts = m->status();
        r.schedd_avail += counts.schedd_state != 7;
        r.schedd_total += m->get_schedd_runs_here() != 0;
        r.schedd_total_job_steps += counts.queued;
        r.jobs_scheduled += std::max(0, counts.scheduled);
        r.startd_avail += strcasecmp(m->get_startd_state().data(), "Down") != 0;
        r.startd_total += m->get_startd_runs_here() != 0;
        r.startd_total_running_tasks += counts.tasks_running;
    }
    r.number_of_machines = static_cast<int>(machines.size());
    return r;
}

void DisplayMachineGroupShortFormat(const std::vector<MACHINE_GROUP_STATUS_SHORT>& records, int widen) {
    DISPLAY_RECORD name{}, schedd{}, inq{}, act{}, startd{}, run{}, nmachs{};
    set_disp_rec(&name, "GROUP_NAME", 17, 261, 25);
    set_disp_rec(&schedd, "   Schedd", 17, 263, 13);
    set_disp_rec(&inq, "InQ", 17, 217, 6);
    set_disp_rec(&act, "Act", 17, 218, 6);
    set_disp_rec(&startd, "   Startd", 17, 264, 13);
    set_disp_rec(&run, "Run", 17, 220, 6);
    set_disp_rec(&nmachs, "NMachs", 17, 262, 6);
    if (widen)
        for (const MACHINE_GROUP_STATUS_SHORT& r : records) resize_disp_rec(&name, r.machine_group_name.c_str());
    std::string header;
    string cell;
    for (DISPLAY_RECORD* column : {&name, &schedd, &inq, &act, &startd, &run, &nmachs}) {
        const char* title = disp_rec_title(column);
        resize_disp_rec(column, title);
        print_with_width(cell, column, title, LEFT_ADJUSTED);
        header += std::string(cell.data()) + " ";
    }
    dprintfx(CMD_MSG, 17, 6, "%1$s\n", header.c_str());
    for (const MACHINE_GROUP_STATUS_SHORT& r : records) {
        print_with_width(cell, &name, r.machine_group_name.c_str(), LEFT_ADJUSTED);
        const std::string row =
            std::string(cell.data()) + " " + number(6, r.schedd_avail, true) + "/" + number(6, r.schedd_total, false) +
            " " + number(6, r.schedd_total_job_steps, false) + " " + number(6, r.jobs_scheduled, false) + " " +
            number(6, r.startd_avail, true) + "/" + number(6, r.startd_total, false) + " " +
            number(6, r.startd_total_running_tasks, false) + " " + number(6, r.number_of_machines, false);
        dprintfx(CMD_MSG, 17, 6, "%1$s\n", row.c_str());
    }
}

MACHINE_GROUP_STATUS_LONG CreateMachineGroupStatusLong(const MachineGroupStatusRecord& group) {
    static const char* const kStartd[] = {"Down", "Drained", "Draining", "Flush", "Suspend", "Idle", "Running", "Busy"};
    static const char* const kSchedd[] = {"Down", "Drained", "Draining", "Running"};
    MACHINE_GROUP_STATUS_LONG r;
    const MachineTotals& t = group.totals;
    r.name = group.name.data();
    r.machine_list = listed(group.machine_list);
    r.explicitly_defined = r.machine_list;
    r.number_of_machines = t.machines;
    r.startd_avail = t.startd_avail;
    r.state = state_counts(t.startd_counts, kStartd, MachineTotals::S_COUNT, true);
    r.running_tasks = t.tasks_running;
    r.schedd_avail = t.schedd_avail;
    r.schedd_state = state_counts(t.schedd_counts, kSchedd, MachineTotals::Q_COUNT, false);
    r.total_jobs = t.steps_queued;
    return r;
}

void DisplayMachineGroupLongFormat(const MACHINE_GROUP_STATUS_LONG& r) {
    auto text = [](int number, const char* format, const std::string& value) {
        dprintfx(CMD_MSG, 17, number, format, value.c_str());
    };
    auto count = [](int number, const char* format, int value) { dprintfx(CMD_MSG, 17, number, format, value); };
    DisplayMachineSeparator();
    text(8, "Name                = %1$s\n", r.name);
    text(265, "Machine List        = %1$s\n", r.machine_list);
    count(266, "Number of Machines  = %1$d\n", r.number_of_machines);
    text(267, "ConfiguredClasses   = %1$s\n", r.configured_classes);
    text(268, "Pool                = %1$s\n", r.pool);
    text(269, "Feature             = %1$s\n", r.feature);
    count(270, "Max_Starters        = %1$d\n", r.max_starters);
    count(271, "Max_Dstg_Starters   = %1$d\n", r.max_dstg_starters);
    count(272, "Prestarted_Starters = %1$d\n", r.prestarted_starters);
    text(292, "Machine Mode        = %1$s\n", r.machine_mode);
    dprintfx(CMD_MSG, 17, 273, "Speed               = %1$f\n", r.speed);
    text(274, "ReservationPermitted= %1$s\n", r.reservation_permitted ? "T" : "F");
    text(275, "Region              = %1$s\n", r.region);
    text(305, "Island              = %1$s\n", r.island);
    text(276, "Explicitly Defined  = %1$s\n", r.explicitly_defined);
    count(277, "StartdAvail         = %1$d\n", r.startd_avail);
    text(278, "State               = %1$s\n", r.state);
    count(279, "Running Tasks       = %1$d\n", r.running_tasks);
    count(280, "ScheddAvail         = %1$d\n", r.schedd_avail);
    text(281, "ScheddState         = %1$s\n", r.schedd_state);
    count(282, "ScheddRunning       = %1$d\n", r.schedd_running);
    count(283, "Pending             = %1$d\n", r.pending);
    count(284, "Starting            = %1$d\n", r.starting);
    count(285, "Idle                = %1$d\n", r.idle);
    count(286, "Unexpanded          = %1$d\n", r.unexpanded);
    count(287, "Held                = %1$d\n", r.held);
    count(288, "Removed             = %1$d\n", r.removed);
    count(289, "RemovePending       = %1$d\n", r.remove_pending);
    count(290, "Completed           = %1$d\n", r.completed);
    count(291, "TotalJobs           = %1$d\n", r.total_jobs);
}
