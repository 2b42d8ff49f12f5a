// The administrative machine requests: drain, resume and flush a startd,
// drain or resume classes, daemon information, clean machines and the
// Quazel drained list.

#include "MachineRequests.h"

#include <sys/socket.h>

#include <cstring>
#include <vector>

#include "MachineDownReports.h"
#include "base/NotYetBuilt.h"
#include "base/SchedulerNotices.h"
#include "booking/PreemptResourcesTracker.h"
#include "scheduling/SchedulerRequests.h"
#include "machines/MachineServices.h"
#include "machines/cmMachine.h"
#include "steps/JobControlServices.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "config/RunPolicy.h"
#include "fwork/Acknowledgement.h"
#include "process/ConnectionServer.h"
#include "sdo/CvStream.h"
#include "job/QueryParms.h"
#include "sdo/Element.h"
#include "thread/Clock.h"
#include "thread/LockTrace.h"
#include "util/PeerText.h"
#include "util/Printer.h"

namespace {

// The daemon-information flag of a query.
constexpr int kQueryPerf = 0x80;

NotYetBuilt qz_clear{"cmQzManager::clearQzDrainedList"};

const char* peer_name(const Machine* m) { return m ? m->name.data() : "an unknown machine"; }

// A machine's stamp is read on the clock the machine monitor measures its
// age by.
int clock_seconds() { return static_cast<int>(Clock::current()->now().tv_sec); }

// One element that converts to a list of names; false when none came.
bool read_name_list(CvStream& s, Vector<string>& names) {
    // The names are copied out before the decoded element is discarded, and the conversion's
    // result is kept across the discard, so a caller gets false both for a failed read and for an
    // element that is no list.
    Element* e = nullptr;
    if (!Element::route_decode(s, e)) return false;
    const bool ok = e->to_vector(names) != 0;
    discard_new_element(e);
    return ok;
}

}  // namespace

// The user compared is the one held in the connection's identity, not a name sent in the request.
// Without a peer, an established identity or a cluster configuration the answer is false. Names
// must match exactly, case included.
bool connection_is_administrator() {
    const ConnectionPeer* peer = cv_connection_peer();
    if (!peer || !peer->origin.identity.established() || !CvConfig::this_cluster) return false;
    const Vector<string>& admins = CvConfig::this_cluster->get_administrator_list();
    for (int i = 0; i < admins.size(); ++i)
        if (strcmp(admins[i].data(), peer->origin.identity.user.data()) == 0) return true;
    return false;
}

bool connection_is_daemon() { return cv_connection_is_daemon(); }

// ---- the base ----

cmMachine* MachineRequest::peerMachine() const { return dynamic_cast<cmMachine*>(machine()); }

// True also guarantees that peerMachine() is not null, which is why the commands below use the
// pointer without testing it. An administrator connecting from a host that is no cmMachine is
// therefore refused here too.
bool MachineRequest::senderMayAct(const char* request) {
    if (peerMachine() && (connection_is_daemon() || connection_is_administrator())) return true;
    dprintfx(D_ALWAYS, "%s from %s refused: only a daemon of that machine or an administrator may ask.\n", request,
             peer_text(peer_name(machine())).data());
    return false;
}

// The machine forms of the lock trace write the "Requesting", "Acquired"
// and "Released lock for machine" lines.
void MachineRequest::lockPeer(cmMachine* m, const char* caller) {
    // The caller's name is passed through so the trace shows which command holds the lock; the
    // line number is the one in this helper and is the same for all of them.
    lockMachineWrite(m->machine_lock(), m->name.data(), caller, __LINE__);
}

void MachineRequest::unlockPeer(cmMachine* m, const char* caller) {
    unlockMachine(m->machine_lock(), m->name.data(), caller, __LINE__);
}

// ---- drain, resume, flush ----

void DrainInboundTransaction::do_command() {
    dprintfx(D_FUNC_ENTRY, "@@@ DrainStartd\n");
    if (!senderMayAct("Drain")) return;
    cmMachine* m = peerMachine();
    lockPeer(m, __PRETTY_FUNCTION__);
    // A machine on which no startd is to run keeps its state and stamp. Otherwise the state and
    // stamp change together under the machine's write lock, and update_serverpath() follows once
    // both are set.
    if (m->get_startd_runs_here()) {
        m->time_stamp = clock_seconds();
        m->set_startd_state(string("Drain"));
        m->update_serverpath();
    }
    unlockPeer(m, __PRETTY_FUNCTION__);
}

