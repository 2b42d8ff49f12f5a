#include "NegotiatorLoop.h"

#include <algorithm>
#include <cstdint>

#include "inbound/JobStateReports.h"
#include "base/NotYetBuilt.h"
#include "inbound/ScheddRequests.h"
#include "scheduling/SchedulerRequests.h"
#include "cm.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "thread/Clock.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"

// ---- the loop ----

int64_t NegotiatorLoop::nowMs() {
    const timeval t = Clock::current()->now();
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_usec / 1000;
}

void NegotiatorLoop::runPass() {
    awaitPassStart();
    const int64_t start = dispatch();
    if (daemon_.MaxCMInterval <= 0) return;
    const int64_t end = nowMs();
    const int64_t remaining = daemon_.MaxCMInterval * 1000LL - (end - start);
    if (remaining > daemon_.MinCMInterval * 1000LL) {
        due_ms_ = start + daemon_.MaxCMInterval * 1000LL;
        if (!armTimer(remaining)) return;
    } else {
        due_ms_ = end + daemon_.MinCMInterval * 1000LL;
        if (!catchUp(end)) return;
    }
    while (!awaitTimer())
        if (!catchUp(end)) return;
}

void NegotiatorLoop::awaitPassStart() {
    if (daemon_.MaxCMInterval != 0) {
        daemon_.performPendingReconfig();
        return;
    }
    daemon_.cm_event.wait();
    daemon_.cm_event.reset();
}

int64_t NegotiatorLoop::dispatch() {
    dprintfx(D_SCHED, "Dispatching.\n");
    const int64_t start = nowMs();
    const int start_seconds = static_cast<int>(start / 1000);
    if (start_seconds - last_orphan_check_ >= daemon_.MaxCMInterval) {
        daemon_.check_orphan();
        last_orphan_check_ = start_seconds;
    }
    // What is applied from here on is this cycle's to see: a tap that came
    // before does not bring the next cycle forward again.
    daemon_.cycle_work_left = false;
    daemon_.processPendingWork();
    daemon_.queueChangesSeen();
    if (daemon_.the_scheduler) scheduling::runDispatchingCycle(*daemon_.the_scheduler);
    return start;
}

// The floor counts from the cycle's end to the millisecond: a post late in
// the second after it must not push the next cycle a second further, and one
// early in the next second must not bring it sooner than the floor.
bool NegotiatorLoop::catchUp(int64_t end) {
    const cm::AppliedWork applied = daemon_.processPendingWork();
    daemon_.performPendingReconfig();
    if (daemon_.immediate_steps_list.size() > 0) return false;
    if (bringsCycleForward(applied == cm::AppliedWork::StartReportsOnly))
        due_ms_ = std::min<int64_t>(due_ms_, end + daemon_.MinCMInterval * 1000LL);
    const int64_t wait = due_ms_ - nowMs();
    if (wait > 0) return armTimer(wait);
    // Due already: the next pass starts the cycle from here (a timer of no
    // time would only hand the start to the timer thread and back), and
    // what was posted until now is that cycle's to apply, as after a wait
    // the timer ended. Left posted, it would bring one more cycle forward
    // with nothing new to see.
    daemon_.cm_event.reset();
    return false;
}

// A post wakes the loop for work a transaction left, for a cycle asked for,
// or for start reports. Start reports alone keep the pacing: they free no
// machine and add no waiting step, so a cycle brought forward for them
// would find what the last one found. Their second phase marks the queues
// changed when the start may let a cycle do more (a queued limit, or a
// step that can now be preempted). A post that brought nothing to apply is
// taken as a request for a cycle.
bool NegotiatorLoop::bringsCycleForward(bool start_reports_only) {
    const bool tapped_with_work = daemon_.cycle_work_left.exchange(false);
    return tapped_with_work || !start_reports_only || daemon_.inbound_updated_queue != 0;
}

bool NegotiatorLoop::armTimer(int64_t milliseconds) {
    dprintfx(D_SCHED, "Enabling dispatching timer for %d seconds.\n", static_cast<int>((milliseconds + 999) / 1000));
    const int rc = timer_.enable(milliseconds, &daemon_.cm_event);
    return rc != 0 && rc != -1;
}

