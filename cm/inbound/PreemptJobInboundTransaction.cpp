// The preempt and resume request: decode, administrator test, the early
// reply, the selection and, under the Queues lock (and the job-start
// collection's under the backfill scheduler), each step's check and
// preemption.
#include "PreemptJobInboundTransaction.h"

#include <ctime>

#include "base/OrderSender.h"
#include "base/SchedulerNotices.h"
#include "config/ClassRules.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "job/CvPreemptParms.h"
#include "scheduling/SchedulerRequests.h"
#include "sdo/CvStream.h"
#include "sdo/Element.h"
#include "steps/JobControlServices.h"
#include "steps/cmStep.h"
#include "thread/LockTrace.h"
#include "thread/RASModule.h"
#include "util/Printer.h"

namespace {

// STATE_PREEMPTED is in the list because a user's preempt may take over a step that the system has
// already preempted.
bool preemptable_state(int state) {
    return state == Step::STATE_RUNNING || state == Step::STATE_PENDING || state == Step::STATE_RESUME_PENDING ||
           state == Step::STATE_STARTING || state == Step::STATE_PREEMPTED;
}

// Without a scheduler the answer is HOLD_AND_DEFER_ALGO, so backfill() is false and the
// scheduler-specific tests in check_preemptable are left out.
SchedulerAlgo scheduler_kind() {
    SchedulerNotices* scheduler = base::scheduler();
    return scheduler ? scheduler->algo_type() : HOLD_AND_DEFER_ALGO;
}

bool backfill() { return scheduler_kind() == HARD_ALGO; }

bool copies_steps_for_query() {
    return CvConfig::this_cluster && CvConfig::this_cluster->get_copy_step_for_query();
}

bool dispatching_records_on() {
    RASModule* ras = RASModule::getDefRASModule();
    return ras && ras->isEnabledDP();
}

// An interactive step cannot be vacated or held: those methods remove it.
bool removed_instead(cmStep* step, int method) {
    return step->interactive() && (method == CV_PREEMPT_VACATE || method == CV_PREEMPT_SYS_HOLD ||
                           method == CV_PREEMPT_USER_HOLD);
}

// Maps a method to the reason given to terminate. The answer -1 stands for a method that ends no
// step, such as CV_PREEMPT_SUSPEND, and the caller acts on values from 0 up.
int termination_of(int method) {
    switch (method) {
    case CV_PREEMPT_VACATE: return TERMINATE_BY_VACATE;
    case CV_PREEMPT_REMOVE: return TERMINATE_BY_REMOVE;
    case CV_PREEMPT_SYS_HOLD: return TERMINATE_BY_SYSTEM_HOLD;
    case CV_PREEMPT_USER_HOLD: return TERMINATE_BY_USER_HOLD;
    default: return -1;
    }
}

}  // namespace

PreemptJobInboundTransaction::~PreemptJobInboundTransaction() {
    if (JobControlServices* daemon = JobControlServices::current()) daemon->tapNegotiator();
}

void PreemptJobInboundTransaction::do_command() {
    dprintfx(D_ALWAYS, "Got Preempt command\n");
    dprintfx(D_FUNC_ENTRY, "@@@ PreemptJob\n");
    // Freed by hand on both ways out: after a failed decode, and once its fields have been copied
    // into members. Nothing below the second delete may read it.
    auto* parms = new CvPreemptParms(CMD_FROM_USER);
    stream->decode();
    Element* into = parms;
    if (!Element::route_decode(*stream, into) || !take_requester(parms->getName())) {
        dprintfx(D_ALWAYS, "Error found processing Preempt command\n");
        end_without_reply();
        delete parms;
        return;
    }
    finish_request();
    CmdUserList = parms->user_list;
    CmdHostList = parms->host_list;
    CmdJobList = parms->job_list;
    CmdStepList = parms->step_list;
    preempt_type = parms->type;
    // A request without a method (cvpreempt without -m) suspends, the
    // method its help names as the default.
    preempt_method = parms->method < 0 ? CV_PREEMPT_SUSPEND : parms->method;
    // A single step id replaces the four lists. With a user list and a step_id both given, the
    // users are cleared and the selection falls through to the step list, which then holds that
    // one id.
    if (parms->step_id.length() > 0) {
        CmdUserList.clear();
        CmdHostList.clear();
        CmdJobList.clear();
        CmdStepList.clear();
        CmdStepList.insert(parms->step_id);
    }
    delete parms;
    if (!is_administrator(CmdUser)) {
        dprintfx(D_ALWAYS, "Corvane administrator must issue PREEMPT command\n");
        send_reply(-1);
        return;
    }
    // Sent before the selection, so what is found wrong later, such as a request that names
    // nothing, shows up in the log and not in the reply.
    send_reply(0);
    Vector<cmStep*> steps(0, 5);
    if (!select_preempted(&steps)) {
        dprintfx(D_ALWAYS, "Unknown preempt command type.\n");
        return;
    }
    JobControlServices* daemon = JobControlServices::current();
    daemon->lockQueues("PreemptCommand::do_command");
    // The widening to coscheduled sets may add to the list, so it has to come before
    // process_step_list, under the same hold of the lock.
    check_for_coschedule_steps(&steps);
    process_step_list(&steps);
    daemon->unlockQueues("PreemptCommand::do_command");
    if (daemon->queuesChanged()) {
        dprintfx(D_ALWAYS, "Tapping the negotiator thread.\n");
        daemon->tapNegotiator();
    }
}

