/*
 * Marks the sending schedd's machine as connected, clears its state and starts its reset, with the
 * Queues lock and the machine's write lock held together. A refused connection, the remote form of
 * the command and a fenced schedd each leave before a lock is taken, so they change nothing on the
 * machine.
 */
#include "ScheddResetCommand.h"

#include "machines/cmMachine.h"
#include "scheduling/SchedulingServices.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"

void ScheddResetCommand::do_command() {
    if (refused) return;
    cmMachine* m = peerMachine();
    const bool remote = command() == RemoteScheddResetCmd;
    const char* name = remote ? "RemoteSendAllJobsCmd" : "ScheddReset";
    dprintfx(D_CM, "Got %s command from %s\n", name, m->name.data());
    dprintfx(D_FUNC_ENTRY, "@@@ %s machine %s\n", name, m->name.data());
    if (remote) {
        dprintfx(D_ALWAYS, "%s from %s is refused: this cluster belongs to no multicluster.\n", name, m->name.data());
        setStatus(0);
        return;
    }
    if (m->schedd_fenced) {
        dprintfx(D_ALWAYS, "ScheddReset command for \"%s\" discarded. Schedd has been fenced.\n", m->name.data());
        return;
    }
    SchedulingServices* daemon = SchedulingServices::current();
    // Queues before machine, the order ScheddShutdownCommand also takes; turning it round in one
    // of them could deadlock the two.
    daemon->lockQueues("ScheddResetCommand::do_command");
    lockMachineWrite(m->machine_lock(), m->name.data(), __PRETTY_FUNCTION__, __LINE__);
    m->schedd_state = 0;
    m->set_connected(1);
    m->schedd_reset(command());
    daemon->unlockQueues("ScheddResetCommand::do_command");
    unlockMachine(m->machine_lock(), m->name.data(), __PRETTY_FUNCTION__, __LINE__);
}
