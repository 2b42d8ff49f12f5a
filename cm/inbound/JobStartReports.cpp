// The start reports: the schedd is starting a step (JobStarting) and the
// step runs (JobStarted).

#include <vector>

#include "records/AuxClassRec.h"
#include "records/GroupRec.h"
#include "JobStateReports.h"
#include "base/NotYetBuilt.h"
#include "base/SchedulingState.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "scheduling/SchedulerRequests.h"
#include "steps/JobControlServices.h"
#include "steps/StepRas.h"
#include "records/UserRec.h"
#include "steps/cmStep.h"
#include "sdo/CvStream.h"
#include "util/PeerText.h"
#include "util/Printer.h"

namespace {


// Moves a step to starting and then to running as its schedd reports it. The do_command methods
// answer the schedd before looking the step up, show the new state to queries and leave the step
// for the negotiator thread, where do_work makes the real change. The two reports can both arrive
// before the negotiator gets to either, so the first phase of a started report also accepts the
// state shown to queries. Once a step runs, the limits on queued steps are tested again and a
// further scheduling cycle is asked for if the start may have opened up work.
bool pending_or_starting(Step::state_code s) { return s == Step::STATE_PENDING || s == Step::STATE_STARTING; }

// No configured cluster, an unset support type and an explicit none all count as no preemption.
bool preemption_supported() {
    const CvCluster* cluster = CvConfig::this_cluster;
    if (!cluster) return false;
    const PmptSupType support = cluster->get_preemption_support_type();
    return support != PMPT_SUP_NOT_SET && support != PMPT_SUP_NONE;
}

// Whether a step's start may let the next cycle do more than the last one:
// a queued-step limit of its user, group or class that the start may free,
// or a cluster that preempts, where a running step can be chosen and a
// starting one cannot. Asked before the limits are tested again.
bool start_leaves_work_for_cycle(const cmStep* step) {
    if (preemption_supported()) return true;
    if (const UserRec* user = step->user_rec; user && (user->flags & UserRec::AT_LIMIT)) return true;
    if (const GroupRec* group = step->group_rec; group && (group->flags & GroupRec::AT_LIMIT)) return true;
    const AuxClassRec* uclass = step->uclass_rec;
    return uclass && uclass->_max_queued;
}

// The queued-step limits a running step frees are tested again.
void retest_queued_limits(cmStep* step) {
    // Each limit is skipped unless it is marked as reached or, for the class, has a non-zero
    // maximum. The check runs only if the test with argument 1 succeeds. A step may lack any of
    // the three records.
    if (UserRec* user = step->user_rec; user && (user->flags & UserRec::AT_LIMIT)) {
        if (user->test_maxqueued_user(1)) user->check_maxqueued_user();
    }
    if (GroupRec* group = step->group_rec; group && (group->flags & GroupRec::AT_LIMIT)) {
        if (group->test_maxqueued_group(1)) group->check_maxqueued_group();
    }
    if (AuxClassRec* uclass = step->uclass_rec; uclass && uclass->_max_queued) {
        if (uclass->test_maxqueued(1)) uclass->check_maxqueued();
    }
}

}  // namespace

// This report carries no dispatch time, so an outdated one can't be told by it. The first phase
// does not test the state either; do_work alone decides that.
void JobStartingInboundTransaction::do_command() {
    if (refused) return;
    dprintfx(D_ROUTE, "Got JobStarting command\n");
    if (!readStepId(step_id, nullptr)) {
        dprintfx(D_ALWAYS, "Got JobStarting command for %s\n", peer_text(step_id.data()).data());
        dprintfx(D_ALWAYS, "Cannot receive stepid for JobStarting command\n");
        return;
    }
    dprintfx(D_FUNC_ENTRY, "@@@ RemoteStartingJob stepid %s\n", peer_text(step_id.data()).data());
    // Answered before the look-up, so a report on an unknown step or from the wrong machine is
    // still answered 1.
    acknowledge();
    dprintfx(D_CM, "Got JobStarting command for %s errorCode %d \n", peer_text(step_id.data()).data(), getStatus());
    cmStep* step = findStep(step_id, "JobStarting");
    if (!step) return;
    if (!fromStepSchedd(step, "JobStarting")) {
        step->rel_ref(__PRETTY_FUNCTION__);
        return;
    }
    send_step_state_ras(step, "system event", Step::STATE_STARTING,
                        {string(">:The job manager is starting up the step.")});
    leaveForNegotiator(step, Step::STATE_STARTING);
}

