// The hold and release request: decode, requester and administrator tests,
// the early reply, the selection and, under the Queues lock, each step's
// check and change.
#include "HoldCommand.h"

#include <ctime>

#include "MachineRequests.h"
#include "StepRefile.h"
#include "base/NotYetBuilt.h"
#include "outbound/StepOrders.h"
#include "scheduling/SchedulerRequests.h"
#include "base/SchedulerNotices.h"
#include "steps/JobControlServices.h"
#include "steps/StepRas.h"
#include "machines/cmMachine.h"
#include "steps/cmStep.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "sdo/CvStream.h"
#include "job/CvHoldParms.h"
#include "sdo/Element.h"
#include "util/Printer.h"

namespace {

constexpr unsigned int kOnHold = Step::FLAG_MODIFY_HOLD | Step::FLAG_USER_HOLD | Step::FLAG_SYSTEM_HOLD |
                                 Step::FLAG_MOVE_JOB_HOLD;   // 0x801a
constexpr unsigned int kOnSystemHold = Step::FLAG_MODIFY_HOLD | Step::FLAG_SYSTEM_HOLD | Step::FLAG_MOVE_JOB_HOLD;

NotYetBuilt quazel_starting{"HoldCommand::check_step: the starting test of a Quazel step (no Quazel steps yet)"};
NotYetBuilt scale_across_hold{"HoldCommand::process_step: the release of a scale-across step's resources"};

bool running_like(int state) {
    return state == Step::STATE_PENDING || state == Step::STATE_STARTING || state == Step::STATE_RUNNING ||
           state == Step::STATE_VACATE_PENDING;
}

bool copies_steps_for_query() {
    return CvConfig::this_cluster && CvConfig::this_cluster->get_copy_step_for_query();
}

}  // namespace

HoldCommand::~HoldCommand() {
    if (JobControlServices* daemon = JobControlServices::current()) daemon->tapNegotiator();
}

void HoldCommand::do_command() {
    dprintfx(D_CM, "Got Hold command\n");
    dprintfx(D_FUNC_ENTRY, "@@@ Hold\n");
    auto* parms = new CvHoldParms(CMD_FROM_USER);
    stream->decode();
    Element* into = parms;
    if (!Element::route_decode(*stream, into) || !take_requester(parms->getName())) {
        dprintfx(D_ALWAYS, "Error found processing Hold command\n");
        end_without_reply();
        delete parms;
        return;
    }
    finish_request();
    if (parms->type < CV_HOLD_USER || parms->type > CV_HOLD_REL_MOVE_JOB) {
        dprintfx(D_ALWAYS, "Unknown hold command type\n");
        end_without_reply();
        delete parms;
        return;
    }
    // The exemption from the permission test is the move-job release of a
    // daemon of the cluster; a command's request never carries it.
    cmd_flag = connection_is_daemon() ? parms->cmd_flag : 0;
    if (parms->type == CV_HOLD_SYSTEM && !is_administrator(CmdUser)) {
        dprintfx(D_ALWAYS, "User %s cannot place steps in system hold\n", CmdUser.data());
        send_reply(-1);
        delete parms;
        return;
    }
    CmdT = parms->type;
    _messages = parms->messages;
    CmdUserList = parms->user_list;
    CmdHostList = parms->host_list;
    CmdStepList = parms->step_list;
    CmdJobList = parms->job_list;
    delete parms;
    Vector<cmStep*> steps(0, 5);
    if (!select_steps(&steps)) {
        send_reply(0);
        dprintfx(D_ALWAYS, "Unknown hold command type\n");
        return;
    }
    // A step of another user among those found refuses the whole request:
    // nothing is held or released.
    if (!authorized) {
        send_reply(-1);
        release_refs(&steps);
        return;
    }
    send_reply(0);
    JobControlServices* daemon = JobControlServices::current();
    daemon->lockQueues("HoldCommand::do_command");
    check_for_coschedule_steps(&steps);
    process_step_list(&steps);
    daemon->unlockQueues("HoldCommand::do_command");
}

int HoldCommand::check_step(cmStep* step) {
    if (!passes_host_filter(step)) return 0;
    CmdStepFound = 1;
    const int permission = check_permission(CmdUser, step);
    if (cmd_flag != 2 && permission == 0) {
        // A selection by hosts alone meets other users' steps without
        // naming them: those are only skipped.
        if (CmdUserList.size() > 0 || CmdStepList.size() > 0 || CmdJobList.size() > 0) authorized = 0;
        dprintfx(D_ALWAYS, "User %s cannot hold or release step %s\n", CmdUser.data(), step->id().data());
        return 0;
    }
    step->lockRead();
    int result = 1;
    if (completed_or_removed(step->state())) {
        dprintfx(D_ALWAYS, "Step %s is completed or removed\n", step->id().data());
        result = 0;
    } else if (step->isContainerStep() && permission != 2) {
        dprintfx(D_ALWAYS, "Step %s is container step which can not be held by non-administrator\n",
                 step->id().data());
        result = 0;
    } else if (CmdT == CV_HOLD_RELEASE || CmdT == CV_HOLD_REL_MOVE_JOB) {
        result = check_release(step);
    } else {
        result = check_hold(step);
    }
    step->unlock();
    return result;
}

int HoldCommand::check_release(cmStep* step) {
    int result = 1;
    if ((step->flags() & kOnHold) == 0) {
        dprintfx(D_ALWAYS, "Step %s not on hold\n", step->id().data());
        result = 0;
    }
    if ((step->flags() & Step::FLAG_USER_HOLD) == 0 && !is_administrator(CmdUser)) {
        dprintfx(D_ALWAYS, "User %s cannot release step %s from system hold\n", CmdUser.data(), step->id().data());
        result = 0;
    }
    return result;
}

