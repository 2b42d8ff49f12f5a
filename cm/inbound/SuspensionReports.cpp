// The suspension reports: a step the schedd was ordered to preempt is
// suspended on its machines (JobPreempted), and one ordered resumed runs
// again (JobResumed).

#include "JobStateReports.h"
#include "base/NotYetBuilt.h"
#include "scheduling/SchedulerRequests.h"
#include "base/SchedulerNotices.h"
#include "steps/JobControlServices.h"
#include "steps/StepRas.h"
#include "steps/cmStep.h"
#include "sdo/TimeDelayQueue.h"
#include "thread/Clock.h"
#include "util/PeerText.h"
#include "util/Printer.h"

namespace {


}  // namespace

void JobPreemptedInboundTransaction::do_command() {
    if (refused) return;
    dprintfx(D_ROUTE, "Got JobPreempted command\n");
    if (!readStepId(step_id, nullptr)) {
        dprintfx(D_ALWAYS, "Got JobPreempted command for %s\n", peer_text(step_id.data()).data());
        dprintfx(D_ALWAYS, "Cannot receive stepid for JobPreempted command\n");
        return;
    }
    acknowledge();
    dprintfx(D_CM, "Got JobPreempted command for %s errorCode %d \n", peer_text(step_id.data()).data(), getStatus());
    cmStep* step = findStep(step_id, "JobPreempted");
    if (!step) return;
    if (!fromStepSchedd(step, "JobPreempted")) {
        step->rel_ref(__PRETTY_FUNCTION__);
        return;
    }
    send_step_state_ras(step, "system event", Step::STATE_PREEMPTED,
                        state_ras_details(step, ">:The central manager received notification that the step has been "
                                                "suspended."));
    leaveForNegotiator(step, Step::STATE_PREEMPTED);
}

void JobPreemptedInboundTransaction::do_work(cmStep* step) {
    step->lock();
    if (step->state() != Step::STATE_PREEMPT_PENDING) {
        dprintfx(D_ALWAYS, "Step %s not found in preempt pending state by JobPreempted command.\n", step->id().data());
        restoreQueryState(step);
        step->unlock();
        refreshQueryCopy(step);
        return;
    }
    if (step->isDstgStep()) {
        dprintfx(D_ALWAYS, "Step %s cannot be preempted since it is data stage step.\n", step->id().data());
        restoreQueryState(step);
        step->unlock();
        refreshQueryCopy(step);
        return;
    }
    step->state(Step::STATE_PREEMPTED);
    dprintfx(D_CM, "Step %s state changed to preempted\n", step->id().data());
    if (base::backfillScheduling()) {
        // A suspended step gives its machines back when its schedd says
        // it is suspended.
        step->preempt_used_resources();
        scheduling::jobPreemptSucceeded(step);
        // On the clock its end times were set by, which its remaining time
        // is measured against while it is suspended.
        step->preemptionTime(Clock::current()->now().tv_sec);
        // Its time suspended does not count against its wall-clock limits.
        JobControlServices* daemon = JobControlServices::current();
        daemon->hardWallClockQueue().dequeue(step);
        daemon->softWallClockQueue().dequeue(step);
    }
    step->unlock();
    refreshQueryCopy(step);
}

void JobResumedInboundTransaction::do_command() {
    if (refused) return;
    dprintfx(D_ROUTE, "Got JobResumed command\n");
    if (!readStepId(step_id, nullptr)) {
        dprintfx(D_ALWAYS, "Got JobResumed command for %s\n", peer_text(step_id.data()).data());
        dprintfx(D_ALWAYS, "Cannot receive stepid for JobResumed command\n");
        return;
    }
    acknowledge();
    dprintfx(D_CM, "Got JobResumed command for %s errorCode %d \n", peer_text(step_id.data()).data(), getStatus());
    cmStep* step = findStep(step_id, "JobResumed");
    if (!step) return;
    if (!fromStepSchedd(step, "JobResumed")) {
        step->rel_ref(__PRETTY_FUNCTION__);
        return;
    }
    leaveForNegotiator(step, Step::STATE_RUNNING);
}

void JobResumedInboundTransaction::do_work(cmStep* step) {
    JobControlServices* daemon = JobControlServices::current();
    step->lock();
    if (step->state() != Step::STATE_RESUME_PENDING) {
        dprintfx(D_ALWAYS, "Step %s not found in resume pending state by JobResumed command.\n", step->id().data());
        restoreQueryState(step);
        step->unlock();
        refreshQueryCopy(step);
        return;
    }
    daemon->leaveStateQueues(step);
    // What its preemption gave back is the step's again.
    if (step->holds_preempted_booking()) step->resume_used_resources();
    step->state(Step::STATE_RUNNING);
    daemon->enterStateQueues(step);
    const bool backfill = base::backfillScheduling();
    if (backfill) {
        // The end times move by the time the step spent suspended.
        const long suspended = Clock::current()->now().tv_sec - step->preemptionTime();
        if (suspended > 0) {
            step->adj_expected_end_time(static_cast<int>(suspended));
            step->adj_soft_limit_end_time(static_cast<int>(suspended));
        }
        if (SchedulerNotices* scheduler = base::scheduler()) scheduler->manage_wallclockqueue(step);
    }
    step->unlock();
    refreshQueryCopy(step);
    if (backfill) scheduling::jobStartSucceeded(step);
    noteQueuesChanged();
}