void JobStartingInboundTransaction::do_work(cmStep* step) {
    step->lock();
    const Step::state_code s = step->state();
    // A resumed step passes through starting as well, hence the second accepted state. A step
    // already running is refused, so a late starting report can't set it back.
    if (s != Step::STATE_PENDING && s != Step::STATE_RESUME_PENDING) {
        dprintfx(D_ALWAYS, "Step %s not found in pending or resume pending state by JobStarting command.\n",
                 step->id().data());
        restoreQueryState(step);
        step->unlock();
        refreshQueryCopy(step);
        return;
    }
    // The step is taken out while it still has its old state and filed again under the new one.
    // Changing the state first would leave the queues out of step with it.
    JobControlServices::current()->leaveStateQueues(step);
    step->state(Step::STATE_STARTING);
    JobControlServices::current()->enterStateQueues(step);
    step->unlock();
    refreshQueryCopy(step);
}

void JobStartedCommand::do_command() {
    if (refused) return;
    dprintfx(D_ROUTE, "Got JobStarted command\n");
    if (!readStepId(step_id, nullptr)) {
        dprintfx(D_ALWAYS, "Got JobStarted command for %s\n", peer_text(step_id.data()).data());
        dprintfx(D_ALWAYS, "Cannot receive stepid for JobStarted command\n");
        return;
    }
    dprintfx(D_FUNC_ENTRY, "@@@ RemoteJobStarted stepid %s\n", peer_text(step_id.data()).data());
    if (!readDispatch(dispatch_time, step_id, "Cannot receive dispatch_time for step %s JobStarted command\n")) return;
    acknowledge();
    dprintfx(D_CM, "Got JobStarted command for %s errorCode %d \n", peer_text(step_id.data()).data(), getStatus());
    cmStep* step = findStep(step_id, "JobStarted");
    if (!step) return;
    bool take = fromStepSchedd(step, "JobStarted");
    if (take) {
        step->lockRead();
        // Take a step in resume pending whose starting report is still waiting: its real state is
        // unchanged, but queries already see starting. Testing the real state alone would refuse
        // the started report that follows.
        take = dispatchMatches(step, dispatch_time);
        // A starting report still pending shows STARTING to queries.
        if (take && !pending_or_starting(step->state()) && !pending_or_starting(step->stateForQuery())) {
            dprintfx(D_ALWAYS, "Step %s not found in pending queue by JobStarted command.\n", step->id().data());
            take = false;
        }
        step->unlock();
    }
    if (!take) {
        step->rel_ref(__PRETTY_FUNCTION__);
        return;
    }
    leaveForNegotiator(step, Step::STATE_RUNNING);
}

void JobStartedCommand::do_work(cmStep* step) {
    JobControlServices* daemon = JobControlServices::current();
    step->lock();
    // Only the real state counts in this phase. A starting report left earlier must have been
    // applied by now for a resumed step to pass.
    if (!pending_or_starting(step->state())) {
        dprintfx(D_ALWAYS, "Step %s not found in pending queue by JobStarted command.\n", step->id().data());
        restoreQueryState(step);
        step->unlock();
        refreshQueryCopy(step);
        return;
    }
    daemon->leaveStateQueues(step);
    step->state(Step::STATE_RUNNING);
    daemon->enterStateQueues(step);
    step->unlock();
    refreshQueryCopy(step);
    // The answer is taken before the limits are tested again, because that test may change the
    // very marks it reads.
    const bool work_for_cycle = start_leaves_work_for_cycle(step);
    // Under backfill scheduling the scheduler is told only after the step is in the running state
    // and back in its queues.
    if (scheduling::state()->backfillScheduling()) scheduling::jobStartSucceeded(step);
    retest_queued_limits(step);
    // Otherwise the next cycle keeps its pacing (the negotiator loop).
    if (work_for_cycle) noteQueuesChanged();
}
