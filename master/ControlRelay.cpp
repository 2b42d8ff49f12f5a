// The master's relay of administrative orders to the daemons of its
// machine: for an administrator's control request, for the file-system
// monitor and for a daemon that can no longer save its logs.
#include "util/Printer.h"
#include "thread/Thread.h"
#include "fwork/AllCommands.h"
#include "config/MachineQueue.h"
#include "config/CvCluster.h"
#include "config/CvMachine.h"
#include "config/Machine.h"
#include "job/CtlParms.h"
#include "ConfigServices.h"
#include "Master.h"
#include "RelayCommands.h"

namespace {

// TO_BOTH satisfies this test and the next one, so a drain sent to TO_BOTH queues two separate
// orders.
bool toStartd(int to_whom) { return to_whom == Master::TO_STARTD || to_whom == Master::TO_BOTH; }
bool toSchedd(int to_whom) { return to_whom == Master::TO_SCHEDD || to_whom == Master::TO_BOTH; }

// Only the first entry is looked at, so a list holding one blank name counts as empty just like a
// list of size 0.
bool classListIsEmpty(CtlParms* request) {
    Vector<string>& classes = request->getClassList();
    return classes.size() == 0 || classes[0].length() == 0;
}

}  // namespace

// Under -n the table holds the daemons but none runs: nothing is relayed to
// them.
bool Master::supervises(daemon_index slot) { return !NotFlag && daemon_processes[slot]; }

// Queues one order for the startd or schedd of this machine. make is a factory rather than a
// finished object so that nothing is allocated when the slot is not supervised or the machine has
// no queue. Callers hold daemon_list_lock, since supervises reads the daemon table. Any other slot
// is silently dropped; the central manager goes through queueNegotiator.
template <class Make>
void Master::queueLocal(daemon_index slot, Make make) {
    if (!supervises(slot)) return;
    Machine* own = Machine::get_machine(official_hostname().data());
    if (auto* machine = dynamic_cast<CvMachine*>(own)) {
        if (slot == STARTD)
            machine->queueStartd(make());
        else if (slot == SCHEDD)
            machine->queueSchedd(make());
    }
    // Stands outside the cast's branch because the reference from get_machine is owed back even
    // when the entry is not a CvMachine.
    if (own) own->rel_ref(__PRETTY_FUNCTION__);
}

void Master::sendDrainCommand(int to_whom) {
    if (NotFlag) return;
    // The lock is paired by hand with v(), so a return added between the two would leave it held.
    daemon_list_lock.pr();
    if (toStartd(to_whom)) queueLocal(STARTD, [] { return new RelayOrder(DrainCmd, true); });
    if (toSchedd(to_whom)) queueLocal(SCHEDD, [] { return new RelayOrder(DrainCmd, true); });
    daemon_list_lock.v();
}

void Master::sendResumeCommand(int to_whom) {
    if (NotFlag) return;
    daemon_list_lock.pr();
    if (toStartd(to_whom)) queueLocal(STARTD, [] { return new RelayOrder(ResumeCmd, true); });
    if (toSchedd(to_whom)) queueLocal(SCHEDD, [] { return new RelayOrder(ResumeCmd, true); });
    daemon_list_lock.v();
}

// The central manager does the flushing; it is told also under -n.
void Master::sendFlushCommand() {
    daemon_list_lock.pr();
    // Unlike the dump orders, this one does not ask supervises(CM), so it is queued even where
    // this master has no central manager of its own.
    queueNegotiator(new RelayOrder(FlushCmd, true));
    daemon_list_lock.v();
}

void Master::sendSuspendCommand() {
    daemon_list_lock.pr();
    // NotFlag needs no test here, because queueLocal asks supervises, which refuses under -n.
    queueLocal(STARTD, [] { return new RelayOrder(SuspendCmd, true); });
    daemon_list_lock.v();
}

