// The end reports: the step completed (JobCompleted) or was removed
// (JobRemoved).

#include "JobStateReports.h"
#include "base/SchedulerNotices.h"
#include "steps/JobControlServices.h"
#include "steps/StepRas.h"
#include "steps/cmStep.h"
#include "sdo/CvStream.h"
#include "thread/LockTrace.h"
#include "util/PeerText.h"
#include "util/Printer.h"

namespace {

// The completion code a report without one counts as.
constexpr int kMissingCompletionCode = 1000;

// A step whose removal is still pending may also complete, and then ends as completed. One in a
// state not listed, such as idle, is left as it is by do_work.
bool completion_accepted(Step::state_code s) {
    switch (s) {
        case Step::STATE_PENDING:
        case Step::STATE_RESUME_PENDING:
        case Step::STATE_PREEMPT_PENDING:
        case Step::STATE_PREEMPTED:
        case Step::STATE_REMOVE_PENDING:
        case Step::STATE_VACATE_PENDING:
        case Step::STATE_STARTING:
        case Step::STATE_RUNNING:
            return true;
        default:
            return false;
    }
}

// STATE_REMOVED is left out on purpose of this test: JobRemovedCommand::do_work handles it apart
// and turns it into STATE_CANCELED.
bool already_ended(Step::state_code s) {
    return s == Step::STATE_NOTRUN || s == Step::STATE_CANCELED || s == Step::STATE_COMPLETED ||
           s == Step::STATE_TERMINATED;
}

// The states filed in the completed queue: a change between two of them
// moves the step between no queues.
bool in_completed_queue(Step::state_code s) {
    return s == Step::STATE_REMOVE_PENDING || s == Step::STATE_COMPLETED || s == Step::STATE_REMOVED ||
           s == Step::STATE_CANCELED || s == Step::STATE_NOTRUN;
}

// A change of state that keeps the step in its queue when both states
// share one, and requeues it otherwise.
void change_in_place(cmStep* step, Step::state_code to) {
    // For example, STATE_REMOVED to STATE_CANCELED only changes the state, as both are filed in
    // the completed queue. The caller holds the step's write lock.
    if (in_completed_queue(step->state()) && in_completed_queue(to)) {
        step->state(to);
        return;
    }
    // The step leaves while it still has its old state, because the queues to leave are those of
    // that state; setting the state first would look for it in the wrong ones.
    JobControlServices::current()->leaveStateQueues(step);
    step->state(to);
    JobControlServices::current()->enterStateQueues(step);
}

void show_queues_around(cmStep* step, const char* title) {
    if (!dprintf_flag_is_set(D_QUEUE_DUMP)) return;
    dprintfx(D_QUEUE_DUMP, "\n");
    dprintfx(D_QUEUE_DUMP, "%s", title);
    JobControlServices::current()->showQueues(step);
    dprintfx(D_QUEUE_DUMP, "\n");
}

}  // namespace

// Checks the report and parks its completion code on the step; the change of state itself is made
// in do_work. The fields are read in the order they are sent: step id, dispatch time, completion
// code. findEndedStep gives the step with a reference, which is released here when the report is
// not taken.
void JobCompletedCommand::do_command() {
    if (refused) return;
    dprintfx(D_ROUTE, "Got JobCompleted command\n");
    if (!readStepId(step_id, "Cannot receive stepid for JobCompleted command\n")) return;
    if (!readDispatch(dispatch_time, step_id, "Cannot receive dispatch_time for step %s JobCompleted command\n")) return;
    dprintfx(D_CM, "Got JobCompleted command for %s\n", peer_text(step_id.data()).data());
    dprintfx(D_FUNC_ENTRY, "@@@ JobCompleted stepid %s\n", peer_text(step_id.data()).data());
    // A missing completion code is not a failed report.
    if (!stream->route(completion_code)) {
        dprintfx(D_ALWAYS, "Cannot receive JobCompleted completion code for step %s\n", peer_text(step_id.data()).data());
        // The report goes on with 1000, which do_work later sets as the step's return code.
        completion_code = kMissingCompletionCode;
    }
    cmStep* step = findEndedStep(step_id, "JobCompleted");
    if (!step) return;
    // The sender is tested first, and the dispatch time is compared only for a report from the
    // step's own schedd, under the read lock.
    bool take = fromStepSchedd(step, "JobCompleted");
    if (take) {
        step->lockRead();
        take = dispatchMatches(step, dispatch_time);
        step->unlock();
    }
    if (!take) {
        step->rel_ref(__PRETTY_FUNCTION__);
        return;
    }
    step->lock();
    // do_work is given only the step, so the code travels on it. A report with code 256 stores 256
    // here; do_work passes 256 to rc() and sets the field back to 0.
    step->runningForWrite().pending_completion_code = completion_code;
    step->unlock();
    // The copy kept for queries gets the same code. Its lock keeps the copy in place while it is
    // written, and the step's own lock has been let go before it is taken.
    LOCK_TRACE(lockNamedRead, &step->step_for_query_lock, "step_for_query_lock");
    if (cmStep* copy = step->getStepForQuery()) {
        copy->lock();
        copy->runningForWrite().pending_completion_code = completion_code;
        copy->unlock();
    }
    LOCK_TRACE(unlockNamed, &step->step_for_query_lock, "step_for_query_lock");
    leaveForNegotiator(step, Step::STATE_COMPLETED);
}