bool NegotiatorLoop::awaitTimer() {
    const int code = daemon_.cm_event.wait();
    timer_.cancel();
    daemon_.cm_event.reset();
    dprintfx(D_SCHED, "Dispatching event wait %s.\n", code != 0 ? "was interrupted" : "timed out");
    return code == 0;
}

// ---- the daemon's side ----

void cm::negotiateThread(void* daemon) { static_cast<cm*>(daemon)->startNegotiations(); }

void cm::startNegotiations() {
    NegotiatorLoop loop(*this);
    for (;;) loop.runPass();
}

namespace {

NotYetBuilt orphan_check{"check_orphan: the process's orphan check"};

}  // namespace

void cm::check_orphan() { note_not_yet_built(orphan_check); }

int cm::configuredMaxCycleDelay() {
    CvCluster* cluster = CvConfig::this_cluster;
    return cluster ? cluster->get_max_cm_cycle_delay() : MaxCMInterval;
}

namespace {

// A start changes no machine's use and adds no waiting step: whether it left
// work for a cycle its second phase decides (JobStartedCommand::do_work).
bool isStartReport(AllCommands code) { return code == JobStartingCmd || code == JobStartedCmd; }

}  // namespace

void cm::pendingStatusUpdate(cmStep* step, AllCommands code) {
    LOCK_TRACE(lockNamedWrite, &pending_status_update_lock, "pending_status_update_lock");
    pending_status_update_cmds.insert(code);
    pending_status_update_steps.insert(step);
    LOCK_TRACE(unlockNamed, &pending_status_update_lock, "pending_status_update_lock");
    if (!isStartReport(code)) inbound_updated_queue = 1;
}

namespace {

int countUnder(cm& daemon, Semaphore* lock, const char* name, int (*count)(cm&)) {
    LOCK_TRACE(lockNamedRead, lock, name);
    const int n = count(daemon);
    LOCK_TRACE(unlockNamed, lock, name);
    return n;
}

int newJobsWaiting(cm& d) {
    return countUnder(d, &d.new_jobs_lock, "new_jobs_list", [](cm& c) { return c.new_jobs_list.size(); });
}

int statusUpdatesWaiting(cm& d) {
    return countUnder(d, &d.pending_status_update_lock, "pending_status_update_lock",
                      [](cm& c) { return c.pending_status_update_steps.size(); });
}

}  // namespace

void cm::tapNegotiatorThread() {
    // Only one of several tapping threads takes the flag, and a set that
    // comes after the exchange waits for the next tap. A cycle's end clears
    // the flag (queueChangesSeen) also for a job or a step's end handed over
    // while it ran, which it did not take: that hand-over still waits, and
    // still asks for the next cycle, or a freed machine would wait for the
    // cycle's own pacing.
    const bool changed = inbound_updated_queue.exchange(0) != 0;
    const int new_jobs = newJobsWaiting(*this);
    if (!changed && new_jobs == 0 && statusUpdatesWaiting(*this) == 0) return;
    dprintfx(D_SCHED, "cm::tapNegotiatorThread requests NEGOTIATOR CYCLE\n");
    if (configuredMaxCycleDelay() < 1) {
        processPendingWork();
        return;
    }
    // Start reports alone leave the flag unset: the loop applies them and
    // keeps its pacing unless applying them marked the queues changed.
    if (changed) cycle_work_left = true;
    cm_event.post(1);
}

void cm::requestNegotiation() {
    // A request that comes while one is posted and not yet taken adds no
    // cycle: the event stays posted once.
    cm_event.post(1);
}

