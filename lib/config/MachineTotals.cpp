// Machine figures and the totals of the cluster and machine-group answers.
#include "config/MachineTotals.h"

#include <strings.h>

#include "config/CvMachine.h"
#include "sdo/Element.h"

namespace {

int fetched_int(CvMachine& m, CV_Specification id, int otherwise) {
    Element* e = m.fetch(id);
    int value = otherwise;
    // A failed conversion may have written to `value`, so the fallback is put back.
    if (e && !e->to_int(value)) value = otherwise;
    // The fetched element is given back on both paths, converted or not.
    if (e) e->deallocate();
    return value;
}

bool is(const std::string& state, const char* word) { return strcasecmp(state.c_str(), word) == 0; }

}  // namespace

MachineFigures read_machine_figures(CvMachine& m) {
    MachineFigures f;
    f.name = m.name.data();
    f.current = m.isCurrent() != 0;
    f.schedd_here = m.get_schedd_runs_here() != 0;
    f.startd_here = m.get_startd_runs_here() != 0;
    f.startd_state = m.get_startd_state().data();
    // Without a readable state the schedd counts as down (7), whereas the counts below fall back
    // to 0.
    f.schedd_state = fetched_int(m, CV_VarMachineScheddState, 7);
    f.queued = fetched_int(m, CV_VarMachineScheddQueued, 0);
    f.scheduled = fetched_int(m, CV_VarMachineScheddScheduled, 0);
    f.tasks_running = fetched_int(m, CV_VarMachineTasksRunning, 0);
    return f;
}

// A daemon's state matters only where that daemon runs: a machine without a schedd keeps the
// default state 7 and is not unavailable for it. The startd's words are compared without regard to
// case.
bool machine_is_unavailable(const MachineFigures& f) {
    if (f.startd_here) {
        const std::string& s = f.startd_state;
        if (is(s, "Down") || is(s, "Drain") || is(s, "Flush") || is(s, "Suspend")) return true;
    }
    return f.schedd_here && (f.schedd_state == 1 || f.schedd_state == 2 || f.schedd_state == 7);
}

void MachineTotals::add(const MachineFigures& f) {
    ++machines;
    // The step and task sums take in every machine, whichever daemons it runs.
    steps_queued += f.queued;
    steps_scheduled += f.scheduled;
    tasks_running += f.tasks_running;
    if (f.schedd_here) {
        ++schedd_total;
        // Only a schedd that is down is left out here, so a drained one (1) counts as available
        // although machine_is_unavailable() answers true for its machine.
        if (f.schedd_state != 7) ++schedd_avail;
        switch (f.schedd_state) {
            case 7: ++schedd_counts[Q_DOWN]; break;
            case 1: ++schedd_counts[Q_DRAINED]; break;
            case 2: ++schedd_counts[Q_DRAINING]; break;
            default: ++schedd_counts[Q_RUNNING]; break;
        }
    }
    if (!f.startd_here) return;
    ++startd_total;
    const std::string& s = f.startd_state;
    if (!is(s, "Down")) ++startd_avail;
    // "Drain" is split by the work left: with 3 tasks running the startd is draining, with 0 it is
    // drained. A state matching none of these words still counts in startd_total and startd_avail,
    // but in no entry of startd_counts.
    if (is(s, "Down")) ++startd_counts[S_DOWN];
    else if (is(s, "Drain")) ++startd_counts[f.tasks_running > 0 ? S_DRAINING : S_DRAINED];
    else if (is(s, "Flush")) ++startd_counts[S_FLUSH];
    else if (is(s, "Suspend")) ++startd_counts[S_SUSPEND];
    else if (is(s, "Idle")) ++startd_counts[S_IDLE];
    else if (is(s, "Running")) ++startd_counts[S_RUNNING];
    else if (is(s, "Busy")) ++startd_counts[S_BUSY];
}