void ResumeInboundTransaction::do_command() {
    dprintfx(D_FUNC_ENTRY, "@@@ ResumeStartd\n");
    if (!senderMayAct("Resume")) return;
    cmMachine* m = peerMachine();
    lockPeer(m, __PRETTY_FUNCTION__);
    const string& state = m->get_startd_state();
    // The old state decides the relay, so it is examined before set_startd_state() replaces it
    // further down. A startd in any other state, such as Drain, gets no command and is resumed by
    // the change of state here alone.
    if (strcmp(state.data(), "Suspend") == 0 || strcmp(state.data(), "Flush") == 0) m->queueStartd(new ResumeCommand);
    m->time_stamp = clock_seconds();
    const char* next = "Idle";
    // The state after a resume is worked out from the load, not restored from before. With no
    // running step it is Idle; otherwise the class counts decide between Running and Busy.
    if (m->get_startd_running() >= 1) {
        const RunPolicy* policy = m->getRunPolicy();
        int in_use = 0;
        if (policy)
            for (const RunPolicy::RunClass& c : policy->classes) in_use += c.in_use;
        // A negative limit means no limit, and without a policy the machine is never full. With a
        // limit of 4, classes using 3 and 1 add up to 4 and give Busy, while 2 and 1 give Running.
        const bool full = policy && policy->max_tasks_per_machine >= 0 && in_use >= policy->max_tasks_per_machine;
        next = full ? "Busy" : "Running";
    }
    m->set_startd_state(string(next));
    m->update_serverpath();
    unlockPeer(m, __PRETTY_FUNCTION__);
}

void FlushInboundTransaction::do_command() {
    dprintfx(D_FUNC_ENTRY, "@@@ Flush Startd\n");
    if (!senderMayAct("Flush")) return;
    cmMachine* m = peerMachine();
    lockPeer(m, __PRETTY_FUNCTION__);
    if (m->get_startd_runs_here()) {
        m->time_stamp = clock_seconds();
        m->set_startd_state(string("Flush"));
        m->update_serverpath();
    }
    // Queued whether or not the state was changed above, and still under the machine's lock.
    // Draining differs in that it relays nothing to the startd.
    m->queueStartd(new FlushCommand);
    unlockPeer(m, __PRETTY_FUNCTION__);
}

// ---- classes ----

void DrainClassInboundTransaction::apply(bool drain, const char* what) {
    // Drain and resume share this path and differ only in the log texts and in whether the mark is
    // set or cleared. The list is read and checked before the sender is, so an unreadable or empty
    // request is logged as such whoever sent it.
    dprintfx(D_FUNC_ENTRY, drain ? "@@@ DrainClass\n" : "@@@ ResumeClass\n");
    Vector<string> classes(0, 5);
    if (!noteResult(read_name_list(*stream, classes))) {
        dprintfx(D_ALWAYS, "CM: Cannot receive %s parameters, command not executed.\n", what);
        return;
    }
    if (!drain) dprintfx(D_ALWAYS, "Got RESUME_CLASS command.\n");
    // Must stay ahead of the look at classes[0] below, which needs at least one name.
    if (classes.size() == 0) {
        dprintfx(D_ALWAYS, "CM: No %s class list specified, command not executed.\n", what);
        return;
    }
    if (drain) dprintfx(D_ALWAYS, "Got DRAIN_CLASS command.\n");
    if (!senderMayAct(drain ? "DrainClass" : "ResumeClass")) return;
    cmMachine* m = peerMachine();
    lockPeer(m, __PRETTY_FUNCTION__);
    if (RunPolicy* policy = m->getRunPolicy()) {
        // The word counts only as the first name: "allclasses, small" covers every class, whereas
        // "small, allclasses" covers small and a class literally called allclasses, if there is
        // one.
        const bool all = strcmp(classes[0].data(), "allclasses") == 0;
        for (RunPolicy::RunClass& c : policy->classes) {
            bool listed = all;
            for (int i = 0; !listed && i < classes.size(); ++i) listed = strcmp(classes[i].data(), c.name.data()) == 0;
            // Names are matched exactly, and the loop runs over the machine's classes, so a
            // requested name the machine does not have is passed over without a message.
            if (!listed) continue;
            // Only the drain bit is touched; the other flags of the class stay as they are.
            // Draining a class twice is therefore the same as draining it once.
            c.flags = drain ? (c.flags | RunclassDrain) : (c.flags & ~RunclassDrain);
        }
        // Marked even when no listed class was found, since the loop does not record whether a
        // flag really changed.
        m->markRunPolicyChanged();
    }
    // Follows the flag changes, so that the initiators and then the scheduler work from the new
    // marks. These steps also run for a machine without a policy, and all of them while the
    // machine is still locked.
    m->set_initiators();
    if (SchedulerNotices* scheduler = base::scheduler()) scheduler->inform_changes(m);
    m->update_serverpath();
    unlockPeer(m, __PRETTY_FUNCTION__);
}

