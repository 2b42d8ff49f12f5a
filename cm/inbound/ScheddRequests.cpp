// Four inbound transactions outside the job-state report pattern: the
// Quazel block event, a schedd's fair-share usage, a schedd's spool move and
// the reservation synchronisation an older schedd starts.

#include "ScheddRequests.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "FairShare/FairShare.h"
#include "FairShare/FairShareData.h"
#include "FairShare/FairShareHashtable.h"
#include "MachineRequests.h"
#include "base/NotYetBuilt.h"
#include "base/SchedulingState.h"
#include "outbound/SendAllReservationsOutboundTransaction.h"
#include "fairshare/FairShareState.h"
#include "fairshare/cmFairShare.h"
#include "steps/JobControlServices.h"
#include "steps/StepsState.h"
#include "steps/cmJob.h"
#include "machines/cmMachine.h"
#include "steps/cmStep.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "process/ConnectionServer.h"
#include "sdo/CvStream.h"
#include "thread/LockTrace.h"
#include "util/PeerText.h"
#include "util/Printer.h"

namespace {

constexpr unsigned long long kSpoolLines = 0x8000;
constexpr const char* kFairShareLabel = "SendFairShareDataInboundTransaction";

NotYetBuilt qz_blocks{"QzBlockEventListenerInboundTransaction: the Quazel blocks and their waiting steps"};
NotYetBuilt block_handler{"JobStartPreemptCollection::blockEventListenerHandler"};

const char* peer_name(const Machine* m) { return m ? m->name.data() : "an unknown machine"; }

// The connection comes from this host: its Unix socket or the loopback.
bool connection_is_local() {
    const ConnectionPeer* peer = cv_connection_peer();
    // With no recorded peer the origin is unknown, and the connection counts as remote.
    if (!peer) return false;
    const sockaddr_storage& a = peer->origin.address;
    if (a.ss_family == AF_UNIX) return true;
    if (a.ss_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr) >> 24) == 127;
    if (a.ss_family == AF_INET6) {
        const in6_addr& six = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
        // Accepts the IPv6 loopback itself; an IPv4 loopback mapped into IPv6 does not pass.
        return IN6_IS_ADDR_LOOPBACK(&six);
    }
    return false;
}

// A schedd of the cluster: a daemon on a configured machine that runs one.
bool from_schedd(const Machine* m, const char* request) {
    // A null machine casts to null, so a connection without a machine is refused like one whose
    // machine is no cmMachine.
    const auto* machine = dynamic_cast<const cmMachine*>(m);
    // Both halves are needed: the first is about the machine's configuration, the second about who
    // is speaking on this connection.
    if (machine && machine->get_schedd_runs_here() && connection_is_daemon()) return true;
    dprintfx(D_ALWAYS, "%s from %s refused: the sender is not a schedd of the cluster.\n", request,
             peer_text(peer_name(m)).data());
    return false;
}

// Marks the queues changed before the tap, so that the mark is already there when the negotiator
// wakes. Without a current daemon it does nothing.
void wake_negotiator() {
    JobControlServices* daemon = JobControlServices::current();
    if (!daemon) return;
    daemon->markQueuesChanged();
    daemon->tapNegotiator();
}

}  // namespace

// ---- block events ----

