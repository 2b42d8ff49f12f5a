/*
 * Stamps the machine of an ending schedd, marks it disconnected and takes the schedd down, under
 * the Queues lock and then the machine's write lock.
 */
#include "ScheddShutdownCommand.h"

#include "machines/cmMachine.h"
#include "scheduling/SchedulingServices.h"
#include "thread/Clock.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"

void ScheddShutdownCommand::do_command() {
    if (refused) return;
    cmMachine* m = peerMachine();
    dprintfx(D_FUNC_ENTRY | D_ALWAYS, "@@@ ScheddShutdown machine %s\n", m->name.data());
    SchedulingServices* daemon = SchedulingServices::current();
    daemon->lockQueues("ScheddShutdownCommand::do_command");
    lockMachineWrite(m->machine_lock(), m->name.data(), __PRETTY_FUNCTION__, __LINE__);
    m->time_stamp = static_cast<int>(Clock::current()->now().tv_sec);
    m->set_connected(0);
    // A schedd not flagged up skips schedd_down, so a shutdown from it changes just the stamp and
    // the connection.
    if (m->flagIsSet(cmMachine::SCHEDD_UP)) m->schedd_down();
    daemon->unlockQueues("ScheddShutdownCommand::do_command");
    unlockMachine(m->machine_lock(), m->name.data(), __PRETTY_FUNCTION__, __LINE__);
}
