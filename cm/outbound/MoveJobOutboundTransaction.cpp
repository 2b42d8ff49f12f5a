// The move order of a job to another cluster, and its give-up: the job's
// steps lose the move-job hold and are queued again.
#include "StepOrders.h"

#include "machines/cmMachine.h"
#include "steps/JobControlServices.h"
#include "steps/cmStep.h"
#include "config/CvCluster.h"
#include "fwork/Acknowledgement.h"
#include "sdo/CvStream.h"
#include "job/CvMoveJobParms.h"
#include "util/Printer.h"

namespace {
constexpr const char* kConstructorLabel =
    "MoveJobOutboundTransaction::MoveJobOutboundTransaction(CvMoveJobParms*, cmMachine*, Vector<cmStep*>&)";
constexpr const char* kDestructorLabel = "virtual MoveJobOutboundTransaction::~MoveJobOutboundTransaction()";
// A step with any of these holds still loses its move-job hold in requeueSteps, but is not filed
// with its user again.
constexpr unsigned int kUnmovableHolds = Step::FLAG_SYSTEM_HOLD | Step::FLAG_USER_HOLD | Step::FLAG_MODIFY_HOLD;
}  // namespace

MoveJobOutboundTransaction::MoveJobOutboundTransaction(CvMoveJobParms* parms, cmMachine* schedd,
                                                       std::vector<cmStep*>& steps)
    : OutboundTransAction(MoveJobCmd, CvStreamSocket), move_job_parms(parms), schedd_machine(schedd) {
    stamp_schedd_order(*this);
    // The order keeps its own list with one reference per step, so the steps stay valid after the
    // caller's vector is gone; the destructor gives each reference back.
    for (cmStep* step : steps) {
        step->get_ref(kConstructorLabel);
        step_list.push_back(step);
    }
}

MoveJobOutboundTransaction::~MoveJobOutboundTransaction() {
    // The order owns the parameters it was constructed with, so the caller must not delete them.
    delete move_job_parms;
    for (cmStep* step : step_list) step->rel_ref(kDestructorLabel);
}

void MoveJobOutboundTransaction::do_command() {
    const char* host = schedd_machine ? schedd_machine->name.data() : "";
    dprintfx(D_MULTICLUSTER, "%s: Sending MoveJob data to Schedd on %s.\n", __PRETTY_FUNCTION__, host);
    if (!noteResult(stream->route(move_job_parms->job_id)) ||
        !noteResult(stream->route(move_job_parms->cluster_name))) {
        dprintfx(D_ALWAYS, "%s: Error routing move job data to %s.\n", __PRETTY_FUNCTION__, host);
        return;
    }
    if (!noteResult(stream->endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, "%s: Failed to send endofrecord to %s.\n", __PRETTY_FUNCTION__, host);
        return;
    }
    int ack = -1;
    // The number the schedd answers is not looked at; only a failed read counts against the
    // delivery.
    if (!noteResult(cv_read_ack(*stream, ack)))
        dprintfx(D_ALWAYS, "%s: Failed to receive acknowledgement from %s.\n", __PRETTY_FUNCTION__, host);
}

// The attempts argument is ignored in favour of the order's own counter. Counting from 0 with a
// retryMax of 5, five calls could answer RETRY and the sixth gives up; a schedd that is missing or
// not flagged up ends the retries at once.
int MoveJobOutboundTransaction::reInit(int) {
    const char* host = schedd_machine ? schedd_machine->name.data() : "";
    ++retryCount;
    if (retryCount <= retryMax && schedd_machine && schedd_machine->flagIsSet(cmMachine::SCHEDD_UP)) {
        dprintfx(D_MULTICLUSTER, "%s: Failed to send MoveJobCmd to Schedd on %s, will retry. Retry count = %d.\n",
                 __PRETTY_FUNCTION__, host, retryCount);
        return RETRY;
    }
    dprintfx(D_ALWAYS | D_CATALOG, 1, 16, "%1$s: 2512-021 Cannot connect to Corv_schedd on host %2$s.\n",
             dprintf_command(), host);
    dprintfx(D_ALWAYS, "%s: Job %s cannot be moved, cannot connect to the schedd on %s.\n", __PRETTY_FUNCTION__,
             move_job_parms->job_id.data(), host);
    requeueSteps();
    return DEQUEUE;
}

void MoveJobOutboundTransaction::requeueSteps() {
    JobControlServices* daemon = JobControlServices::current();
    if (!daemon) return;
    // The queue locks are taken before any step lock and held over the whole loop, so others who
    // take them never see the job's steps partly requeued.
    daemon->lockQueues(__PRETTY_FUNCTION__);
    for (cmStep* step : step_list) {
        step->lock();
        // The step is out of the state queues while its flags change and enters them again below,
        // whether or not it is filed with its user.
        daemon->leaveStateQueues(step);
        step->clearFlag(Step::FLAG_MOVE_JOB_HOLD);
        // The hold was cleared just above, so an idle step that had only the move-job hold is
        // filed again, while an idle step also under a user hold is not.
        if ((step->flags() & kUnmovableHolds) == 0 && step->state() == Step::STATE_IDLE) {
            step->dequeue_usergroup_notqueued();
            step->clearFlag(cmStep::MAXQUEUED_FLAGS);
            daemon->fileWithUser(step);
        }
        daemon->enterStateQueues(step);
        step->unlock();
        // The query copy is refreshed after the step's unlock but still under the queue locks, so
        // it shows the cleared hold.
        if (CvConfig::this_cluster && CvConfig::this_cluster->get_copy_step_for_query()) step->copyStepForQuery(0);
    }
    daemon->unlockQueues(__PRETTY_FUNCTION__);
}
