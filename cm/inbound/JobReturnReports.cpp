// The reports that return a step to the queue: it was vacated (JobVacated,
// optionally with the order to hold it) or a machine rejected its start
// (JobRejected, which keeps that machine away from the step for a while).

#include <ctime>
#include <vector>

#include "JobStateReports.h"
#include "base/NotYetBuilt.h"
#include "base/SchedulerNotices.h"
#include "base/SchedulingState.h"
#include "outbound/StepOrders.h"
#include "steps/JobControlServices.h"
#include "steps/StepRas.h"
#include "machines/RejectedStepMach.h"
#include "machines/cmMachine.h"
#include "steps/cmStep.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "sdo/CvStream.h"
#include "sdo/TimeDelayQueue.h"
#include "util/PeerText.h"
#include "util/Printer.h"

namespace {

// Handles the two reports that send a step back to idle, each in two phases. The do_command
// methods decode the report, check sender, dispatch time and state, and leave the step for the
// negotiator thread; the static do_work methods check the state again under the step's lock and
// requeue it. Since do_work receives only the step, details of the report travel on the step's
// running data: the hold order for a vacate, the machine name for a rejection. Both paths end in
// back_to_idle, which needs the step already out of its old state's queues.
NotYetBuilt distributed_arrival{"cm::distributed_step_arrived: announcing a distributed step to the main cluster"};

// The hold-and-defer search's category: the reject-queue lines.
constexpr uint64_t kHoldDeferLines = 0x4000;
// The peer version from which a vacate report carries the hold flag.
constexpr int kHoldFlagAbove = 201;
// Any one of these four flags is enough to suppress the system event for a rejected step, because
// the test is for a non-zero overlap with the mask.
constexpr unsigned int kAnyHold =
    Step::FLAG_MOVE_JOB_HOLD | Step::FLAG_SYSTEM_HOLD | Step::FLAG_USER_HOLD | Step::FLAG_MODIFY_HOLD;

// Both reports use this in both phases, so the two checks can't drift apart. Idle, held, completed
// and removed steps fall to the default and are refused. A new state in which a step occupies
// machines has to be added here, or its vacate and reject reports will be dropped.
bool on_its_machines(Step::state_code s) {
    switch (s) {
        case Step::STATE_PENDING:
        case Step::STATE_STARTING:
        case Step::STATE_RUNNING:
        case Step::STATE_VACATE_PENDING:
        case Step::STATE_PREEMPT_PENDING:
        case Step::STATE_PREEMPTED:
        case Step::STATE_RESUME_PENDING:
            return true;
        default:
            return false;
    }
}

// An ordinary step that is already idle is refused, while a scale-across copy in the same idle
// state is accepted. In any state other than idle the two kinds are treated alike.
bool vacate_accepted(cmStep* step, bool scale_across_copy) {
    return on_its_machines(step->state()) || (scale_across_copy && step->state() == Step::STATE_IDLE);
}

// Used only to keep a hold off a step that has ended or is being removed. A pending removal counts
// as ended here, although the step may not be gone yet.
bool completed_or_removed(Step::state_code s) {
    return s == Step::STATE_COMPLETED || s == Step::STATE_NOTRUN || s == Step::STATE_REMOVED ||
           s == Step::STATE_REMOVE_PENDING || s == Step::STATE_CANCELED;
}

// The step back to idle: off its machines' bookkeeping and re-queued.
void back_to_idle(cmStep* step) {
    // The new state is set first because requeue files the step under the state it finds. The
    // caller holds the step's lock and has already called leaveStateQueues; with the state changed
    // beforehand, the step could no longer be looked up under its old one.
    step->state(Step::STATE_IDLE);
    if (SchedulerNotices* scheduler = base::scheduler()) scheduler->manage_wallclockqueue(step);
    JobStateReport::dropImmediate(step);
    JobStateReport::requeue(step);
    step->dispatched(0);
    JobStateReport::noteQueuesChanged();
}

// The machine a rejection is recorded against, with a reference; null when
// none can be told.
cmMachine* rejecting_machine(cmStep* step, const string& name) {
    // The same label text is used here and in record_rejection, so the reference taken here and
    // the one released there go under one name.
    static const char* const label = "static void JobRejectedCommand::do_work(cmStep*)";
    string wanted = name;
    bool assigned = false;
    for (int i = 0; i < step->num_nodes && !assigned; ++i)
        if (cmMachine* m = step->runMachine(i); m && Machine::nameCompare(m->name.data(), name.data()) == 0)
            assigned = true;
    // A reported name that matches no assigned machine is replaced only when the step has a single
    // node. If the report says A and the step's one node runs on B, B is looked up instead. With
    // nodes on B and C nothing tells which one is meant, so A itself is looked up.
    if (!assigned) {
        dprintfx(D_ALWAYS, "Cannot find cm_machine for rejecting machine %s in list of assigned machines for step %s\n",
                 peer_text(name.data()).data(), step->id().data());
        if (step->nodes().list.size() == 1 && step->runMachine(0)) wanted = step->runMachine(0)->name;
    }
    if (auto* found = dynamic_cast<cmMachine*>(Machine::find_machine(wanted.data()))) return found;
    dprintfx(D_ALWAYS, "Cannot find cm_machine for rejecting machine %s\n", peer_text(wanted.data()).data());
    // The look-up by name failed, but a step on one machine leaves no doubt about which one
    // rejected it. The reference is taken by hand so that the caller can release the result the
    // same way on each path.
    if (step->num_nodes == 1 && step->runMachine(0)) {
        cmMachine* only = step->runMachine(0);
        only->get_ref(label);
        return only;
    }
    return nullptr;
}

// Compares machine pointers, not names. The null cursor starts the walk at the head of the step's
// list, and an empty list gives false.
bool already_rejected_by(cmStep* step, cmMachine* machine) {
    UiList<RejectedStepMach>::cursor_t at = nullptr;
    for (RejectedStepMach* r = step->rejectList.next(at); r; r = step->rejectList.next(at))
        if (r->cm_machine == machine) return true;
    return false;
}

// Runs under the step's lock, from do_work. The machine's reference is released on both ways out
// once a machine was found; without a machine nothing is recorded and the step is still requeued
// by the caller.
void record_rejection(cmStep* step) {
    static const char* const label = "static void JobRejectedCommand::do_work(cmStep*)";
    cmMachine* machine = rejecting_machine(step, step->running().pending_reject_mach_name);
    if (!machine) return;
    dprintfx(kHoldDeferLines, "Adding rejected_step_mach to rejectqueue for step %s on machine %s\n", step->id().data(),
             machine->name.data());
    if (already_rejected_by(step, machine)) {
        // A schedd can report a rejection again while the first one's
        // record is in force: that record stands.
        dprintfx(D_ALWAYS, "Job %s for machine %s already in reject queue; the second rejection is skipped.\n",
                 step->id().data(), machine->name.data());
        machine->rel_ref(label);
        return;
    }
    // The reference taken here spans the queueing and the listing and is given back at the end.
    // The step's own list gets the record only after the queue has accepted it, so a refused
    // record is never listed on the step.
    auto* record = new RejectedStepMach(step, machine);
    record->get_ref(label);
    if (JobControlServices::current()->rejectionQueue().enqueue(record)) {
        step->rejectList.insert_first(record);   // the list's cursor on it
    } else {
        dprintfx(D_ALWAYS, "Job %s for machine %s already in reject queue; the second rejection is skipped.\n",
                 step->id().data(), machine->name.data());
    }
    record->rel_ref(label);
    machine->rel_ref(label);
}

}  // namespace