void DrainClassInboundTransaction::do_command() { apply(true, "drain"); }

void ResumeClassInboundTransaction::do_command() { apply(false, "resume"); }

// ---- daemon information ----

static void print_daemon_info_dumps();

void DaemonInfoInboundTransaction::do_command() {
    dprintfx(D_FUNC_ENTRY, "@@@ DaemonInfo\n");
    Element* parms = nullptr;
    if (!noteResult(Element::route_decode(*stream, parms))) {
        dprintfx(D_ALWAYS, "DAEMON_INFO: Cannot receive command parameters.\n");
        return;
    }
    // The flags come either inside a QueryParms or as a plain integer element. Starting from 0
    // means that a conversion which stores nothing ends in the unknown data type branch below.
    int flags = 0;
    if (auto* query = dynamic_cast<QueryParms*>(parms))
        flags = query->getFlag();
    else
        parms->to_int(flags);
    // The flags are already copied out, so the element can go here, ahead of the refusals, and no
    // later return has to release it.
    discard_new_element(parms);
    if (!connection_is_daemon() && !connection_is_administrator()) {
        dprintfx(D_ALWAYS, "DAEMON_INFO: request from %s refused: only administrators and daemons of the cluster "
                 "may ask.\n", peer_text(peer_name(machine())).data());
        return;
    }
    // A bit test, not an equality: 0x81 is accepted because it contains 0x80, while 0x01 is turned
    // away.
    if (!(flags & kQueryPerf)) {
        dprintfx(D_ALWAYS, "DAEMON_INFO: Request for unknown data type.\n");
        return;
    }
    dprintfx(D_ALWAYS, "DAEMON_INFO: Got request for daemon info.\n");
    print_daemon_info_dumps();
}

// The four dumps read what the negotiator changes under the server path
// and Queues: both are held, in that order, while they run.
static void print_daemon_info_dumps() {
    const char* fn = __PRETTY_FUNCTION__;
    MachineServices* services = MachineServices::current();
    JobControlServices* queues = JobControlServices::current();
    // Both services are needed for the two locks, so nothing is printed when either is absent.
    if (!services || !queues) return;
    Semaphore* serverpath = &services->serverPath().lock;
    lockNamedRead(serverpath, "serverpath", fn, __LINE__);
    queues->lockQueues(fn);
    PreemptResourcesTracker::printAnalysis();
    scheduling::printJobStartCollection();
    PreemptResourcesTracker::printGlobalStepPath();
    PreemptResourcesTracker::printInventory();
    // Released in the reverse of the order taken. Code that needs both locks must take them in the
    // same order as here, or two threads could each wait for the other.
    queues->unlockQueues(fn);
    unlockNamed(serverpath, "serverpath", fn, __LINE__);
}

// ---- clean machines ----

