#include "JobStartCommand.h"

#include <ctime>

#include "ScheddOrderRoute.h"
#include "base/SchedulerNotices.h"
#include "machines/cmMachine.h"
#include "steps/JobControlServices.h"
#include "steps/cmStep.h"
#include "config/CvCluster.h"
#include "config/CvMCluster.h"
#include "fwork/Acknowledgement.h"
#include "sdo/CvStream.h"
#include "sdo/PeerProtocolVersion.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"
#include "util/Vector.h"
#include "util/i64toi32.h"

namespace {

constexpr RouteFlag_t kStartRouteBits = 0x32000000u;   // version 3, central manager

bool keeps_query_copies() { return CvConfig::this_cluster && CvConfig::this_cluster->get_copy_step_for_query(); }

string dispatch_text(long t) {
    if (t == 0) return string("UNKNOWN");
    char buffer[64] = "";
    const time_t when = static_cast<time_t>(t);
    struct tm local {};
    localtime_r(&when, &local);
    strftime(buffer, sizeof buffer, "%c", &local);
    return string(buffer);
}

}  // namespace

JobStartCommand::JobStartCommand(AllCommands code, cmStep* step)
    : OutboundStepTransAction(code, CvStreamSocket, step), tx_name(transaction_name(code)) {
    stamp_schedd_order(*this);
}

JobStartCommand::~JobStartCommand() { delete cluster_names; }

void JobStartCommand::addClusterName(const string& name) {
    if (!cluster_names) cluster_names = new std::vector<string>;
    cluster_names->push_back(name);
}

bool JobStartCommand::encodePayload(EncodedPayload& out, string& step_id, long& dispatch) {
    CvStream& s = out.stream();
    cm_step->lock();
    step_id = cm_step->id();
    dispatch = cm_step->dispatchTime();
    bool ok = s.route(step_id) != 0;
    if (ok && command() == LocalResourcesTx) {
        string name;
        CvMCluster* mc = CvConfig::this_cluster ? CvConfig::this_cluster->getMCluster() : nullptr;
        if (mc) {
            name = mc->name();
            mc->rel_ref("virtual void JobStartCommand::do_command()");
        } else {
            dprintfx(D_ALWAYS,
                     "%s: Unable to find local cluster information to send with transaction %s for step %s to "
                     "schedd at %s.\n",
                     __PRETTY_FUNCTION__, tx_name.data(), step_id.data(), targetHost());
        }
        long when = dispatch;
        ok = s.route(name) && s.route32(when);
    }
    if (ok && command() == ScaleAcrossDispatchTx) {
        // The names in the library's vector form; an empty list without names.
        Vector<string> names;
        if (cluster_names)
            for (const string& name : *cluster_names) names.insert(name);
        ok = names.route(s) != 0;
    }
    if (ok) {
        s.set_route_flag((static_cast<RouteFlag_t>(command()) & 0xffffffu) | kStartRouteBits);
        ok = s.route(static_cast<Element&>(*cm_step)) != 0;
        s.set_route_flag(0);
    }
    cm_step->unlock();
    if (keeps_query_copies()) {
        cm_step->lock();
        cm_step->copyStepForQuery(1);
        cm_step->unlock();
    }
    return ok && out.finish();
}

void JobStartCommand::do_command() {
    refused = false;
    EncodedPayload payload;
    string step_id;
    long dispatch = 0;
    const bool encoded = encodePayload(payload, step_id, dispatch);
    // From here on no step lock is held while the peer is written or read.
    if (!encoded || !noteResult(payload.writeTo(*stream)) || !noteResult(stream->endofrecord(TRUE))) {
        setStatus(0);
        dprintfx(D_ALWAYS, "Cannot send %s command to schedd on %s for step %s.\n", tx_name.data(), targetHost(),
                 step_id.data());
        return;
    }
    dprintfx(D_CM, "Sent %s (%d) to schedd on %s for step %s, dispatched at %s.\n", tx_name.data(), command(),
             targetHost(), step_id.data(), dispatch_text(dispatch).data());
    int ack = -1;
    if (!noteResult(cv_read_ack(*stream, ack))) {
        dprintfx(D_ALWAYS, "Error receiving %s ack from %s\n", tx_name.data(), targetHost());
        return;
    }
    dprintfx(D_CM, "Received ack=%d from %s for %s\n", ack, tx_name.data(), step_id.data());
    if (ack != 1) {
        // A refusal: the step must not stay PENDING on resources it will
        // never use.
        refused = true;
        setStatus(0);
        return;
    }
    if (command() == JobStartCmd) markStarting();
}