void JobCompletedCommand::do_work(cmStep* step) {
    JobControlServices* daemon = JobControlServices::current();
    step->lock();
    // The state is tested again here, under the write lock, because it may have changed since the
    // report was read.
    if (!completion_accepted(step->state())) {
        dprintfx(D_ALWAYS,
                 "Step %s found neither pending, starting, running, preempted, preempt pending, resume pending, nor "
                 "remove pending by JobCompleted command.\n",
                 step->id().data());
        restoreQueryState(step);
        step->unlock();
        refreshQueryCopy(step);
        return;
    }
    step->rc(step->running().pending_completion_code);   // the data-staging steps take it too
    if (step->running().pending_completion_code != 0) step->runningForWrite().pending_completion_code = 0;
    if (dprintf_flag_is_set(D_QUEUE_DUMP)) dprintfx(D_QUEUE_DUMP, "Completing step %s\n", step->id().data());
    show_queues_around(step, "Queues before completing step\n");
    // The order matters: the step leaves the queues of its old state, takes the new one, and only
    // then is requeued. The dispatch time is cleared last, so the calls before it still find the
    // old one.
    daemon->leaveStateQueues(step);
    step->state(Step::STATE_COMPLETED);
    if (SchedulerNotices* scheduler = base::scheduler()) scheduler->manage_wallclockqueue(step);
    dropImmediate(step);
    requeue(step);
    step->dispatched(0);
    noteQueuesChanged();
    show_queues_around(step, "Queues after completing step\n");
    step->unlock();
    // Called after the step's lock is released, on the refused path as well as on this one.
    refreshQueryCopy(step);
}

// Unlike a completion, a removal carries no completion code. The dispatch time is still read, and
// a report without it is dropped, but it is not compared with the step's.
void JobRemovedCommand::do_command() {
    if (refused) return;
    dprintfx(D_ROUTE, "Got JobRemoved command\n");
    if (!readStepId(step_id, "Cannot receive stepid for JobRemoved command\n")) return;
    if (!readDispatch(dispatch_time, step_id, "Cannot receive dispatch_time for step %s JobRemoved command\n")) return;
    dprintfx(D_FUNC_ENTRY, "@@@ JobRemoved stepid %s\n", peer_text(step_id.data()).data());
    dprintfx(D_CM, "Got JobRemoved command for %s\n", peer_text(step_id.data()).data());
    // A removal is taken whatever dispatch it names.
    cmStep* step = findEndedStep(step_id, "JobRemoved");
    if (!step) return;
    if (!fromStepSchedd(step, "JobRemoved")) {
        step->rel_ref(__PRETTY_FUNCTION__);
        return;
    }
    leaveForNegotiator(step, Step::STATE_REMOVED);
}

void JobRemovedCommand::do_work(cmStep* step) {
    JobControlServices* daemon = JobControlServices::current();
    step->lock();
    // Kept because the state is changed below, while by_user depends on the state the step was
    // found in.
    const Step::state_code s = step->state();
    if (already_ended(s)) {
        dprintfx(D_ALWAYS, "Step %s found already completed by JobRemoved command.\n", step->id().data());
        restoreQueryState(step);
        step->unlock();
        refreshQueryCopy(step);
        return;
    }
    // A step already removed by an earlier report becomes cancelled, with no second event and no
    // requeue.
    if (s == Step::STATE_REMOVED) {
        change_in_place(step, Step::STATE_CANCELED);
        step->unlock();
        refreshQueryCopy(step);
        return;
    }
    const bool by_user = s == Step::STATE_REMOVE_PENDING;
    daemon->leaveStateQueues(step);
    // A completion time set earlier is kept.
    if (step->completed() == 0) step->completed(time(nullptr));
    // Sent before the state changes, and names the state the step is meant to end in:
    // STATE_CANCELED for a user's removal, otherwise STATE_REMOVED.
    send_step_state_ras(step, by_user ? "user command" : "system event",
                        by_user ? Step::STATE_CANCELED : Step::STATE_REMOVED,
                        {string("The central manager received notification that the step has been removed.")});
    step->state(Step::STATE_REMOVED);
    if (SchedulerNotices* scheduler = base::scheduler()) scheduler->manage_wallclockqueue(step);
    dropImmediate(step);
    requeue(step);
    step->dispatched(0);
    noteQueuesChanged();
    // A user's removal passes through two states: found in STATE_REMOVE_PENDING, the step is set
    // to STATE_REMOVED and requeued, then becomes STATE_CANCELED here. A removal found in
    // STATE_RUNNING gets no such second change. The state is read afresh, so a step already
    // cancelled by now is left alone.
    if (by_user && step->state() != Step::STATE_CANCELED) change_in_place(step, Step::STATE_CANCELED);
    step->unlock();
    refreshQueryCopy(step);
}