void Master::sendAcctEventCommand(CtlParms* request) {
    // Holds the request while the order is built. The lambda captures the bare pointer, which is
    // enough because it runs, if at all, before queueLocal returns.
    request->get_ref(__PRETTY_FUNCTION__);
    daemon_list_lock.pr();
    queueLocal(STARTD, [request] { return new ControlParmsOrder(AcctEventCmd, request); });
    daemon_list_lock.v();
    request->rel_ref(__PRETTY_FUNCTION__);
}

void Master::sendDrainClassCommand(int to_whom, CtlParms* request) {
    // Tested before the reference and the lock are taken, so this return has nothing to undo.
    if (classListIsEmpty(request)) {
        dprintfx(D_ALWAYS, "Class list for DrainClassCommand is empty, not sending DrainClassCommand to CM\n");
        return;
    }
    request->get_ref(__PRETTY_FUNCTION__);
    daemon_list_lock.pr();
    // Anything but TO_STARTD is only logged, TO_BOTH included.
    if (to_whom != TO_STARTD)
        dprintfx(D_CM, "Unknown destination for the DRAINCLASS command \n");
    else
        queueLocal(STARTD, [request] { return new ControlParmsOrder(DrainClassCmd, request); });
    daemon_list_lock.v();
    request->rel_ref(__PRETTY_FUNCTION__);
}

void Master::sendResumeClassCommand(int to_whom, CtlParms* request) {
    if (classListIsEmpty(request)) {
        dprintfx(D_ALWAYS, "Class list for ResumeClassCommand is empty, not sending ResumeClassCommand to StartD\n");
        return;
    }
    request->get_ref(__PRETTY_FUNCTION__);
    daemon_list_lock.pr();
    if (to_whom != TO_STARTD)
        dprintfx(D_CM, "Unknown destination for the RESUMECLASS command \n");
    else
        queueLocal(STARTD, [request] { return new ControlParmsOrder(ResumeClassCmd, request); });
    daemon_list_lock.v();
    request->rel_ref(__PRETTY_FUNCTION__);
}

// This build keeps no log buffer and no lock trace of its own: the master
// says so and still relays the dump to its daemons. The region and resource
// managers have no queue in this build.
void Master::sendDumplogsCommand() {
    if (NotFlag) return;
    dprintfx(D_ALWAYS, "%s: The logging buffer is disabled.\n", __PRETTY_FUNCTION__);
    daemon_list_lock.pr();
    // The central manager is asked for separately because queueLocal knows only the startd and
    // schedd queues.
    if (supervises(CM)) queueNegotiator(new RelayOrder(DumplogsCmd, false));
    queueLocal(SCHEDD, [] { return new RelayOrder(DumplogsCmd, false); });
    queueLocal(STARTD, [] { return new RelayOrder(DumplogsCmd, false); });
    daemon_list_lock.v();
}

void Master::sendDumplocksCommand() {
    if (NotFlag) return;
    dprintfx(D_ALWAYS, "%s: The locking dump is disabled.\n", __PRETTY_FUNCTION__);
    daemon_list_lock.pr();
    if (supervises(CM)) queueNegotiator(new RelayOrder(DumplocksCmd, false));
    queueLocal(SCHEDD, [] { return new RelayOrder(DumplocksCmd, false); });
    queueLocal(STARTD, [] { return new RelayOrder(DumplocksCmd, false); });
    daemon_list_lock.v();
}

void Master::enableAccounting(int on) {
    daemon_list_lock.pr();
    queueLocal(SCHEDD, [on] { return new BinaryControlCommand(ControlAccountingCmd, on); });
    daemon_list_lock.v();
}

void Master::enableReservationAccounting(int on) {
    daemon_list_lock.pr();
    queueLocal(SCHEDD, [on] { return new BinaryControlCommand(ControlReservationAccountingCmd, on); });
    daemon_list_lock.v();
}

