#include "InboundColTransAction.h"

#include "machines/cmMachine.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"

cmMachine* InboundColTransAction::peerMachine() const { return dynamic_cast<cmMachine*>(machine()); }

// A reset forwarded by the main cluster of a multicluster comes with
// multicluster scheduling; it has no main cluster to mark up here.
void InboundColTransAction::log_trans_start() {
    TransAction::log_trans_start();
    cmMachine* m = peerMachine();
    if (!m) {
        dprintfx(D_ALWAYS, "%s: %s from a peer that is no machine of the cluster is not served.\n",
                 "virtual void InboundColTransAction::log_trans_start()", transaction_name(command()));
        refused = true;
        setStatus(0);
        return;
    }
    if (command() == RemoteScheddResetCmd) return;
    lockMachineWrite(m->machine_lock(), m->name.data(), __PRETTY_FUNCTION__, __LINE__);
    m->setFlag(cmMachine::COLLECTOR_CONTACT, true);
    unlockMachine(m->machine_lock(), m->name.data(), __PRETTY_FUNCTION__, __LINE__);
}
