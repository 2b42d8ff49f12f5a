// The priority request: decode, selection, the reply and, under the Queues
// lock, the re-filing of every step whose priority changes.
#include "PrioCommand.h"

#include "util/Printer.h"
#include "sdo/Element.h"
#include "sdo/CvStream.h"
#include "job/CvPrioParms.h"
#include "steps/JobControlServices.h"
#include "StepRefile.h"
#include "outbound/StepOrders.h"
#include "steps/cmStep.h"

namespace {

constexpr int kLowestPrio = 0;
constexpr int kHighestPrio = 100;

const RefileTexts kTexts{"Changing prioity of step", "Queues before changing priority\n",
                         "Queues after changing priority\n"};

OutboundTransAction* priority_order(cmStep* step) { return new JobPrioCommand(step); }

}  // namespace

// Also runs when the request was refused or could not be decoded.
PrioCommand::~PrioCommand() {
    if (JobControlServices* daemon = JobControlServices::current()) daemon->tapNegotiator();
}

void PrioCommand::do_command() {
    dprintfx(D_CM, "Got Prio command\n");
    dprintfx(D_FUNC_ENTRY, "@@@ Prio\n");
    CvPrioParms parms(CMD_FROM_USER);
    stream->decode();
    Element* into = &parms;
    if (!Element::route_decode(*stream, into) || !take_requester(parms.getName())) {
        dprintfx(D_ALWAYS, "Error found processing Prio command\n");
        end_without_reply();
        return;
    }
    finish_request();
    CmdT = parms.type;
    // An unknown type ends here without a reply, before any step is looked up.
    if (CmdT != CV_PRIO_ABS && CmdT != CV_PRIO_ADJ) {
        dprintfx(D_ALWAYS, "Unknown priority command type\n");
        end_without_reply();
        return;
    }
    CmdStepList = parms.step_list;
    CmdJobList = parms.job_list;
    CmdValue = parms.value;
    CmdStepFound = 0;
    Vector<cmStep*> steps(0, 5);
    // Both scans must be done before the reply, because the reply is worked out from CmdStepFound
    // and authorized, which check_step sets as the scans meet the steps.
    if (CmdJobList.size() > 0) scan_cmdjoblist(&steps);
    if (CmdStepList.size() > 0) scan_cmdsteplist(&steps);
    // Any step found that the requester may not change answers -1, whichever
    // step was examined last; his own steps change all the same.
    send_reply(CmdStepFound && authorized ? 0 : -1);
    JobControlServices* daemon = JobControlServices::current();
    daemon->lockQueues("PrioCommand::do_command");
    process_step_list(&steps);
    daemon->unlockQueues("PrioCommand::do_command");
}

// Permission is tested before the state, so another user's completed step still turns the reply
// into -1. The requester's own completed step counts as found and is skipped, which leaves the
// reply at 0.
int PrioCommand::check_step(cmStep* step) {
    CmdStepFound = 1;
    if (check_permission(CmdUser, step) == 0) {
        authorized = 0;
        dprintfx(D_ALWAYS, "User %s cannot change priority of step %s\n", CmdUser.data(), step->id().data());
        return 0;
    }
    if (completed_or_removed(step->state())) {
        dprintfx(D_ALWAYS, "Step %s is completed or removed\n", step->id().data());
        return 0;
    }
    return 1;
}

int PrioCommand::calc_new_prio(int current) const {
    // The sum is formed as a long and then brought into range. An adjustment of +20 on 90 gives
    // 110, cut to 100; one of -30 on 10 gives -20, raised to 0. An absolute value ignores the
    // current priority but keeps to the same limits.
    const long wanted = CmdT == CV_PRIO_ADJ ? static_cast<long>(current) + CmdValue : CmdValue;
    if (wanted < kLowestPrio) return kLowestPrio;
    if (wanted > kHighestPrio) return kHighestPrio;
    return static_cast<int>(wanted);
}

void PrioCommand::process_step(cmStep* step) {
    // Filled in by the function passed to refile_step, which works the value out from the priority
    // the step has at that moment. The log line below therefore has to follow the call.
    int changed_to = 0;
    refile_step(
        step, kTexts,
        [&](cmStep* s) {
            changed_to = calc_new_prio(s->prio());
            s->prio(changed_to);
        },
        priority_order);
    dprintfx(D_CM, "Changed priority of step %s to %d\n", step->id().data(), changed_to);
}
