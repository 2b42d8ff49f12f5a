/*
 * Reads a step id and a limit type off the stream, looks the step up, decides whether the sender
 * may report on it, answers, and only then acts on the step. Two helpers settle the permission
 * question, while do_command runs the exchange and holds the step's reference from the lookup to
 * its last line. A failed read ends the command before the lookup, with no acknowledgement sent.
 */
#include "StepLimitInboundTransaction.h"

#include <cerrno>
#include <cstring>

#include "outbound/StepLimitOutboundTransaction.h"
#include "machines/cmMachine.h"
#include "steps/StepsState.h"
#include "steps/cmStep.h"
#include "config/CvCluster.h"
#include "process/ConnectionServer.h"
#include "sdo/CvStream.h"
#include "util/PeerText.h"
#include "util/Printer.h"

namespace {
constexpr const char* kLabel = "virtual void StepLimitInboundTransaction::do_command()";

// Matches the user of an established identity against the list by exact, case-sensitive text. With
// no peer, no established identity or no cluster configuration the answer is false.
bool is_administrator(const ConnectionPeer* peer) {
    if (!peer || !peer->origin.identity.established() || !CvConfig::this_cluster) return false;
    const Vector<string>& admins = CvConfig::this_cluster->get_administrator_list();
    for (int i = 0; i < admins.size(); ++i)
        if (strcmp(admins[i].data(), peer->origin.identity.user.data()) == 0) return true;
    return false;
}
}  // namespace

// The machine names are compared first, and the administrator list is consulted only when they do
// not match. A step without a first run machine can thus be reported on by an administrator alone.
bool StepLimitInboundTransaction::senderMayReport(cmStep* step) {
    cmMachine* first = step->runMachine(0);
    if (first && machine() && Machine::nameCompare(first->name.data(), machine()->name.data()) == 0) return true;
    return is_administrator(cv_connection_peer());
}

void StepLimitInboundTransaction::do_command() {
    if (!noteResult(stream->route(step_id))) {
        dprintfx(D_ALWAYS, "StepLimit: Cannot read Step id. errno = %d\n", errno);
        return;
    }
    if (!noteResult(stream->route(limit_type))) {
        dprintfx(D_ALWAYS, "StepLimit: Cannot read limit_type. errno = %d\n", errno);
        return;
    }
    // Every value other than HARD_LIMIT counts as soft, here and where the order's type is chosen
    // below, so the logged text and the order agree.
    msg_limit_type = limit_type == StepLimitOutboundTransaction::HARD_LIMIT ? "Hard Wall Clock" : "Soft Wall Clock";
    dprintfx(D_CM, "StepLimit: received StepLimit transaction of type \"%s\" from startd for step %s.\n",
             msg_limit_type.data(), peer_text(step_id.data()).data());

    StepsState* steps_state = steps::state();
    cmStep* step = steps_state ? steps_state->global_steppath.find_r(&step_id) : nullptr;
    if (!step) dprintfx(D_ALWAYS, "Step %s not found by StepLimit command.\n", peer_text(step_id.data()).data());
    const bool allowed = step && senderMayReport(step);
    if (step && !allowed)
        dprintfx(D_ALWAYS, "StepLimit: report on step %s from %s refused: not the startd of its first run machine.\n",
                 step_id.data(), machine() ? peer_text(machine()->name.data()).data() : "an unknown machine");
    // A failed acknowledgement is only logged: an allowed report still goes on to queue its order.
    if (!send_ack(allowed ? 1 : 0)) dprintfx(D_ALWAYS, "StepLimit: Can't send ack. errno = %d\n", errno);
    if (allowed) {
        dprintfx(D_ALWAYS, "Step %s exceeded the %s limit\n", step_id.data(), msg_limit_type.data());
        const int type = limit_type == StepLimitOutboundTransaction::HARD_LIMIT ? StepLimitOutboundTransaction::HARD_LIMIT
                                                                                 : StepLimitOutboundTransaction::SOFT_LIMIT;
        if (type == StepLimitOutboundTransaction::SOFT_LIMIT) step->soft_wall_clock_limit_expired = true;
        cmMachine* first = step->runMachine(0);
        if (first && first->queueStartd(new StepLimitOutboundTransaction(step_id, type)))
            dprintfx(D_CM, "StepLimit: sent the %s limit order for step %s to the startd on %s.\n",
                     msg_limit_type.data(), step_id.data(), first->name.data());
    }
    if (step) step->rel_ref(kLabel);
}