void QzBlockEventListenerInboundTransaction::do_command() {
    if (!noteResult(stream->route(_block_name))) {
        dprintfx(D_ALWAYS, "QzBlockEventListenerInboundTransaction: Cannot read block name. errno=%d\n", errno);
        return;
    }
    if (!noteResult(stream->route(_event))) {
        dprintfx(D_ALWAYS, "QzBlockEventListenerInboundTransaction: Cannot read block event. errno=%d\n", errno);
        return;
    }
    // The origin is tested after both fields are read, which lets the refusal name the block. A
    // refused sender gets no ack.
    if (!connection_is_local()) {
        dprintfx(D_ALWAYS, "QzBlockEventListenerInboundTransaction: event for block %s from %s refused: block events "
                 "come only from this host.\n",
                 peer_text(_block_name.data()).data(), peer_text(peer_name(machine())).data());
        setStatus(0);
        return;
    }
    // A failed ack is only logged: the event itself has arrived, so the negotiator is still woken
    // below.
    if (!send_ack(1)) dprintfx(D_ALWAYS, "QzBlockEventListenerInboundTransaction: Cannot send ack. errno = %d\n", errno);
    if (_event == QZR_EVENT_BLOCK_ALLOCATED || _event == QZR_EVENT_BLOCK_ALLOCATE_FAILED) {
        // Neither the blocks nor the steps that wait for one are kept in
        // this build: the event only wakes the negotiator.
        note_not_yet_built(qz_blocks);
    }
    // Reached for each accepted event, a deallocation or an unknown event code included.
    wake_negotiator();
}

void QzBlockEventListenerInboundTransaction::do_work(cmStep*, AllCommands) {
    SchedulingState* state = scheduling::state();
    if (state && state->backfillScheduling())
        note_not_yet_built(block_handler);
}

// ---- fair-share data ----

SendFairShareDataInboundTransaction::~SendFairShareDataInboundTransaction() {
    // The table is null until do_command creates it, so a transaction that never ran has nothing
    // to clear.
    if (dataFromSchedd) dataFromSchedd->do_clear(kFairShareLabel);
    delete dataFromSchedd;
}

// Fills dataFromSchedd record by record and returns false at the first field that does not decode
// or is out of range. Records inserted before that stay in the table, so the caller must drop it
// as a whole and not merge it.
bool SendFairShareDataInboundTransaction::readTable() {
    int n = 0;
    // The count comes from the peer and is bounded before it drives the loop. 0 is a valid empty
    // table, and kMaxRecords itself is still accepted.
    if (!stream->route(n) || n < 0 || n > kMaxRecords) return false;
    for (int i = 0; i < n; ++i) {
        string name;
        int type = 0, index = 0;
        double cpu = 0, qzu = 0;
        long stamp = 0;
        if (!stream->route(name) || !stream->route(type) || !stream->route(index) || !stream->route(cpu) ||
            !stream->route(qzu) || !stream->route(stamp))
            return false;
        // One record of another type rejects the whole table, not just that record.
        if (type != 0 && type != 1) return false;
        // The table holds the record by a reference of its own.
        auto* record = new FairShareData(name, cpu, stamp, type, index, qzu);
        dataFromSchedd->do_insert(record, kFairShareLabel);
    }
    return true;
}

// The answer goes out before the merge, so it tells the schedd whether the table decoded, not
// whether it was merged. A whole table from a sender that from_schedd refuses is still answered
// with the interval, then dropped.
void SendFairShareDataInboundTransaction::do_command() {
    schedd_machine_name = machine() ? machine()->name : string();
    int answer = FairShare::isOn() ? FairShare::fair_share_interval() : 0;
    string table_name;
    const bool named = stream->route(table_name) != 0;
    string full("CM::");
    full += table_name;
    dataFromSchedd = new FairShareHashtable(full.data());
    dprintfx(D_FAIRSHARE, "FAIRSHARE: FairShareHashtable %s has been created.\n", full.data());
    // When the table name could not be read the stream is not read further, and the request takes
    // the same -1 path as a broken table.
    const bool whole = named && readTable();
    if (!whole) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to receive data in %s from %s.\n", __PRETTY_FUNCTION__,
                 full.data(), peer_text(schedd_machine_name.data()).data());
        answer = -1;
    }
    // Evaluated even for a broken table, so a refused sender is logged in either case.
    const bool allowed = from_schedd(machine(), "sendFairShareData");
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Send ack=%d to %s\n", __PRETTY_FUNCTION__, answer,
             peer_text(schedd_machine_name.data()).data());
    if (!send_ack(answer)) setStatus(0);
    if (!whole || !allowed) return;   // a part of a table is not merged
    // The merge needs fair share on, a state and a global table; if one of them is missing the
    // data is rejected and goes away with this transaction.
    FairShareState* state = fairshare::state();
    if (FairShare::isOn() && state && state->globalCMFairShareHashtable)
        state->globalCMFairShareHashtable->receiveNewData(schedd_machine_name, dataFromSchedd, kFairShareLabel);
    else
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: %s: Data in %s from %s is rejected as Fair Share Scheduling is not on.\n",
                 __PRETTY_FUNCTION__, full.data(), peer_text(schedd_machine_name.data()).data());
}

