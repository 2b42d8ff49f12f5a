// The move request: decode, administrator test, the job's steps, the
// checks and marking under the Queues lock, the reply and the move order.
#include "MoveJobInboundTransaction.h"

#include "util/Catalog.h"
#include "util/Printer.h"
#include "sdo/Element.h"
#include "sdo/CvStream.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "job/CvMoveJobParms.h"
#include "steps/JobControlServices.h"
#include "machines/cmMachine.h"
#include "outbound/StepOrders.h"
#include "steps/cmStep.h"

namespace {

constexpr const char* kCommand = "cvmovejob";
constexpr int kNotMovable = -1;
constexpr int kNoSuchJob = -2;
constexpr int kNotMovableNow = -32;

bool movable_state(int state) {
    return state == Step::STATE_IDLE || state == Step::STATE_HOLD || state == Step::STATE_NOTQUEUED;
}

// A scale-across step moves only from a local cluster it was not
// distributed to; such steps are refused at their arrival today, so the
// test never meets one.
bool scale_across_on_main(cmStep* step) {
    if (!step->scaleAcross()) return false;
    CvCluster* cluster = CvConfig::this_cluster;
    return (cluster && cluster->isScaleAcrossMain()) || step->stepVars().isDistribute();
}

}  // namespace

MoveJobInboundTransaction::~MoveJobInboundTransaction() {
    release_refs(&step_list);
    step_list.clear();
    if (JobControlServices* daemon = JobControlServices::current()) daemon->tapNegotiator();
}

int MoveJobInboundTransaction::send_move_reply(int result, const string& text) {
    finish_request();
    stream->encode();
    Element* code = Element::allocate_int(result);
    Element* said = Element::allocate_string(text);
    const int sent = stream->route(*code) && stream->route(*said) && stream->endofrecord(TRUE);
    discard_new_element(code);
    discard_new_element(said);
    setStatus(sent ? 1 : 0);
    return sent;
}

void MoveJobInboundTransaction::do_command() {
    dprintfx(D_ALWAYS, "Got MoveJob command\n");
    dprintfx(D_FUNC_ENTRY, "@@@ MoveJob\n");
    auto* parms = new CvMoveJobParms(CMD_FROM_USER);
    stream->decode();
    Element* into = parms;
    if (!Element::route_decode(*stream, into) || !take_requester(parms->getName())) {
        dprintfx(D_ALWAYS, "Error found processing MoveJob command\n");
        end_without_reply();
        delete parms;
        return;
    }
    finish_request();
    CmdJobList.insert(parms->job_id);
    string text;
    if (!is_administrator(CmdUser)) {
        dprintfx(D_ALWAYS, "Corvane administrator must issue MoveJob command\n");
        cv_catmsg(text, 1, 19, "%1$s: 2512-025 Only the Corvane administrator is permitted to issue this command.\n",
                  kCommand);
        send_move_reply(kNotMovable, text);
        delete parms;
        return;
    }
    scan_cmdjoblist(&step_list);
    if (step_list.size() == 0) {
        dprintfx(D_ALWAYS, "Job %s does not exist.\n", parms->job_id.data());
        text.sprintf("%s: Job %s does not exist.\n", kCommand, parms->job_id.data());
        send_move_reply(kNoSuchJob, text);
        delete parms;
        return;
    }
    dprintfx(D_ALWAYS, "User %s requested to move job %s to cluster %s\n", CmdUser.data(), parms->job_id.data(),
             parms->cluster_name.data());
    JobControlServices* daemon = JobControlServices::current();
    daemon->lockQueues("MoveCommand::do_command");
    const int result = process_step_list(&step_list, parms, text);
    daemon->unlockQueues("MoveCommand::do_command");
    // The checks come before the reply, so a refused move is never answered
    // as taken.
    send_move_reply(result, text);
    if (result != 0) {
        delete parms;
        return;
    }
    std::vector<cmStep*> steps;
    for (int i = 0; i < step_list.size(); ++i) steps.push_back(step_list[i]);
    cmMachine* schedd = steps.front()->cm_machine;
    if (schedd) {
        auto* order = new MoveJobOutboundTransaction(parms, schedd, steps);
        schedd->queueSchedd(order);
    } else {
        delete parms;
    }
    if (daemon->queuesChanged()) dprintfx(D_ALWAYS, "Tapping the negotiator thread.\n");
}

int MoveJobInboundTransaction::check_step(cmStep*) {
    CmdStepFound = 1;
    return 1;
}

int MoveJobInboundTransaction::check_movable(cmStep* step, const string& job_id, string& refusal) {
    if (step->interactive()) {
        cv_catmsg(refusal, 57, 4, "%s: 2512-385 Cannot move job %s because interactive jobs cannot be moved.\n",
                  kCommand, job_id.data());
        return kNotMovable;
    }
    if (!movable_state(step->state())) {
        cv_catmsg(refusal, 57, 2,
                  "%s: 2512-383 Cannot move job %s because step %s is not in an idle state, current state is %s.\n",
                  kCommand, job_id.data(), step->id().data(), Step::stateName(step->state()));
        return kNotMovableNow;
    }
    if (step->flags() & Step::FLAG_MOVE_JOB_HOLD) {
        cv_catmsg(refusal, 57, 7,
                  "%s: 2512-388 Cannot move job %s because the job is already in the process of being moved.\n",
                  kCommand, job_id.data());
        return kNotMovableNow;
    }
    if (scale_across_on_main(step)) {
        cv_catmsg(refusal, 57, 8,
                  "%s: 2512-390 Cannot move job %s because it is a scale_across job on the main cluster.\n", kCommand,
                  job_id.data());
        return kNotMovable;
    }
    if (step->isContainerStep()) {
        cv_catmsg(refusal, 57, 9, "%s: 2512-391 Cannot move job %s because step %s is a flexible job step\n", kCommand,
                  job_id.data(), step->id().data());
        return kNotMovable;
    }
    return 0;
}

int MoveJobInboundTransaction::process_step_list(Vector<cmStep*>* steps, CvMoveJobParms* parms, string& refusal) {
    for (int i = 0; i < steps->size(); ++i) {
        cmStep* step = (*steps)[i];
        step->lockRead();
        const int result = check_movable(step, parms->job_id, refusal);
        step->unlock();
        if (result != 0) {
            dprintfx(D_ALWAYS, "%s", refusal.data());
            return result;
        }
    }
    JobControlServices* daemon = JobControlServices::current();
    for (int i = 0; i < steps->size(); ++i) {
        cmStep* step = (*steps)[i];
        step->lock();
        daemon->leaveStateQueues(step);
        step->setFlag(Step::FLAG_MOVE_JOB_HOLD);
        daemon->enterStateQueues(step);
        step->unlock();
        if (CvConfig::this_cluster && CvConfig::this_cluster->get_copy_step_for_query()) step->copyStepForQuery(0);
    }
    daemon->markQueuesChanged();
    return 0;
}