void JobStartCommand::markStarting() {
    cm_step->lock();
    if (cm_step->state() == Step::STATE_PENDING) {
        cm_step->state(Step::STATE_STARTING);
        if (keeps_query_copies()) {
            cm_step->step_for_query_lock.pr();
            if (cmStep* copy = cm_step->getStepForQuery()) {
                copy->lock();
                copy->state(Step::STATE_STARTING);
                copy->unlock();
            }
            cm_step->step_for_query_lock.v();
        }
    }
    cm_step->unlock();
}

int JobStartCommand::reInit(int attempts) {
    const string step_id = cm_step->id();
    if (refused) {
        dprintfx(D_ALWAYS, "%s (%d) for step %s refused by the schedd on %s; the start is given up.\n", tx_name.data(),
                 command(), step_id.data(), targetHost());
        giveUp();
        return DEQUEUE;
    }
    if (cm_step->stepVars().isDistribute()) {
        ++retryCount;
        if (retryCount <= retryMax) {
            dprintfx(D_MULTICLUSTER,
                     "%s: Failed to send %s transaction to Schedd on %s for step %s, will retry. Retry count = %d.\n",
                     __PRETTY_FUNCTION__, tx_name.data(), targetHost(), step_id.data(), retryCount);
            return RETRY;
        }
        dprintfx(D_MULTICLUSTER, "%s: Failed to send %s transaction to Schedd on %s for step %s, %d times, Giving up.\n",
                 __PRETTY_FUNCTION__, tx_name.data(), targetHost(), step_id.data(), retryCount);
        giveUp();
        return DEQUEUE;
    }
    cmMachine* schedd = cm_step->cm_machine;
    bool up = false;
    if (schedd) {
        schedd->machine_lock()->pr();
        up = schedd->flagIsSet(cmMachine::SCHEDD_UP);
        schedd->machine_lock()->v();
    }
    if (!up) {
        dprintfx(D_ALWAYS, "%s: Job %s Cannot contact schedd on %s because schedd is down.  Job Start will not be retried.\n",
                 tx_name.data(), step_id.data(), targetHost());
        giveUp();
        return DEQUEUE;
    }
    if (attempts < kMaxDeliveries) {
        dprintfx(D_MULTICLUSTER,
                 "%s: Failed to send %s transaction to Schedd on %s for step %s, will retry. Retry count = %d.\n",
                 __PRETTY_FUNCTION__, tx_name.data(), targetHost(), step_id.data(), attempts);
        return RETRY;
    }
    dprintfx(D_ALWAYS, "%s: Failed to send %s transaction to Schedd on %s for step %s, %d times, Giving up.\n",
             __PRETTY_FUNCTION__, tx_name.data(), targetHost(), step_id.data(), attempts);
    giveUp();
    return DEQUEUE;
}

void JobStartCommand::giveUp() {
    JobControlServices* daemon = JobControlServices::current();
    if (!daemon) return;
    daemon->lockQueues(__PRETTY_FUNCTION__);
    cm_step->lock();
    const bool pending = cm_step->state() == Step::STATE_PENDING;
    if (pending) {
        daemon->leaveStateQueues(cm_step);
        cm_step->dequeue_usergroup();
        cm_step->state(Step::STATE_IDLE);   // logs the state change
        daemon->fileWithUser(cm_step);
        if (SchedulerNotices* scheduler = base::scheduler()) scheduler->manage_wallclockqueue(cm_step);
        // The idle filing gives the placement back: the step leaves its
        // machines' running-step trees and releases what was booked, which it
        // can do only while the step still knows its first run machine.
        daemon->enterStateQueues(cm_step);
        cm_step->dispatched(0);
        if (daemon->negotiatorOnDelay()) {
            dprintfx(D_SCHED, "%s: requests NEGOTIATOR CYCLE\n", __PRETTY_FUNCTION__);
            daemon->wakeNegotiatorLoop();
        }
    } else {
        dprintfx(D_ALWAYS, "Step %s is not pending when %s command aborted.\n", cm_step->id().data(), tx_name.data());
    }
    cm_step->unlock();
    if (keeps_query_copies()) {
        cm_step->lock();
        cm_step->copyStepForQuery(0);
        cm_step->unlock();
    }
    daemon->unlockQueues(__PRETTY_FUNCTION__);
}