// ---- spool moves ----

void MoveSpoolJobsInboundTransaction::do_command() {
    // The first test that fails decides the answer: previous schedd not fenced, new schedd
    // unknown, new schedd fenced, then the result of move. A failed read or a sender that is no
    // schedd ends the request without an ack.
    static const char* const label = "virtual void MoveSpoolJobsInboundTransaction::do_command()";
    if (refused) return;
    dprintfx(kSpoolLines, "MOVE_SPOOL: Receiving movespool from schedd on %s.\n", peer_text(peer_name(machine())).data());
    string job_id, from_host, to_host;
    if (!noteResult(stream->route(job_id))) {
        dprintfx(D_ALWAYS, "%s: Error receiving job_id. \n", label);
        return;
    }
    if (!noteResult(stream->route(from_host))) {
        dprintfx(D_ALWAYS, "%s: Error receiving orig_schedd_host. \n", label);
        return;
    }
    if (!noteResult(stream->route(to_host))) {
        dprintfx(D_ALWAYS, "%s: Error receiving schedd_host. \n", label);
        return;
    }
    if (!from_schedd(machine(), "MoveSpoolJobs")) {
        setStatus(0);
        return;
    }
    // A previous host that is not found skips the fence test and the move goes on; only a known
    // schedd that is not fenced stops it.
    if (auto* from = dynamic_cast<cmMachine*>(Machine::find_machine(from_host.data()))) {
        // The flag is copied first because the machine must not be touched once its reference is
        // given back.
        const bool fenced = from->schedd_fenced;
        from->rel_ref(label);
        if (!fenced) {
            dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Schedd %s is not currently fenced.\n", label,
                     peer_text(from_host.data()).data());
            dprintfx(kSpoolLines, "(MOVE_SPOOL_JOBS) %s: Sending ack %d.\n", label, 4);
            noteResult(send_ack(4));
            return;
        }
    }
    auto* to = dynamic_cast<cmMachine*>(Machine::find_machine(to_host.data()));
    if (!to) {
        dprintfx(kSpoolLines, "(MOVE_SPOOL_JOBS): Couldn't find machine object for %s, sending ack = 3.\n",
                 peer_text(to_host.data()).data());
        noteResult(send_ack(3));
        return;
    }
    if (to->schedd_fenced) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Schedd %s is currently fenced.\n", label, to->name.data());
        dprintfx(kSpoolLines, "(MOVE_SPOOL_JOBS) %s: Sending ack %d.\n", label, 5);
        to->rel_ref(label);
        noteResult(send_ack(5));
        return;
    }
    JobControlServices* daemon = JobControlServices::current();
    // Without a current daemon nothing is moved and the answer stays 2, the same as for an unknown
    // job.
    int answer = 2;
    if (daemon) {
        daemon->lockQueues(label);
        answer = move(job_id, to);
        daemon->unlockQueues(label);
    }
    // The reference from find_machine covers the whole move. The ack goes after the Queues lock is
    // given up, so a slow schedd does not hold up the queues.
    to->rel_ref(label);
    noteResult(send_ack(answer));
}

