/*
 * Stores on the sender's machine which daemons run there. Both integers are read first, then the
 * sender is tested, then the machine is looked up by name and updated under its write lock. Either
 * value alone is enough to go on.
 */
#include "SendCMDaemonsRunsHereInboundTransaction.h"

#include "MachineRequests.h"
#include "machines/cmMachine.h"
#include "sdo/CvStream.h"
#include "thread/LockTrace.h"
#include "util/PeerText.h"
#include "util/Printer.h"

namespace {
constexpr const char* kLabel = "virtual void SendCMDaemonsRunsHereInboundTransaction::do_command()";

const char* peerName(const Machine* m) { return m ? m->name.data() : "an unknown machine"; }
}  // namespace

bool SendCMDaemonsRunsHereInboundTransaction::readRunsHere(int& value, const char* what) {
    // Read into a local, so a failed read cannot leave a half-read number in the caller's value.
    int read = -1;
    const bool ok = noteResult(stream->route(read)) != 0;
    if (!ok) {
        dprintfx(D_ALWAYS, "Could not receive %s from %s\n", what, peer_text(peerName(machine())).data());
        return false;
    }
    value = read;
    return true;
}

void SendCMDaemonsRunsHereInboundTransaction::do_command() {
    dprintfx(0x20000000000ULL, "@@@ SendDaemonsRunsHere\n");
    int startd_runs_here = -1, schedd_runs_here = -1;
    const bool startd_read = readRunsHere(startd_runs_here, "startd_runs_here");
    // Tried even when the first read failed; the two results are kept apart so that each value is
    // stored on its own merit.
    const bool schedd_read = readRunsHere(schedd_runs_here, "schedd_runs_here");
    if (!startd_read && !schedd_read) return;
    if (!connection_is_daemon()) {
        dprintfx(D_ALWAYS, "SendDaemonsRunsHere from %s refused: the sender is not a daemon of the cluster.\n",
                 peer_text(peerName(machine())).data());
        setStatus(0);
        return;
    }
    // The lookup brings a reference that each path below has to give back.
    Machine* found = machine() ? Machine::find_machine(machine()->name.data()) : nullptr;
    auto* m = dynamic_cast<cmMachine*>(found);
    if (!m) {
        dprintfx(D_ALWAYS, "Cannot find machine %s to set startd/schedd runs here!\n",
                 peer_text(peerName(machine())).data());
        // A machine that was found but is no cmMachine still carries the lookup's reference.
        if (found) found->rel_ref(kLabel);
        return;
    }
    lockMachineWrite(m->machine_lock(), m->name.data(), kLabel, __LINE__);
    if (startd_read) m->set_startd_runs_here(startd_runs_here);
    if (schedd_read) m->set_schedd_runs_here(schedd_runs_here);
    unlockMachine(m->machine_lock(), m->name.data(), kLabel, __LINE__);
    m->rel_ref(kLabel);
}