void Master::enableSavelogs(int on) {
    daemon_list_lock.pr();
    queueLocal(STARTD, [on] { return new BinaryControlCommand(ControlSavelogCmd, on); });
    queueLocal(SCHEDD, [on] { return new BinaryControlCommand(ControlSavelogCmd, on); });
    if (supervises(CM)) queueNegotiator(new BinaryControlCommand(ControlSavelogCmd, on));
    daemon_list_lock.v();
    // The master's own setting changes after the relay and outside the lock. It changes under -n
    // too, where the daemons are told nothing.
    if (CvCluster* c = CvConfig::this_cluster) {
        dprintfx(D_ALWAYS, on ? "Request received to resume save logs\n" : "Request received to disable save logs\n");
        c->set_save_logs(on);
    }
}

// Returns whether the master was printing before the call, and 1 when there is no default printer.
// With printing on, enableLogs(0) returns 1 and stops it; a second enableLogs(0) returns 0 and
// changes nothing.
int Master::enableLogs(int on) {
    daemon_list_lock.pr();
    queueLocal(STARTD, [on] { return new BinaryControlCommand(ControlLogCmd, on); });
    queueLocal(SCHEDD, [on] { return new BinaryControlCommand(ControlLogCmd, on); });
    if (supervises(CM)) queueNegotiator(new BinaryControlCommand(ControlLogCmd, on));
    daemon_list_lock.v();
    Printer* printer = Printer::defPrinter();
    if (!printer) return 1;
    // Keeps reading the old state and switching it one step, so two concurrent calls cannot both
    // act on the same old state.
    std::lock_guard<std::mutex> g(logs_mtx_);
    const bool was_printing = printer->printing();
    // The closing message is written before printing stops and the resuming one after it starts;
    // in the other order neither would reach the log.
    if (was_printing && !on) {
        dprintfx(D_ALWAYS, "Logs being turned off\n\n--------------------\n\n");
        printer->enablePrint(0);
    } else if (!was_printing && on) {
        printer->enablePrint(on);
        dprintfx(D_ALWAYS, "++++++++++++++++++++\n\nResuming logs\n");
    }
    return was_printing ? 1 : 0;
}

void Master::savelogFailure() {
    // The exchange reads and clears the flag in one step. If two daemons report at once while it
    // is 1, one call gets 1 and sends the mail, and the other gets 0 and returns.
    if (showMessageSaveDir.exchange(0) != 1) return;
    dprintfx(D_ALWAYS, "%s: There is an error attempting to write to the SAVELOG directory\n", __PRETTY_FUNCTION__);
    dprintfx(D_ALWAYS, "%s: Saving log files is disabled\n", __PRETTY_FUNCTION__);
    string text;
    text.sprintf(
        "%s: 2512-434 There is an error attempting to write to the SAVELOG directory. Saving log files is "
        "disabled.\n",
        myName());
    mail_to_admin_in_background("Corvane Problem", text.data());
}

void Master::recycleByRequest() {
    // restart_master runs on its own thread, so the command handler returns without waiting for
    // it. A failed start is only logged, as the requester already has its answer.
    if (Thread::start(Thread::default_attrs, recycleThread, this, 1, "master recycle") < 0)
        dprintfx(D_ALWAYS, "Cannot start new recycle thread.\n");
}

void Master::recycleThread(void* self) { static_cast<Master*>(self)->restart_master(); }

void Master::reconfigByRequest() {
    if (Thread::start(Thread::default_attrs, reconfigThread, this, 1, "master reconfiguration") < 0)
        dprintfx(D_ALWAYS, "Cannot start new reconfiguration thread.\n");
}

// Each supervised daemon learns the reset once: the central manager, the
// startd, the schedd. The resource and region managers have no queue in
// this build.
void Master::reset_protocol(const string& machine, int version) {
    daemon_list_lock.pr();
    // Each daemon gets a command object of its own, because each object counts its own retries.
    // The lambdas below may capture by reference, since queueLocal calls them before it returns.
    if (supervises(CM)) queueNegotiator(new OutProtocolResetCommand(machine, version));
    queueLocal(STARTD, [&] { return new OutProtocolResetCommand(machine, version); });
    queueLocal(SCHEDD, [&] { return new OutProtocolResetCommand(machine, version); });
    daemon_list_lock.v();
}