cm::AppliedWork cm::processPendingWork() {
    const int new_jobs = newJobsWaiting(*this);
    const int updates = statusUpdatesWaiting(*this);
    if (updates == 0 && new_jobs == 0) return AppliedWork::Nothing;
    AppliedWork applied = AppliedWork::Nothing;
    if (updates > 0) LOCK_TRACE(lockNamedWrite, &serverpath.lock, "serverpath");
    lockQueues(__PRETTY_FUNCTION__);
    if (updates > 0) {
        if (backfillScheduling()) {
            Semaphore* collection = &scheduling::jobStartCollectionLock();
            LOCK_TRACE(lockNamedWrite, collection, "JobStartPreemptCollection");
            applied = processPendingStatusUpdates();
            LOCK_TRACE(unlockNamed, collection, "JobStartPreemptCollection");
        } else {
            applied = processPendingStatusUpdates();
        }
        LOCK_TRACE(unlockNamed, &serverpath.lock, "serverpath");
    }
    if (new_jobs > 0) {
        if (the_scheduler) scheduling::mergeNewJobs(*the_scheduler);
        applied = AppliedWork::Other;
    }
    unlockQueues(__PRETTY_FUNCTION__);
    return applied;
}

cm::AppliedWork cm::processPendingStatusUpdates() {
    LOCK_TRACE(lockNamedWrite, &pending_status_update_lock, "pending_status_update_lock");
    SimpleVector<cmStep*> steps = pending_status_update_steps;
    SimpleVector<AllCommands> cmds = pending_status_update_cmds;
    pending_status_update_steps.clear();
    pending_status_update_cmds.clear();
    LOCK_TRACE(unlockNamed, &pending_status_update_lock, "pending_status_update_lock");
    const int n = steps.size();
    AppliedWork applied = AppliedWork::Nothing;
    for (int i = 0; i < n; ++i) {
        if (!isStartReport(cmds[i]))
            applied = AppliedWork::Other;
        else if (applied == AppliedWork::Nothing)
            applied = AppliedWork::StartReportsOnly;
        processPendingStatusUpdate(steps[i], cmds[i]);
    }
    return applied;
}

namespace {

// The second phase of each job-state report; a code whose report is not
// in this build is dropped with a note.
struct StatusHandler {
    AllCommands code;
    void (*work)(cmStep*);
    NotYetBuilt pending;
};

StatusHandler status_handlers[] = {
    {JobRemovedCmd, JobRemovedCommand::do_work, {"JobRemovedCommand::do_work"}},
    {JobStartedCmd, JobStartedCommand::do_work, {"JobStartedCommand::do_work"}},
    {JobCompletedCmd, JobCompletedCommand::do_work, {"JobCompletedCommand::do_work"}},
    {JobRejectedCmd, JobRejectedCommand::do_work, {"JobRejectedCommand::do_work"}},
    {JobVacatedCmd, JobVacatedCommand::do_work, {"JobVacatedCommand::do_work"}},
    {JobPreemptedCmd, JobPreemptedInboundTransaction::do_work, {"JobPreemptedInboundTransaction::do_work"}},
    {JobResumedCmd, JobResumedInboundTransaction::do_work, {"JobResumedInboundTransaction::do_work"}},
    {JobStartingCmd, JobStartingInboundTransaction::do_work, {"JobStartingInboundTransaction::do_work"}},
    {QzBlockInitializedCmd, [](cmStep* s) { QzBlockEventListenerInboundTransaction::do_work(s, QzBlockInitializedCmd); },
     {"QzBlockEventListenerInboundTransaction::do_work"}},
    {QzBlockInitFailedCmd, [](cmStep* s) { QzBlockEventListenerInboundTransaction::do_work(s, QzBlockInitFailedCmd); },
     {"QzBlockEventListenerInboundTransaction::do_work"}},
};

StatusHandler* statusHandler(AllCommands code) {
    for (StatusHandler& h : status_handlers)
        if (h.code == code) return &h;
    return nullptr;
}

}  // namespace

void cm::processPendingStatusUpdate(cmStep* step, AllCommands code) {
    StatusHandler* handler = statusHandler(code);
    if (handler && handler->work)
        handler->work(step);
    else if (handler)
        note_not_yet_built(handler->pending);
    else
        dprintfx(D_ALWAYS, "ERROR: This function does not process command %d for step %s\n", static_cast<int>(code),
                 step->id().data());
    step->rel_ref(__PRETTY_FUNCTION__);
}

