#ifndef CM_SCHEDULINGSTATE_H
#define CM_SCHEDULINGSTATE_H

class Scheduler;

// What the daemon object holds for scheduling: the configured scheduler,
// which steps, machines and booking tell of their changes. A file below the
// daemon reaches it through scheduling::state().
struct SchedulingState {
    Scheduler* the_scheduler = nullptr;
    // The daemon's own scheduling is off: an external scheduler places the
    // steps.
    int disable_internal_scheduler = 0;

    // Whether the configured scheduler is the backfill scheduler.
    bool backfillScheduling() const;
};

namespace scheduling {
// The running daemon's scheduling state; null when there is no daemon.
SchedulingState* state();
}  // namespace scheduling

#endif