bool PreemptJobInboundTransaction::select_preempted(Vector<cmStep*>* steps) {
    // Starts at 0 for each selection and becomes 1 just when users and hosts are both given. The
    // users then select and the hosts narrow: user u1 with host h1 yields those steps of u1 that
    // pass the host filter in check_step.
    check_host = 0;
    if (CmdUserList.size() > 0) {
        check_host = CmdHostList.size() > 0 ? 1 : 0;
        scan_userlist(steps);
    } else if (CmdHostList.size() > 0) {
        // The hosts select alone: the job and step lists are not looked at.
        scan_hostlist(steps);
    } else if (CmdStepList.size() > 0 || CmdJobList.size() > 0) {
        // Jobs and steps add to the same list, so a request may name both.
        if (CmdJobList.size() > 0) scan_cmdjoblist(steps);
        if (CmdStepList.size() > 0) scan_cmdsteplist(steps);
    } else {
        return false;
    }
    return true;
}

// The host filter comes before CmdStepFound is set, so a step on another host does not count as
// found. The read lock keeps the step steady while check_preemptable reads it, and is released on
// every result.
int PreemptJobInboundTransaction::check_step(cmStep* step) {
    if (!passes_host_filter(step)) return 0;
    CmdStepFound = 1;
    step->lockRead();
    const int result = check_preemptable(step);
    step->unlock();
    return result;
}

int PreemptJobInboundTransaction::check_preemptable(cmStep* step) {
    const char* id = step->id().data();
    // A resume needs just the preempted state; none of the tests below apply to it.
    if (preempt_type == RESUME_STEP) {
        if (step->state() == Step::STATE_PREEMPTED) return 1;
        dprintfx(D_ALWAYS, "Step %s found not preempted by Resume command.\n", id);
        return 0;
    }
    if (!preemptable_state(step->state())) {
        dprintfx(D_ALWAYS,
                 "Step %s found not running, pending, resume pending, system preempted, or starting by Preempt "
                 "command, so cannot preempt this step.\n",
                 id);
        return 0;
    }
    if (step->isContainerStep()) {
        dprintfx(D_ALWAYS, "Step %s is container step which can not be preempted\n", id);
        return 0;
    }
    const SchedulerAlgo kind = scheduler_kind();
    // The remaining tests matter under HARD_ALGO and API_ALGO alone. Under another kind a step in
    // a fitting state that is no container passes here.
    if (kind != HARD_ALGO && kind != API_ALGO) return 1;
    if (step->isDstgStep()) {
        dprintfx(D_ALWAYS, "Step %s is data stage step, the step will not be preempted.\n", id);
        return 0;
    }
    if (!step->isPreemptable()) {
        dprintfx(D_ALWAYS, "Step %s has been marked non preemptable, the step will not be preempted.\n", id);
        return 0;
    }
    // Suspendability counts when the step would be suspended. Under HARD_ALGO a step that is not
    // suspendable is turned down for CV_PREEMPT_SUSPEND but passes for CV_PREEMPT_VACATE, which
    // ends it.
    if (kind == HARD_ALGO && preempt_method == CV_PREEMPT_SUSPEND && !step->_is_suspendable) {
        dprintfx(D_ALWAYS,
                 "Step %s is not suspendable (running on non-pelto machine?), the step will not be preempted.\n", id);
        return 0;
    }
    return 1;
}

