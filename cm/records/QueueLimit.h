#ifndef CM_QUEUELIMIT_H
#define CM_QUEUELIMIT_H

#include "util/Printer.h"

// The queue-limit rule shared by the user, group and class-user records
// (each has the fields named here). An ordinary step is tested against the
// queued steps less the dependent ones whose dependency is not resolved; a
// dependent step against all of them. Running and preempted queued steps
// are not idle. A negative limit never holds a step back.
template <class Record>
int queued_for_limit(const Record& r, int dependent) {
    return dependent ? r.steps_queued : r.steps_queued - r.dependent_steps_queued;
}

template <class Record>
int idle_for_limit(const Record& r, int dependent) {
    return queued_for_limit(r, dependent) - r.steps_running_state - r.sys_preempted_steps_queued -
           r.user_preempted_steps_queued;
}

// The idle count the test lines show: dependents never subtracted.
template <class Record>
int idle_shown(const Record& r) {
    return r.steps_queued - r.steps_running_state - r.sys_preempted_steps_queued - r.user_preempted_steps_queued;
}

template <class Record>
bool at_queue_limit(const Record& r, int dependent) {
    return (r.max_steps_queued >= 0 && queued_for_limit(r, dependent) >= r.max_steps_queued) ||
           (r.max_steps_idle >= 0 && idle_for_limit(r, dependent) >= r.max_steps_idle);
}

// "User %s queued %d & running %d steps, maximum %d queued & %d idle." and
// the preempted-count line; `kind` is "User" or "Group".
template <class Record>
void log_queue_counts(const char* kind, const Record& r) {
    dprintfx(D_CM, "%s %s queued %d & running %d steps, maximum %d queued & %d idle.\n", kind, r.name,
             r.steps_queued, r.steps_running_state, r.max_steps_queued, r.max_steps_idle);
    dprintfx(D_CM, "%d sys_preempted_steps_queued, %d user_preempted_steps_queued \n", r.sys_preempted_steps_queued,
             r.user_preempted_steps_queued);
}

#endif