// Two cases count: a distributed step on a local cluster, and a scale-across step on the main
// cluster. Without a configured cluster the answer is false, and an idle step is then refused.
bool JobVacatedCommand::scaleAcrossCopy(cmStep* step) {
    CvCluster* cluster = CvConfig::this_cluster;
    if (!cluster) return false;
    return (cluster->isScaleAcrossLocal() && step->stepVars().isDistribute()) ||
           (cluster->isScaleAcrossMain() && step->scaleAcross());
}

// The fields are read in the order they arrive: step id, dispatch time, then the hold flag. The
// flag is read only from peers above version 201, so a peer at 201 sends two fields and one at 202
// sends three. For older peers the flag keeps its initial 0, a plain vacate.
void JobVacatedCommand::do_command() {
    if (refused) return;
    dprintfx(D_ROUTE, "Got JobVacated command\n");
    if (!readStepId(step_id, "Cannot receive stepid for JobVacated command\n")) return;
    if (!readDispatch(dispatch_time, step_id, "Cannot receive dispatch_time for step %s JobVacated command\n")) return;
    if (remoteVersion() > kHoldFlagAbove && !noteResult(stream->route(hold_and_vacate))) {
        dprintfx(D_ALWAYS, "Cannot receive hold_and_vacate flag for JobVacated command\n");
        return;
    }
    dprintfx(D_CM, hold_and_vacate ? "Got JobHoldAndVacate command for %s\n" : "Got JobVacated command for %s\n",
             peer_text(step_id.data()).data());
    dprintfx(D_FUNC_ENTRY, "@@@ JobVacated stepid %s\n", peer_text(step_id.data()).data());
    // From here on the step carries a reference. A refusal must release it, and an accepted report
    // passes it on through leaveForNegotiator.
    cmStep* step = findEndedStep(step_id, "JobVacated");
    if (!step) return;
    bool take = fromStepSchedd(step, "JobVacated");
    if (take) {
        const bool copy = scaleAcrossCopy(step);
        // The dispatch time is compared before the state, so a late report about an earlier
        // dispatch is dropped even if the step is running again.
        step->lockRead();
        take = dispatchMatches(step, dispatch_time);
        if (take && !vacate_accepted(step, copy)) {
            dprintfx(D_ALWAYS,
                     "Step %s found neither pending, starting, running, vacate pending preempt pending, preempted, nor "
                     "resume pending by JobVacated command.\n",
                     step->id().data());
            if (copy) dprintfx(D_ALWAYS, "Also, scale-across step %s is not found idle by JobVacated command.\n",
                               step->id().data());
            take = false;
        }
        // A step already on user hold has its order reduced to a plain vacate. It is still
        // requeued, and the event below then reports idle rather than hold.
        if (take && hold_and_vacate && (step->flags() & Step::FLAG_USER_HOLD)) {
            dprintfx(D_ALWAYS, "Step %s already on user hold\n", step->id().data());
            hold_and_vacate = 0;
        }
        step->unlock();
    }
    if (!take) {
        step->rel_ref(__PRETTY_FUNCTION__);
        return;
    }
    send_step_state_ras(step, "system event", hold_and_vacate ? Step::STATE_HOLD : Step::STATE_IDLE,
                        state_ras_details(step, ">:The central manager received notification that the step was vacated "
                                           "based on the previous preempt request and will requeue it."));
    // The order is stored before the hand-over, since the negotiator thread may start do_work as
    // soon as the step is left for it.
    if (hold_and_vacate) {
        step->lock();
        step->runningForWrite().hold_and_vacate = 1;
        step->unlock();
    }
    leaveForNegotiator(step, Step::STATE_IDLE);
}

