#ifndef CM_STEPQUEUEHELPERS_H
#define CM_STEPQUEUEHELPERS_H

// Small helpers shared by the files of the state queues (StepQueues.cpp,
// EndedSteps.cpp, QueueScans.cpp) and of the steps' arrival and
// reconciliation; not a header for the rest of the daemon.

#include "cmJob.h"
#include "cmStep.h"
#include "job/Node.h"
#include "thread/Clock.h"
#include "thread/BTreePath.h"

class cm;

namespace stepq {

inline long now_seconds() { return Clock::current()->now().tv_sec; }

inline const char* id_of(cmStep* step) { return step->id().data(); }

inline bool is_pending_like(int state) {
    return state == Step::STATE_PENDING || state == Step::STATE_STARTING || state == Step::STATE_RESUME_PENDING;
}

inline bool is_running_like(int state) {
    return state == Step::STATE_RUNNING || state == Step::STATE_VACATE_PENDING;
}

inline bool is_completed_like(int state) {
    switch (state) {
        case Step::STATE_REMOVE_PENDING:
        case Step::STATE_COMPLETED:
        case Step::STATE_REMOVED:
        case Step::STATE_CANCELED:
        case Step::STATE_NOTRUN:
            return true;
        default:
            return false;
    }
}

// Waiting: idle, held, deferred or not queued.
inline bool is_idle_like(int state) {
    return state == Step::STATE_IDLE || state == Step::STATE_HOLD || state == Step::STATE_DEFERRED ||
           state == Step::STATE_NOTQUEUED;
}

// The states cm::enqueue_step files; any other is fatal there, so a state
// that comes from a peer is tested against this before it is filed.
inline bool enqueue_files(int state) {
    switch (state) {
        case Step::STATE_REJECTED:
        case Step::STATE_VACATED:
        case Step::STATE_UNEXPANDED:
        case Step::STATE_SUBMISSION_ERR:
        case Step::STATE_COMPLETE_PENDING:
        case Step::STATE_REJECT_PENDING:
        case Step::STATE_HOLD:
        case Step::STATE_DEFERRED: return false;
        default: return state >= Step::STATE_IDLE && state <= Step::STATE_RESUME_PENDING;
    }
}

inline bool first_node_has_machines(cmStep* step) {
    Node* node = step->firstNode();
    return node && node->machineCount() > 0;
}

// The job the step belongs to, as the central manager's job.
inline cmJob* job_of(cmStep* step) { return step->cm_job ? step->cm_job : dynamic_cast<cmJob*>(step->job()); }

// The schedd machine's scheduled count and the user, group and class
// running counts, by one.
void change_running_counters(cmStep* step, bool up);

// The step gives back its run machines: it leaves the running-steps tree
// of each of them, its resources are released and its nodes lose their
// machines. With `to_idle_form` the step also returns to its idle form
// (cmStep::transformStep) between the release and the removal of its
// machines. num_nodes is left to the caller.
void give_back_machines(cmStep* step, bool to_idle_form = false);

// Logs the five-line notice and terminates a step that has no machine.
void discard_step_without_machines(cm& daemon, cmStep* step);

// A step known as pending, running or preempted whose run machines the
// daemon never recorded: it holds the machines its nodes name.
void adopt_unbooked_step(cmStep* step);

void set_dirty_flag(cm& daemon, int flag);
void clear_waiting_position(cmStep* step, const char* caller);

constexpr int kGlobalWaitDirty = 2;
constexpr int kSystemPreemptedDirty = 1;

}  // namespace stepq

#endif
