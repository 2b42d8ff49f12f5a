// What every job-state report shares: reading the step id and dispatch
// time, the answer, the step's look-up, the sender and dispatch-time
// checks, the hand-over to the negotiator thread, and the second phase's
// requeueing and query-state bookkeeping.

#include "JobStateReports.h"
#include "outbound/SendAllJobsCommand.h"

#include <ctime>

#include "base/SchedulerNotices.h"
#include "machines/cmMachine.h"
#include "steps/JobControlServices.h"
#include "steps/StepsState.h"
#include "steps/cmStep.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "config/Machine.h"
#include "sdo/CvStream.h"
#include "thread/LockTrace.h"
#include "thread/Thread.h"
#include "util/PeerText.h"
#include "util/Printer.h"

namespace {


// Provides the steps shared by the job-state reports. The first phase reads from the connection,
// answers the schedd, finds the step with a reference, checks it under its lock, and hands that
// reference on to the negotiator thread. The second phase uses the static helpers to requeue the
// step and to bring what queries see back in line with it. Where the cluster keeps query copies,
// the shown state has to be set on both the step and its copy.
bool keeps_query_copies() { return CvConfig::this_cluster && CvConfig::this_cluster->get_copy_step_for_query(); }

}  // namespace

// A time that can't be converted or formatted also gives UNKNOWN, so the result always has text to
// log.
string report_time_text(long t) {
    if (t == 0) return string("UNKNOWN");
    const time_t when = t;
    tm local{};
    char text[64];
    if (!localtime_r(&when, &local) || strftime(text, sizeof text, "%c", &local) == 0) return string("UNKNOWN");
    return string(text);
}

void JobStateReport::set_thread_control() { Thread::loseControl(); }

// A null failure text leaves the logging to the caller, as the start reports do to write their own
// two lines.
bool JobStateReport::readStepId(string& id, const char* failure) {
    if (noteResult(stream->route(id))) return true;
    if (failure) dprintfx(D_ALWAYS, "%s", failure);
    return false;
}

// The time arrives as an int. The failure text is used as the format and must hold exactly one %s,
// for the step id.
bool JobStateReport::readDispatch(long& t, const string& id, const char* failure) {
    int value = 0;
    if (!noteResult(stream->route(value))) {
        dprintfx(D_ALWAYS, failure, peer_text(id.data()).data());
        return false;
    }
    t = value;   // widened with its sign
    return true;
}

void JobStateReport::acknowledge() {
    if (!send_ack(1)) dprintfx(D_ALWAYS, "%s: the answer to the schedd could not be sent.\n", transaction_name(command()));
}

// A step that is found is answered 1, and so is an unknown one while no fetch of jobs runs. Only
// an unknown step during a fetch gets 0; the caller sees null in both unknown cases.
cmStep* JobStateReport::findEndedStep(const string& id, const char* report) {
    cmStep* step = findStep(id, report);
    if (step || !SendAllJobsCommand::anyInProgress())
        acknowledge();
    else if (!send_ack(0))
        dprintfx(D_ALWAYS, "%s: the answer to the schedd could not be sent.\n", transaction_name(command()));
    return step;
}

cmStep* JobStateReport::findStep(const string& id, const char* report) {
    dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", __PRETTY_FUNCTION__);
    // Before the steps state exists, each step counts as not found.
    StepsState* steps_state = steps::state();
    cmStep* step = steps_state ? steps_state->global_steppath.find_r(const_cast<string*>(&id)) : nullptr;
    dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath\n", __PRETTY_FUNCTION__);
    if (!step) dprintfx(D_ALWAYS, "Step %s not found by %s command.\n", peer_text(id.data()).data(), report);
    return step;
}

// An unknown peer or a step without a schedd machine is refused. The caller keeps its reference
// either way and must release it on false. The read lock is taken here, so the caller must not
// rely on it afterwards.
bool JobStateReport::fromStepSchedd(cmStep* step, const char* report) {
    const Machine* peer = machine();
    step->lockRead();   // a spool move changes the schedd under the step's lock
    const cmMachine* schedd = step->cm_machine;
    const bool same = peer && schedd && Machine::nameCompare(peer->name.data(), schedd->name.data()) == 0;
    step->unlock();
    if (same) return true;
    dprintfx(D_ALWAYS, "%s report on step %s refused: %s is not the schedd of step %s.\n", report, step->id().data(),
             peer ? peer_text(peer->name.data()).data() : "an unknown machine", step->id().data());
    return false;
}

bool JobStateReport::dispatchMatches(cmStep* step, long reported) {
    if (step->dispatchTime() == reported) return true;
    dprintfx(D_ALWAYS, "Step %s dispatch time, %s, differs from dispatch time in command, %s.\n", step->id().data(),
             report_time_text(step->dispatchTime()).data(), report_time_text(reported).data());
    return false;
}

void JobStateReport::leaveForNegotiator(cmStep* step, Step::state_code shown) {
    // The negotiator thread sets the same field under the step's lock.
    step->lock();
    // Set before the hand-over. Otherwise do_work could refuse the report and restore the real
    // state first, and this line would then overwrite it on the step.
    step->stateForQuery(shown);
    step->unlock();
    JobControlServices::current()->leaveForDispatch(step, command());
    if (!keeps_query_copies()) return;
    // The named lock is held for as long as the copy is in use, so the copy's own lock is taken
    // inside it.
    LOCK_TRACE(lockNamedRead, &step->step_for_query_lock, "step_for_query_lock");
    if (cmStep* copy = step->getStepForQuery()) {
        copy->lock();
        copy->stateForQuery(shown);
        copy->unlock();
    }
    LOCK_TRACE(unlockNamed, &step->step_for_query_lock, "step_for_query_lock");
}

// ---- second phase ----

void JobStateReport::restoreQueryState(cmStep* step) { step->Step::insertState(step->state()); }

// The start and return reports call this after they have released the step's lock, on refusal as
// well as on success.
void JobStateReport::refreshQueryCopy(cmStep* step) {
    if (keeps_query_copies()) step->copyStepForQuery(0);
}

void JobStateReport::requeue(cmStep* step) { JobControlServices::current()->requeueEndedStep(step); }

// The list holds the reference its filing took (cm::check_new_steps); it
// goes with the entry.
void JobStateReport::dropImmediate(cmStep* step) {
    if (!step->immediate()) return;
    Vector<cmStep*>& list = steps::state()->immediate_steps_list;
    Vector<cmStep*> kept;
    // The list is rebuilt without the step: from A, S, B the entries A, B remain in that order.
    // The reference is released only if an entry was found, since otherwise it would be one that
    // belongs to another holder.
    bool listed = false;
    for (int i = 0; i < list.size(); ++i) {
        if (list[i] == step)
            listed = true;
        else
            kept.insert(list[i]);
    }
    list.clear();
    for (int i = 0; i < kept.size(); ++i) list.insert(kept[i]);
    if (listed) step->rel_ref(__PRETTY_FUNCTION__);
}

void JobStateReport::noteQueuesChanged() { JobControlServices::current()->markQueuesChanged(); }