int HoldCommand::check_hold(cmStep* step) {
    if (step->mode() == Step::QUAZEL && step->stepVars().qzBlock().length() > 0) note_not_yet_built(quazel_starting);
    if (running_like(step->state())) dprintfx(D_ALWAYS, "Step %s will be held when next idle\n", step->id().data());
    if (CmdT == CV_HOLD_SYSTEM && (step->flags() & kOnSystemHold)) {
        dprintfx(D_ALWAYS, "Step %s already on system hold\n", step->id().data());
        return 0;
    }
    if (CmdT == CV_HOLD_USER && (step->flags() & Step::FLAG_USER_HOLD)) {
        dprintfx(D_ALWAYS, "Step %s already on user hold\n", step->id().data());
        return 0;
    }
    return 1;
}

void HoldCommand::process_step(cmStep* step) {
    if (step->stepVars().isDistribute()) {
        process_scale_across_step(step, "cvhold");
        return;
    }
    if (step->stepVars().scaleAcross()) note_not_yet_built(scale_across_hold);
    JobControlServices* daemon = JobControlServices::current();
    // A held start waiting in the job-start collection leaves it; the
    // collection comes before the step.
    const bool in_collection = base::backfillScheduling();
    if (in_collection) scheduling::lockJobStartCollection();
    step->lock();
    if (dprintf_flag_is_set(D_QUEUE_DUMP)) {
        dprintfx(D_QUEUE_DUMP, "Holding step %s\n", step->id().data());
        dprintfx(D_QUEUE_DUMP, "\n");
        dprintfx(D_QUEUE_DUMP, "Queues before hold\n");
        daemon->showQueues(step);
    }
    if (job_life_ras_wanted(step)) {
        cmStep::PreemptionAndHold& p = step->preemptionAndHoldForWrite();
        p.holdLastDriver = "system event";
        p.holdMsgs.insert(_messages);
    }
    daemon->leaveStateQueues(step);
    apply(step);
    // Only a step that waits to start is held now; one on its machines
    // (also one being preempted or resumed) keeps them until it is next
    // idle, so what waits on its preemption still waits.
    if (step->state() == Step::STATE_IDLE)
        daemon->requeueEndedStep(step);
    else
        daemon->enterStateQueues(step);
    daemon->markQueuesChanged();
    if (dprintf_flag_is_set(D_QUEUE_DUMP)) {
        dprintfx(D_QUEUE_DUMP, "\n");
        dprintfx(D_QUEUE_DUMP, "Queues after hold\n");
        daemon->showQueues(step);
        dprintfx(D_QUEUE_DUMP, "\n");
    }
    if (step->cm_machine) step->cm_machine->queueSchedd(new JobFlagsCommand(step));
    step->unlock();
    if (in_collection) scheduling::unlockJobStartCollection();
    if (copies_steps_for_query()) step->copyStepForQuery(0);
}

// The flag and time changes of one request on a step whose write lock is
// held and which is out of its queues.
void HoldCommand::apply(cmStep* step) {
    const long now = time(nullptr);
    switch (CmdT) {
    case CV_HOLD_USER:
        step->setFlag(Step::FLAG_USER_HOLD);
        step->preemptionAndHoldForWrite().user_hold_start = now;
        break;
    case CV_HOLD_SYSTEM:
        step->setFlag(Step::FLAG_SYSTEM_HOLD);
        step->preemptionAndHoldForWrite().system_hold_start = now;
        break;
    case CV_HOLD_RELEASE:
        if (is_administrator(CmdUser) && (step->flags() & kOnSystemHold)) {
            // FLAG_MODIFY_HOLD and FLAG_USER_HOLD stay.
            step->clearFlag(Step::FLAG_SYSTEM_HOLD | Step::FLAG_MOVE_JOB_HOLD);
            if (step->preemptionAndHold().system_hold_start != 0)
                step->preemptionAndHoldForWrite().system_hold_start = 0;
            refile_released(step, false);
        } else {
            step->clearFlag(Step::FLAG_USER_HOLD);
            const long held_since = step->preemptionAndHold().user_hold_start;
            if (held_since > 0) {
                step->userHoldTime(step->userHoldTime() + (now - held_since));
                step->preemptionAndHoldForWrite().user_hold_start = 0;
            }
            refile_released(step, true);
        }
        break;
    case CV_HOLD_REL_MOVE_JOB:
        if (cmd_flag == 2) {
            step->clearFlag(Step::FLAG_MOVE_JOB_HOLD);
            refile_released(step, false);
        }
        break;
    default: break;
    }
}

// A step whose last hold went while it waits is a new candidate of its
// user's and group's class queues.
void HoldCommand::refile_released(cmStep* step, bool user_hold_released) {
    if ((step->flags() & kOnHold) != 0 || step->state() != Step::STATE_IDLE) return;
    if (step->isQueued()) step->dequeue_usergroup();
    else step->dequeue_usergroup_notqueued();
    step->clearFlag(cmStep::MAXQUEUED_FLAGS);
    if (user_hold_released) {
        const int prio = step->calculate_sysprio();
        if (prio != step->sysprio()) {
            step->queueSysprio(prio);
            step->sysprio(prio);
            dprintfx(D_CM, "Changed sysprio of step %s to %d\n", step->id().data(), prio);
        }
    }
    JobControlServices::current()->fileWithUser(step);
}