void PreemptJobInboundTransaction::process_step(cmStep* step) {
    if (step->scaleAcross()) {
        dprintfx(D_ALWAYS, "Preemption is not supported for scale-across step %s. \n", step->id().data());
        return;
    }
    // Tested again because check_preemptable lets data stage steps through for a resume and under
    // schedulers other than HARD_ALGO and API_ALGO. Both refusals return before a lock is taken.
    if (step->isDstgStep()) {
        dprintfx(D_ALWAYS, "Preemption is not supported for data stage step %s. \n", step->id().data());
        return;
    }
    // Settled once and kept in the pointer, so that the unlock at the end matches the lock. The
    // order is Queues (held by do_command), then the collection, then the step, and they are
    // released in reverse.
    Semaphore* collection = backfill() ? &scheduling::jobStartCollectionLock() : nullptr;
    if (collection) LOCK_TRACE(lockNamedWrite, collection, "JobStartPreemptCollection");
    step->lock();
    // The preempted state is tested ahead of the general case, since such a step has nothing left
    // to suspend. A type that is none of the three changes nothing.
    if (preempt_type == RESUME_STEP) {
        resume(step);
    } else if (preempt_type == PREEMPT_STEP && step->state() == Step::STATE_PREEMPTED) {
        take_over_system_preemption(step);
    } else if (preempt_type == PREEMPT_STEP || preempt_type == SYSTEM_PREEMPT_STEP) {
        preempt_by_method(step);
    }
    step->unlock();
    if (copies_steps_for_query()) step->copyStepForQuery(0);
    if (collection) LOCK_TRACE(unlockNamed, collection, "JobStartPreemptCollection");
}

// Like the helpers below, runs with the step's lock held by process_step.
void PreemptJobInboundTransaction::resume(cmStep* step) {
    step->preempt_unhold();
    dprintfx(D_CM, "Step %s resumed by user %s\n", step->id().data(), CmdUser.data());
}

void PreemptJobInboundTransaction::take_over_system_preemption(cmStep* step) {
    JobControlServices* daemon = JobControlServices::current();
    // Leaving the queue doubles as the test of who preempted the step. One that is not in the
    // system's queue is logged and left as it is, with no new record.
    if (!daemon->leaveSystemPreemptedQueue(step)) {
        dprintfx(D_ALWAYS, "step %s not found in system preempted queue\n", step->id().data());
        return;
    }
    record_preemption(step, cmStep::PMPT_PREEMPTED_STATE);
    string by_user("user ");
    by_user += CmdUser;
    // For a requester u1 the step shows "user u1" as what preempted it.
    step->preemptingStepId(by_user);
    daemon->enterUserPreemptedQueue(step);
    daemon->markQueuesChanged();
}

// The fields are filled before the log and the RAS message are generated, so that both can report
// this preemption. The callers differ in the state they pass: running, or already preempted.
void PreemptJobInboundTransaction::record_preemption(cmStep* step, int state) {
    cmStep::PreemptionAndHold& p = step->preemptionAndHoldForWrite();
    p.preemptor = "user";
    p.preempted_time = time(nullptr);
    p.preemptor_end_time = -1;
    p.pmpt_state = state;
    p.pmpt_event = cmStep::PMPT_PREEMPTED;
    step->generatePreemptionLog();
    if (dispatching_records_on()) step->generatePreemptionRASMsg();
}

void PreemptJobInboundTransaction::preempt_by_method(cmStep* step) {
    // Recorded before the step is suspended or ended, while the state given still fits it.
    record_preemption(step, cmStep::PMPT_RUNNING);
    int method = preempt_method;
    if (removed_instead(step, method)) {
        // For this step alone: the request's method stays for the others.
        method = CV_PREEMPT_REMOVE;
        string text;
        text.sprintf("Interactive step %s can not be preempted by a vacate method, the step will be removed.\n",
                     step->id().data());
        // The text has to be on the step before terminate is called below.
        step->setMessages(text);
        dprintfx(D_ALWAYS, "%s", text.data());
    }
    if (method == CV_PREEMPT_SUSPEND) {
        suspend(step);
    } else if (const int term = termination_of(method); term >= 0) {
        step->terminate(CmdUser, term);
    }
    // Names the method used and not the one asked for: an interactive step under CV_PREEMPT_VACATE
    // is logged as removed.
    dprintfx(D_CM, "Step %s preempted by method %s by user %s\n", step->id().data(), preemptMethodName(method),
             CmdUser.data());
}

void PreemptJobInboundTransaction::suspend(cmStep* step) {
    const CvCluster* cluster = CvConfig::this_cluster;
    if (cluster && cluster->get_preemption_support_type() == PMPT_SUP_NO_ADAPTER) step->isAdapterPreemptable(false);
    // Noted before the suspension starts. process_step holds the job-start collection's lock here,
    // as it takes it under the same backfill test.
    if (backfill()) scheduling::notePreemptPending(step);
    if (preempt_type == PREEMPT_STEP) {
        string by_user("user ");
        by_user += CmdUser;
        step->preemptingStepId(by_user);
        step->userSuspendStep();
        // A user's preemption ends in a hold, which a later resume lifts with preempt_unhold. The
        // system's, in the other branch, sets none.
        step->preempt_hold();
    } else {
        step->preemptingStepId(string("Corvane"));
        step->userSuspendStep();
        step->preempt_nohold();
    }
}
