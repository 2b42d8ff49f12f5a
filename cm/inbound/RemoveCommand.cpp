// The cancel request: decode, requester test, selection, the reply and,
// under the Queues lock, the removal of each step.
#include "RemoveCommand.h"

#include "StepRefile.h"
#include "base/OrderSender.h"
#include "steps/JobControlServices.h"
#include "steps/ScanSteps.h"
#include "machines/cmMachine.h"
#include "steps/cmStep.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "sdo/CvStream.h"
#include "job/CvCancelParms.h"
#include "sdo/Element.h"
#include "util/PeerText.h"
#include "util/Printer.h"

void RemoveCommand::do_command() {
    dprintfx(D_CM, "Got Remove command.\n");
    dprintfx(D_FUNC_ENTRY, "@@@ Remove\n");
    auto* parms = new CvCancelParms(CMD_FROM_USER);
    stream->decode();
    Element* into = parms;
    if (!Element::route_decode(*stream, into) || !take_requester(parms->getName())) {
        dprintfx(D_ALWAYS, "Error found processing Remove command.\n");
        end_without_reply();
        delete parms;
        return;
    }
    finish_request();
    CmdUserList = parms->user_list;
    CmdHostList = parms->host_list;
    CmdStepList = parms->step_list;
    CmdJobList = parms->job_list;
    remove_flag = parms->flag != 0;
    _messages = parms->messages;
    CmdStepFound = 0;
    Vector<cmStep*> steps(0, 5);
    if (!select_steps(&steps)) {
        dprintfx(D_ALWAYS, "Unknown remove command type.\n");
        end_without_reply();
        delete parms;
        return;
    }
    delete parms;
    // Any step found that the requester may not remove refuses the whole
    // request, whichever step was examined last.
    if (!authorized) {
        send_reply(-1);
        release_refs(&steps);
        return;
    }
    send_reply(0);
    if (ScanSteps::externalSchedulerInteractiveCancel(&steps)) {
        notRunForExternalScheduler(steps[0]);
        release_refs(&steps);
        return;
    }
    // Each removal takes the Queues lock, then the step
    // (ScanSteps::terminate_step): the lock is not held around the list.
    check_for_coschedule_steps(&steps);
    process_step_list(&steps);
}

// The external scheduler decides where an interactive step runs; a cancel
// of one it has not started yet tells the step's schedd that the step will
// not run, and only that step is handled.
void RemoveCommand::notRunForExternalScheduler(cmStep* step) {
    dprintfx(D_CM, "Got Remove command from external Scheduler.\n");
    step->setMessages(_messages.length() > 0 ? _messages : ScanSteps::externalSchedulerCancelText());
    string stored;
    step->getMessages(stored);
    dprintfx(D_CM, "API step messages = %s\n", peer_text(stored).data());
    base::orders()->sendNotRun(step);
    dprintfx(D_ALWAYS,
             "Sent JobNotRunCommand to Schedd on %s for immediate step %s that was not scheduled by the external "
             "scheduler.\n",
             step->cm_machine ? step->cm_machine->name.data() : "", step->id().data());
    JobControlServices* queues = JobControlServices::current();
    queues->lockQueues("RemoveCommand::do_command");
    step->lock();
    queues->leaveStateQueues(step);
    if (step->state() != Step::STATE_NOTRUN) step->state(Step::STATE_NOTRUN);
    queues->enterStateQueues(step);
    queues->markQueuesChanged();
    if (CvConfig::this_cluster && CvConfig::this_cluster->get_copy_step_for_query()) step->copyStepForQuery(0);
    step->unlock();
    queues->unlockQueues("RemoveCommand::do_command");
}

int RemoveCommand::check_step(cmStep* step) {
    if (!passes_host_filter(step)) return 0;
    CmdStepFound = 1;
    const int permission = check_permission(CmdUser, step);
    if (permission == 0) {
        authorized = 0;
        dprintfx(D_ALWAYS, "User %s cannot remove step %s\n", CmdUser.data(), step->id().data());
        return 0;
    }
    if (completed_or_removed(step->state())) {
        dprintfx(D_ALWAYS, "Step %s is completed or removed\n", step->id().data());
        return 0;
    }
    if (step->isContainerStep() && !remove_flag && permission != 2) {
        dprintfx(D_ALWAYS, "Step %s is container step which can not be removed by non-administrator\n",
                 step->id().data());
        return 0;
    }
    return 1;
}

void RemoveCommand::process_step(cmStep* step) {
    step->setMessages(_messages);
    terminate_step(step, &CmdUser, "cvcancel");
    dprintfx(D_CM, "Removed step %s, by user %s from machine %s\n", step->id().data(), CmdUser.data(),
             machine() ? machine()->name.data() : "");
}
