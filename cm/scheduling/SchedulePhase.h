#ifndef CM_SCHEDULEPHASE_H
#define CM_SCHEDULEPHASE_H

#include <atomic>

// Which pass of the dispatching cycle is scheduling: the first look, the
// backfill attempts, the top-dog search, and the same two under
// preemption. The cycle sets it; a scheduling attempt reads it for the
// wording of its dispatching-cycle record.
enum SchedulePhase {
    STATIC_PHASE = 0,
    DYNAMIC_PHASE = 1,
    DYNAMIC_TOPDOG_PHASE = 2,
    DYNAMIC_PREEMPT_PHASE = 3,
    DYNAMIC_PREEMPT_TOPDOG_PHASE = 4,
};

inline std::atomic<int>& current_schedule_phase() {
    static std::atomic<int> phase{STATIC_PHASE};
    return phase;
}

#endif
