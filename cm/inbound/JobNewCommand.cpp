#include "JobNewCommand.h"

#include "machines/cmMachine.h"
#include "thread/Thread.h"
#include "util/PeerText.h"
#include "util/Printer.h"

// The arrival relies on the named locks, not the process-wide control.
void JobNewCommand::set_thread_control() { Thread::loseControl(); }

// The job maps a local cluster of a scale-across multicluster sends back
// come with multicluster scheduling; until then scale-across jobs are
// refused at arrival, so there is nothing to send.
void JobNewCommand::do_command() {
    dprintfx(D_CM, "Got JobNewCmd command from %s\n", machine() ? peer_text(machine()->name.data()).data() : "");
    receive_steps(false);
}
