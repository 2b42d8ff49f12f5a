#ifndef CV_CONFIG_MACHINETOTALS_H
#define CV_CONFIG_MACHINETOTALS_H

#include <string>
#include <vector>

class CvMachine;

// What the cluster and machine-group totals need of one machine, read
// under the machine's read lock (read_machine_figures) so that totals are
// never made from a machine half way through an update.
struct MachineFigures {
    std::string name;
    bool current = false;   // its configuration is current
    bool reported = false;  // it has reported to the collector
    bool schedd_here = false, startd_here = false;
    int schedd_state = 7;  // 0 available, 1 drained, 2 draining, 7 down
    std::string startd_state;
    int queued = 0, scheduled = 0, tasks_running = 0;
};

// The figures of `m` (the central manager's own counts through its fetch).
// The caller holds the machine's lock; `reported` is the caller's to set.
MachineFigures read_machine_figures(CvMachine& m);

// A machine of the answer that the cluster listing shows as unavailable:
// its startd down, drained, draining, flushed or suspended, or its schedd
// down, drained or draining.
bool machine_is_unavailable(const MachineFigures& f);

// Totals over a set of reported machines.
struct MachineTotals {
    // The startd states in the order the group listing prints them, and
    // the schedd states likewise.
    enum StartdCount { S_DOWN, S_DRAINED, S_DRAINING, S_FLUSH, S_SUSPEND, S_IDLE, S_RUNNING, S_BUSY, S_COUNT };
    enum ScheddCount { Q_DOWN, Q_DRAINED, Q_DRAINING, Q_RUNNING, Q_COUNT };

    int machines = 0;
    int schedd_total = 0, schedd_avail = 0, steps_queued = 0, steps_scheduled = 0;
    int startd_total = 0, startd_avail = 0, tasks_running = 0;
    int startd_counts[S_COUNT] = {};
    int schedd_counts[Q_COUNT] = {};

    void add(const MachineFigures& f);
};

#endif