// The caller holds the Queues lock: Queues, then the job, then each step.
int MoveSpoolJobsInboundTransaction::move(const string& job_id, cmMachine* to) {
    // Takes each step off the lists it was filed in, points it at the new machine and files it
    // again. The job's write lock is held across the walk, so the host name and the steps change
    // together for whoever takes that lock.
    static const char* const label = "int MoveSpoolJobsInboundTransaction::move(const string&, cmMachine*)";
    JobControlServices* daemon = JobControlServices::current();
    StepsState* steps_state = steps::state();
    cmJob* job = steps_state->jobpath.find(const_cast<string*>(&job_id));
    if (!job) {
        dprintfx(kSpoolLines, "(MOVE_SPOOL_JOBS): Couldn't find job %s. Sending ack = 2.\n",
                 peer_text(job_id.data()).data());
        return 2;
    }
    LOCK_TRACE(lockNamedWrite, &job->jobLock(), "job lock");
    job->scheddHost(to->name);
    UiLink<JobStep>* link = nullptr;
    for (JobStep* member = job->getFirstJobStep(link); member; member = job->getNextJobStep(link)) {
        string id = member->id();
        cmStep* step = steps_state->global_steppath.find_r(&id);
        // A member without an entry in global_steppath is passed over; the other steps still move
        // and the answer is still 1.
        if (!step) continue;
        step->lock();
        // The step leaves its queues, its old machine's list and its user group while its fields
        // still describe where it was filed. Changing cm_machine first would make the dequeue
        // below work on the new machine's list.
        daemon->leaveStateQueues(step);
        if (step->cm_machine) step->cm_machine->schedd_steppath.dequeue(step);
        // The flag picks the removal that matches how the step is counted in its user group.
        if (step->cm_step_flags & cmStep::QUEUED_STEP) {
            step->dequeue_usergroup();
        } else {
            step->dequeue_usergroup_notqueued();
        }
        // The new schedd has passed the fence test, and the mark was about the old one.
        step->clearFlag(Step::FLAG_SCHEDD_DOWN);
        // Set before the step is filed again, so that fileWithUser and enterStateQueues already
        // see the new machine.
        step->cm_machine = to;
        to->schedd_steppath.enqueue(step);
        daemon->fileWithUser(step);
        daemon->enterStateQueues(step);
        step->unlock();
        // Refreshed once the step lock is given up, and only when the step already has a query
        // copy to bring up to date.
        if (CvConfig::this_cluster && CvConfig::this_cluster->get_copy_step_for_query() && step->getStepForQuery())
            step->copyStepForQuery(0);
        // Gives back the reference from find_r; it comes last because the query copy still needs
        // the step.
        step->rel_ref(label);
    }
    LOCK_TRACE(unlockNamed, &job->jobLock(), "job lock");
    job->rel_ref(label);
    return 1;
}

// ---- reservation synchronisation ----

void ReservationSyncInboundTransaction::do_command() {
    const char* schedd = peer_name(machine());
    // Tested before anything is read or sent, so a refused sender learns no reservations.
    if (!from_schedd(machine(), "ReservationSync")) {
        setStatus(0);
        return;
    }
    if (!noteResult(sync_schedd_reservations(*stream))) {
        dprintfx(D_ALWAYS, "RES_SYNC: Error sending endofrecord to schedd on %s.\n", peer_text(schedd).data());
        return;
    }
    dprintfx(D_RESERVATION, "RES_SYNC: Receiving acknowldegement from schedd.\n");
    // The exchange turns round here: the stream must be set to decode before the schedd's integer
    // can be read.
    stream->decode();
    int ack = 0;
    // The value of the integer is not looked at, and a failed read is only logged; the status from
    // the exchange above stands.
    if (!stream->route(ack) || !stream->skiprecord())
        dprintfx(D_ALWAYS, "RES_SYNC: Error Receiving acknowldegement from schedd on %s.\n", peer_text(schedd).data());
}