void CleanMachCommand::do_command() {
    static const char* const label = "virtual void CleanMachCommand::do_command()";
    dprintfx(D_ALWAYS, "Got CleanMach command\n");
    dprintfx(D_FUNC_ENTRY, "@@@ CleanMachCmd\n");
    Vector<string> names(0, 5);
    if (!noteResult(read_name_list(*stream, names))) {
        dprintfx(D_ALWAYS, "CleanMachCommand: routing error\n");
        return;
    }
    dprintfx(D_CM, "CleanMachCommand: number of machines to check = %d\n", names.size());
    // Worked out once and used twice: to admit the request as a whole, and in the loop to decide
    // whether the sender may name machines other than its own.
    const bool admin = connection_is_administrator();
    if (!admin && !connection_is_daemon()) {
        dprintfx(D_ALWAYS, "CleanMach from %s refused: only a daemon of the cluster or an administrator may ask.\n",
                 peer_text(peer_name(machine())).data());
        return;
    }
    JobControlServices* daemon = JobControlServices::current();
    if (!daemon) return;
    // Held over the whole loop and the reports after it, as the two report functions require. Each
    // machine's lock is taken inside it, one machine at a time.
    daemon->lockQueues("CleanMachCommand");
    std::vector<cmStep*> to_report;
    for (int i = 0; i < names.size(); ++i) {
        // A daemon declares only its own machine dead; an administrator any.
        if (!admin && (!machine() || Machine::nameCompare(machine()->name.data(), names[i].data()) != 0)) {
            dprintfx(D_ALWAYS, "CleanMachCommand: machine %s is not the sender's; skipped.\n",
                     peer_text(names[i].data()).data());
            continue;
        }
        // A name that is unknown, or whose object is not a cmMachine, is logged and skipped; the
        // remaining names are still handled.
        auto* m = dynamic_cast<cmMachine*>(Machine::find_machine(names[i].data()));
        if (!m) {
            dprintfx(D_ALWAYS, "Machine %s not found\n", peer_text(names[i].data()).data());
            continue;
        }
        lockMachineWrite(m->machine_lock(), m->name.data(), label, __LINE__);
        const int running = m->runningstepspath.count();
        dprintfx(D_CM, "CleanMachCommand: checking machine =%s with %d steps running\n", m->name.data(), running);
        // Tested before startd_down(), so the flag and the running steps are those from before
        // this request acts on the machine. A machine whose startd was not available, or that runs
        // nothing, adds no step to the reports.
        if (m->flagIsSet(cmMachine::STARTD_AVAILABLE) && running > 0) note_machine_down(m, to_report, true);
        // Applied to every machine that gets this far, with or without steps to report.
        m->startd_down();
        unlockMachine(m->machine_lock(), m->name.data(), label, __LINE__);
        // Gives back the reference from find_machine(). It comes after the unlock because the lock
        // belongs to the machine and the object must outlast it.
        m->rel_ref(label);
    }
    // Waiting until all names are handled lets one command carry them all: a step running on A and
    // B, both named in the request, gives its schedd one command listing two machines rather than
    // two commands.
    report_machines_down(to_report, D_ALWAYS, "Queued MachineDownCommand for step %s to %s\n");
    daemon->unlockQueues("CleanMachCommand");
}

// ---- the Quazel drained list ----

void QzClearDrainedCommand::do_command() {
    dprintfx(D_CM, "Got QzClearDrained command\n");
    dprintfx(D_FUNC_ENTRY, "@@@ QzClearDrained\n");
    const ConnectionPeer* peer = cv_connection_peer();
    // A Unix domain socket can only be reached from this host, so the address family is enough to
    // tell that the asker is local.
    const bool local = peer && peer->origin.address.ss_family == AF_UNIX;
    authorized = local && connection_is_administrator() ? 1 : 0;
    CvCluster* cluster = CvConfig::this_cluster;
    MachineServices* daemon = MachineServices::current();
    int ack = 0;
    if (authorized && cluster && cluster->qzSupported() && cluster->qzActive() && daemon && daemon->quazelSetUp()) {
        // The control system's drained list cannot be cleared in this
        // build: the request is answered as not done.
        note_not_yet_built(qz_clear);
    }
    // Sent on every path, so a refused asker gets the same 0 as an authorized one and cannot tell
    // the two apart from the answer.
    noteResult(send_ack(ack));
    dprintfx(D_CM,
             ack ? "The drained resources have been resumed successfully, ack = %d\n"
                 : "The drained resources have NOT been resumed successfully, ack = %d\n",
             ack);
}

// ---- relayed records ----

// A relay that could not be written fails its delivery, and its queue
// sends it again.
void FlushCommand::do_command() {
    dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", stream->get_fd());
    noteResult(stream->endofrecord(TRUE));
}

// Queued by ResumeInboundTransaction only for a startd that was in Suspend or Flush. As with the
// flush, no field is written before the record ends, so the command itself is the whole message.
void ResumeCommand::do_command() {
    dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", stream->get_fd());
    noteResult(stream->endofrecord(TRUE));
}
