// The favour-job request: decode, administrator test, type test, the reply
// and, under the Queues lock, the re-filing of every step whose mark
// changes.
#include "OrderJobCommand.h"

#include "util/Printer.h"
#include "sdo/Element.h"
#include "sdo/CvStream.h"
#include "job/CvFavorjobParms.h"
#include "steps/JobControlServices.h"
#include "StepRefile.h"
#include "outbound/StepOrders.h"
#include "steps/cmStep.h"

namespace {

const RefileTexts kTexts{"Ordering step", "Queues before order step\n", "Queues after order step\n"};

OutboundTransAction* flags_order(cmStep* step) { return new JobFlagsCommand(step); }

}  // namespace

// The tap sits in the destructor, so a refused or undecodable request runs it as well. It is
// skipped when no daemon object is current.
OrderJobCommand::~OrderJobCommand() {
    if (JobControlServices* daemon = JobControlServices::current()) daemon->tapNegotiator();
}

void OrderJobCommand::do_command() {
    dprintfx(D_CM, "Got OrderJob command\n");
    dprintfx(D_FUNC_ENTRY, "@@@ OrderJob\n");
    CvFavorjobParms parms(CMD_FROM_USER);
    stream->decode();
    Element* into = &parms;
    // The order of the two tests matters: the requester's name is read from parms, which holds it
    // only after the decode has succeeded.
    if (!Element::route_decode(*stream, into) || !take_requester(parms.getName())) {
        dprintfx(D_ALWAYS, "Error found processing OrderJob command\n");
        end_without_reply();
        return;
    }
    finish_request();
    if (!is_administrator(CmdUser)) {
        dprintfx(D_ALWAYS, "Corvane administrator must issue ORDER_JOB command\n");
        send_reply(-1);
        return;
    }
    // An unknown type is refused before any step is looked at, so that the
    // command never reports a request that did nothing as sent.
    CmdT = parms.type;
    if (CmdT != CV_ORDER_JOB && CmdT != CV_UNORDER_JOB) {
        dprintfx(D_ALWAYS, "Unknown order step command flag\n");
        send_reply(-1);
        return;
    }
    // The answer goes out before the lists are scanned, so 0 means the request was accepted, not
    // that a step was found or changed.
    send_reply(0);
    CmdStepList = parms.step_list;
    CmdJobList = parms.job_list;
    Vector<cmStep*> steps(0, 5);
    if (CmdJobList.size() > 0) scan_cmdjoblist(&steps);
    if (CmdStepList.size() > 0) scan_cmdsteplist(&steps);
    JobControlServices* daemon = JobControlServices::current();
    daemon->lockQueues("OrderJobCommand::do_command");
    process_step_list(&steps);
    daemon->unlockQueues("OrderJobCommand::do_command");
}

// Answers 1 to keep the step for process_step and 0 to drop it. CmdStepFound is set before the
// tests, so a step that is named but skipped still counts as found.
int OrderJobCommand::check_step(cmStep* step) {
    CmdStepFound = 1;
    if (completed_or_removed(step->state())) {
        dprintfx(D_ALWAYS, "Step %s is completed or removed\n", step->id().data());
        return 0;
    }
    // A step whose mark is already as asked is dropped here, which spares it a re-filing and its
    // schedd an order. For example, CV_ORDER_JOB on a step with FLAG_ORDERED set answers 0.
    const bool ordered = (step->flags() & Step::FLAG_ORDERED) != 0;
    if (CmdT == CV_UNORDER_JOB && !ordered) {
        dprintfx(D_ALWAYS, "Step %s not ordered\n", step->id().data());
        return 0;
    }
    if (CmdT == CV_ORDER_JOB && ordered) {
        dprintfx(D_ALWAYS, "Step %s already ordered\n", step->id().data());
        return 0;
    }
    return 1;
}

// The change is handed to refile_step as a function and not made beforehand, because the mark must
// not change under queues that are sorted by it. The caller holds the Queues lock. do_command has
// refused other types, so the else branch means CV_ORDER_JOB.
void OrderJobCommand::process_step(cmStep* step) {
    refile_step(
        step, kTexts,
        [this](cmStep* s) {
            if (CmdT == CV_UNORDER_JOB) {
                s->clearFlag(Step::FLAG_ORDERED);
                dprintfx(D_CM, "Unordered step %s\n", s->id().data());
            } else {
                s->setFlag(Step::FLAG_ORDERED);
                dprintfx(D_CM, "Ordered step %s\n", s->id().data());
            }
        },
        flags_order);
}