void JobVacatedCommand::do_work(cmStep* step) {
    JobControlServices* daemon = JobControlServices::current();
    step->lock();
    const bool copy = scaleAcrossCopy(step);
    // The hold is handled ahead of the state check below. A step that became idle between the
    // phases is therefore still put on user hold, even though its vacate is then refused.
    if (step->running().hold_and_vacate) {
        if (completed_or_removed(step->state())) {
            dprintfx(D_ALWAYS, "Step %s is completed or removed\n", step->id().data());
        } else if (!(step->flags() & Step::FLAG_USER_HOLD)) {
            dprintfx(D_CM, "processing hold_and_vacate for step %s.\n", step->id().data());
            // The step leaves the queues before the flag changes and enters them afterwards, so
            // that its filing follows the new hold. The schedd is then sent the changed flags.
            daemon->leaveStateQueues(step);
            step->setFlag(Step::FLAG_USER_HOLD);
            step->preemptionAndHoldForWrite().user_hold_start = time(nullptr);
            daemon->enterStateQueues(step);
            noteQueuesChanged();
            if (step->cm_machine) step->cm_machine->queueSchedd(new JobFlagsCommand(step));
        } else {
            dprintfx(D_ALWAYS, "Step %s already on user hold\n", step->id().data());
        }
    }
    // The state may have changed since the first phase accepted the report, for instance through
    // another report applied earlier. On refusal the queries get the real state back, because the
    // first phase had already shown them idle.
    if (!vacate_accepted(step, copy)) {
        dprintfx(D_ALWAYS,
                 "Step %s found neither pending, starting, running, preempt pending, preempted, nor resume pending by "
                 "JobVacated command.\n",
                 step->id().data());
        if (step->state() != Step::STATE_IDLE && copy)
            dprintfx(D_ALWAYS, "Also, scale-across step %s is not found idle by JobVacated command.\n",
                     step->id().data());
        restoreQueryState(step);
        step->unlock();
        refreshQueryCopy(step);
        return;
    }
    daemon->leaveStateQueues(step);
    step->stepVacated(1);
    back_to_idle(step);
    if (step->stepVars().isDistribute()) note_not_yet_built(distributed_arrival);
    step->unlock();
    refreshQueryCopy(step);
}

