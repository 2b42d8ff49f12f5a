/*
 * Takes in the steps of a recurring job's next occurrence: it logs the sending machine, or an
 * empty name without one, and leaves the receiving to receive_steps.
 */
#include "RecurringJobArrivedCommand.h"

#include "machines/cmMachine.h"
#include "thread/Thread.h"
#include "util/PeerText.h"
#include "util/Printer.h"

void RecurringJobArrivedCommand::set_thread_control() { Thread::loseControl(); }

void RecurringJobArrivedCommand::do_command() {
    const string peer = machine() ? peer_text(machine()->name.data()) : string("");
    dprintfx(D_FUNC_ENTRY, "@@@ RecurringJobArrived machine %s\n", peer.data());
    dprintfx(D_CM, "Got RecurringJobArrivedInboundTransaction command from %s\n", peer.data());
    receive_steps(true);
}