// Reads step id, dispatch time and machine name, in that order. Unlike a vacate, an idle step is
// refused here even when it is a scale-across copy.
void JobRejectedCommand::do_command() {
    if (refused) return;
    dprintfx(D_ROUTE, "Got JobRejected command\n");
    if (!readStepId(step_id, "Cannot receive stepid for JobRejected command\n")) return;
    if (!readDispatch(dispatch_time, step_id, "Cannot receive dispatch_time for step %s JobRejected command\n")) return;
    if (!noteResult(stream->route(rejecting_machine))) {
        dprintfx(D_ALWAYS, "Cannot receive rejecting machine name for JobRejected command for step %s\n",
                 peer_text(step_id.data()).data());
        return;
    }
    dprintfx(D_CM | kHoldDeferLines, "Got JobRejected command for %s on machine \"%s\"\n",
             peer_text(step_id.data()).data(), peer_text(rejecting_machine.data()).data());
    dprintfx(D_FUNC_ENTRY, "@@@ RemoteJobRejected stepid %s  machine %s\n", peer_text(step_id.data()).data(),
             peer_text(rejecting_machine.data()).data());
    cmStep* step = findEndedStep(step_id, "JobRejected");
    if (!step) return;
    bool take = fromStepSchedd(step, "JobRejected");
    if (take) {
        step->lockRead();
        take = dispatchMatches(step, dispatch_time);
        if (take && !on_its_machines(step->state())) {
            dprintfx(D_ALWAYS, "Step %s found to be not pending or running by JobRejected command.\n",
                     step->id().data());
            take = false;
        }
        step->unlock();
    }
    if (!take) {
        step->rel_ref(__PRETTY_FUNCTION__);
        return;
    }
    if (!(step->flags() & kAnyHold))
        send_step_state_ras(step, "system event", Step::STATE_IDLE,
                            state_ras_details(step, "Rejected step is moved to idle state by the resource manager."));
    // The name is kept on the step for do_work, which looks the machine up and clears the name
    // after use.
    step->lock();
    step->runningForWrite().pending_reject_mach_name = rejecting_machine;
    step->unlock();
    leaveForNegotiator(step, Step::STATE_IDLE);
}

void JobRejectedCommand::do_work(cmStep* step) {
    JobControlServices* daemon = JobControlServices::current();
    step->lock();
    if (!on_its_machines(step->state())) {
        dprintfx(D_ALWAYS, "Step %s found to be not pending or running by JobRejected command.\n", step->id().data());
        restoreQueryState(step);
        step->unlock();
        refreshQueryCopy(step);
        return;
    }
    daemon->leaveStateQueues(step);
    // Rejections are recorded only while the internal scheduler is in use and a name was left.
    // This comes before back_to_idle, while the step's assigned machines are still needed to
    // identify the one that rejected it.
    if (!scheduling::state()->disable_internal_scheduler && step->running().pending_reject_mach_name.length() > 0)
        record_rejection(step);
    back_to_idle(step);
    // Cleared once used, so the name does not linger into the step's next dispatch.
    step->clearPendingRejectMachName();
    step->unlock();
    refreshQueryCopy(step);
}
