/*
 * Orders and carries out the timed actions of the central manager's queues: terminating completed
 * jobs, dropping reject records, releasing deferred steps, taking back assigned machines and
 * reporting wall-clock limits. A stamp kept in the object is both the sort key of a comparator and
 * the answer of get_timestamp, so order and due time agree. The process methods act only when
 * dequeue succeeds, which makes a race with another path harmless to the object's state. Locks are
 * taken in the order Queues, then the step; InactiveQueue::process relies on its IntervalAction to
 * hold Queues already.
 */
#include "ThreadQueues.h"

#include <cstdint>
#include <cstring>

#include "outbound/StepLimitOutboundTransaction.h"
#include "cm.h"
#include "config/ConfigKeywords.h"
#include "config/CvCluster.h"
#include "thread/Clock.h"
#include "util/Printer.h"
#include "thread/RASModule.h"
#include "thread/RASMsg.h"
#include "util/SimpleVector.h"

namespace {

// Reduces a 64-bit difference to -1, 0 or 1 before it becomes an int. Plain narrowing could lose
// the answer: a difference of 4294967296 would turn into 0 and look like a tie.
int sign(int64_t v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }
// Narrows the stamp to int just as the get_timestamp methods do, so the comparators sort by the
// same key that the due test uses.
int64_t key(int64_t stamp) { return TimeDelayQueue::key_seconds(static_cast<int>(stamp)); }
int compareKeys(int64_t a, int64_t b) { return sign(key(a) - key(b)); }
int compareText(const char* a, const char* b) { return sign(std::strcmp(a, b)); }

cmStep* asStep(Context* ctx) { return static_cast<cmStep*>(ctx); }
// A void* gives the cast no type to adjust by, so the address must be that of the cmStep itself.
cmStep* asStep(void* p) { return static_cast<cmStep*>(p); }

timeval nowPlus(int seconds) {
    timeval now = Clock::current()->now();
    now.tv_sec += seconds;
    return now;
}

void refreshQueryCopy(cmStep*) {
    // Query copies of steps come with the query transactions; nothing to refresh yet.
}

}  // namespace

// ---- comparators ----

int job_date_compare(void* a, void* b) {
    // Stamps are whole seconds, so ties are common, and the id keeps jobs of the same second
    // apart. Ids are compared as text: one ending in 10 sorts before one ending in 9.
    auto* ja = static_cast<cmJob*>(a);
    auto* jb = static_cast<cmJob*>(b);
    const int by_date = compareKeys(ja->inactive_stamp, jb->inactive_stamp);
    return by_date ? by_date : compareText(ja->id().data(), jb->id().data());
}

// The key is read from the step at each comparison, so changing the start time of a step while it
// is filed would upset the order.
int step_date_compare(void* a, void* b) {
    const int by_date = compareKeys(asStep(a)->holdUntil(), asStep(b)->holdUntil());
    return by_date ? by_date : step_compare(a, b);
}

int step_assigned_date_compare(void* a, void* b) {
    const int by_date = compareKeys(asStep(a)->assigned_stamp, asStep(b)->assigned_stamp);
    return by_date ? by_date : step_compare(a, b);
}

int step_wallclock_hard_date_compare(void* a, void* b) {
    const int by_date = compareKeys(asStep(a)->expected_end_time, asStep(b)->expected_end_time);
    return by_date ? by_date : step_compare(a, b);
}

int step_wallclock_soft_date_compare(void* a, void* b) {
    const int by_date = compareKeys(asStep(a)->soft_limit_end_time, asStep(b)->soft_limit_end_time);
    return by_date ? by_date : step_compare(a, b);
}

// Orders by second, then step, then machine name, because one step may be rejected by several
// machines within a second. The microseconds kept in reject_stamp play no part.
int step_rejected_date_compare(void* a, void* b) {
    auto* ra = static_cast<RejectedStepMach*>(a);
    auto* rb = static_cast<RejectedStepMach*>(b);
    const int by_date = compareKeys(ra->reject_stamp.tv_sec, rb->reject_stamp.tv_sec);
    if (by_date) return by_date;
    const int by_step = step_compare(ra->cm_step, rb->cm_step);
    return by_step ? by_step : compareText(ra->cm_machine->name.data(), rb->cm_machine->name.data());
}

// ---- the inactive queue ----

InactiveQueue::InactiveQueue() : TimeDelayQueue(job_date_compare) {}

// Stores the due time, not the time of entry: with now at 1000 and a delay of 600 the stamp is
// 1600.
void InactiveQueue::set_timestamp(Context* ctx) { static_cast<cmJob*>(ctx)->inactive_stamp = nowPlus(delay_time()).tv_sec; }

int InactiveQueue::get_timestamp(Context* ctx) { return static_cast<int>(static_cast<cmJob*>(ctx)->inactive_stamp); }

// Entered and left holding the queue's lock. Every due job is processed
// under one hold of Queues, with the queue's lock given up around process
// (which dequeues the job; Queues comes before the queue's lock), the job
// held by a reference of its own meanwhile.
void InactiveQueue::IntervalAction() {
    constexpr int kOneDayMs = 86400000;
    const int64_t now = Clock::current()->now().tv_sec;
    bool holding_queues = false;
    // Starts again from first() on every turn, since the queue may have changed while its lock was
    // given up. The loop advances because process takes the job out.
    for (Context* job = first(); job && key_seconds(get_timestamp(job)) <= now; job = first()) {
        // Taken before the queue's lock is dropped; afterwards another thread could remove the job
        // and release it.
        job->get_ref(__PRETTY_FUNCTION__);
        unlock_timer();
        // Locked at the first due job only, so a pass that finds nothing due never touches Queues.
        if (!holding_queues) cm::thecm->lockQueues("InactiveQueue::IntervalAction");
        holding_queues = true;
        process(job);
        job->rel_ref(__PRETTY_FUNCTION__);
        lock_timer();
    }
    if (holding_queues) {
        // The queue's lock is dropped first so that let_ended_jobs_go runs with neither lock held
        // by this method. The head is then read afresh under the lock.
        unlock_timer();
        cm::thecm->unlockQueues("InactiveQueue::IntervalAction");
        cm::thecm->let_ended_jobs_go();
        lock_timer();
    }
    Context* next = first();
    if (!next) {
        set_next_interval(kOneDayMs);
        return;
    }
    // Measured from the one "now" the due jobs were chosen by: every job left
    // is due after it, so the delay is positive however long processing took.
    const int64_t d = key_seconds(get_timestamp(next)) - now;
    // A job due in 90 seconds gives 90000 ms. Longer waits are cut to one day and measured again
    // then: 30 days would be 2592000000 ms, more than an int holds. A difference of 0 uses the
    // short retry instead of a zero interval.
    set_next_interval(d >= 0 && d <= 86400 ? static_cast<int>(d > 0 ? d * 1000 : kRetryMilliseconds) : kOneDayMs);
}

// The job's steps are looked up by id in the daemon's step tree, each with
// the look-up's reference, which is the only one released here: a step the
// tree no longer has is logged and left alone, its references untouched.
int InactiveQueue::process(Context* ctx) {
    auto* job = static_cast<cmJob*>(ctx);
    if (!dequeue(job)) return 0;
    dprintfx(D_CM, "Terminating job %s", job->id().data());
    SimpleVector<string> ids(0, job->stepCount() > 0 ? job->stepCount() : 1);
    UiLink<JobStep>* link = nullptr;
    // The ids are collected first, so the walk over the job's step list is over before
    // enqueue_step starts taking terminated steps out of the daemon's trees.
    for (JobStep* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link)) ids.insert(s->id());
    for (int i = 0; i < ids.size(); ++i) {
        cmStep* step = cm::thecm->global_steppath.find_r(&ids[i]);
        if (!step) {
            dprintfx(D_ALWAYS, "Step %s was not terminated because it was not found in steppath queue.",
                     ids[i].data());
            continue;
        }
        step->lock();
        // Must precede the state change, because the step is looked for in the queues of its
        // present state; enqueue_step then files it by the new one.
        cm::thecm->dequeue_step(step);
        if (step->state() != Step::STATE_TERMINATED) step->state(Step::STATE_TERMINATED);
        cm::thecm->enqueue_step(step);
        step->unlock();
        refreshQueryCopy(step);
        // Released last, after the unlock, as this may be the reference that still keeps the step
        // alive once the trees have let it go.
        step->rel_ref("virtual int InactiveQueue::process(Context*)");
    }
    return 0;
}

// ---- the reject queue ----

RejectQueue::RejectQueue() : TimeDelayQueue(step_rejected_date_compare) {}

void RejectQueue::set_timestamp(Context* ctx) {
    static_cast<RejectedStepMach*>(ctx)->reject_stamp = nowPlus(delay_time());
}

int RejectQueue::get_timestamp(Context* ctx) {
    return static_cast<int>(static_cast<RejectedStepMach*>(ctx)->reject_stamp.tv_sec);
}

// A record another path removed first (the step left the daemon, or was
// dispatched meanwhile) has nothing left to undo.
int RejectQueue::process(Context* ctx) {
    auto* record = static_cast<RejectedStepMach*>(ctx);
    cm* daemon = cm::thecm;
    daemon->lockQueues("RejectQueue::process");
    // Keeps the record valid down to rel_ref, whatever dequeue and the step's rejectList let go
    // of.
    record->get_ref(nullptr);
    if (!dequeue(record)) {
        dprintfx(D_CM, "Unable to remove step_mach from rejectqueue for Step %s rejected by machine %s ",
                 record->cm_step->id().data(), record->cm_machine->name.data());
        record->rel_ref(nullptr);
        daemon->unlockQueues("RejectQueue::process");
        return 0;
    }
    cmStep* step = record->cm_step;
    step->lock();
    dprintfx(D_CM, "Removing rejected_step_mach from rejectqueue for Step %s rejected by machine %s ",
             step->id().data(), record->cm_machine->name.data());
    UiList<RejectedStepMach>::cursor_t at = nullptr;
    // The record is filed both in this queue and in the step's own list, and has to leave both.
    step->rejectList.delete_elem(record, at);   // this very record, by pointer
    // Only an idle step can gain from a usable machine, so in other states the record just goes,
    // without a rescan mark or a new cycle.
    const bool idle = step->state() == Step::STATE_IDLE;
    if (idle) {
        // Taken on the daemon's based time, as the run stamps of the class
        // scans it is compared with are.
        step->step_stamp = daemon->get_based_time();
        if (step->class_rec) step->class_rec->flags |= ClassRec::RESCAN_NEEDED;
    }
    step->unlock();
    if (idle) daemon->request_negotiator_cycle("RejectQueue::process");
    record->rel_ref(nullptr);
    daemon->unlockQueues("RejectQueue::process");
    return 0;
}

// ---- the deferred queue ----

DeferredQueue::DeferredQueue() : TimeDelayQueue(step_date_compare) {}

int DeferredQueue::get_timestamp(Context* ctx) { return static_cast<int>(asStep(ctx)->holdUntil()); }

int DeferredQueue::process(Context* ctx) {
    cmStep* step = asStep(ctx);
    cm* daemon = cm::thecm;
    daemon->lockQueues("DeferredQueue::process");
    step->lock();
    if (dequeue(step)) {
        dprintfx(D_CM, "Released step %s", step->id().data());
        // The state is set before enqueue_step, which files by state. Having left this queue, the
        // step needs no dequeue_step; its not-queued user and group entries go before add_to_user
        // files it again.
        if (step->state() != Step::STATE_IDLE) step->state(Step::STATE_IDLE);
        step->dequeue_usergroup_notqueued();
        daemon->add_to_user(step);
        daemon->enqueue_step(step);
    }
    step->unlock();
    refreshQueryCopy(step);
    // Requested even when the step had already left the queue.
    daemon->request_negotiator_cycle("DeferredQueue:process");
    daemon->unlockQueues("DeferredQueue::process");
    return 0;
}

// ---- the assigned queue ----

AssignedQueue::AssignedQueue() : TimeDelayQueue(step_assigned_date_compare) {}

void AssignedQueue::set_timestamp(Context* ctx) { asStep(ctx)->assigned_stamp = nowPlus(delay_time()).tv_sec; }

int AssignedQueue::get_timestamp(Context* ctx) { return static_cast<int>(asStep(ctx)->assigned_stamp); }

int AssignedQueue::process(Context* ctx) {
    cmStep* step = asStep(ctx);
    cm* daemon = cm::thecm;
    daemon->lockQueues("AssignedQueue::process");
    step->lock();
    if (dequeue(step)) {
        step->decrement_count();
        step->removeMachines();
        daemon->dequeue_step(step);
        dprintfx(D_CM, "Released processors held by step %s", step->id().data());
        // Set between dequeue_step and enqueue_step, so that the step is filed by its new start
        // time. With now at 1000 and CMParallelDefer at 300 it becomes 1300, and a later start
        // date defers a waiting step, leaving the machines to others meanwhile.
        step->startTime(nowPlus(daemon->CMParallelDefer).tv_sec);
        daemon->enqueue_step(step);
    }
    step->unlock();
    refreshQueryCopy(step);
    daemon->request_negotiator_cycle("AssignedQueue::process");
    daemon->unlockQueues("AssignedQueue::process");
    return 0;
}

// ---- the wall-clock queues ----

namespace {

// Format strings for the log: reached and removed take the step id, sent takes the step id and
// then the machine name. The limit_type also selects the branches of processLimit.
struct LimitTexts {
    const char* reached;
    const char* removed;
    const char* sent;
    int limit_type;
};

const LimitTexts kHardTexts = {"Step %s exceeded the hard wallclock limit",
                               "WallClockHardQueue::process: Step %s removed from the queue",
                               "WallClockHardQueue::process: Sent StepLimitOutboundTransaction for step %s to Startd on "
                               "machine %s",
                               StepLimitOutboundTransaction::HARD_LIMIT};
const LimitTexts kSoftTexts = {"Step %s has reached soft wallclock limit",
                               "WallClockSoftQueue::process: Step %s removed from the queue",
                               "WallClockSoftQueue::process: Sent StepLimitOutboundTransaction for step %s to Startd on "
                               "machine %s",
                               StepLimitOutboundTransaction::SOFT_LIMIT};

// The job-life record of a step whose hard limit passed: the startd's
// answer removes it.
void reportHardLimit(cmStep* step) {
    RASModule* ras = RASModule::getDefRASModule();
    // Nothing is recorded without a module, with job-life records disabled, or for a step without
    // trace.
    if (!ras || !ras->isEnabledJL() || !step->getTrace()) return;
    RASMsg msg(RAS_INFO);
    msg.setSubject("State of step %s changed, driven by a %s.", step->id().data(), "system event");
    msg.setReporter("%s on %s", cm::thecm->myName(), official_hostname().data());
    // Names REMOVE_PENDING as the new state although the step's state is not changed here.
    msg.setMsg("Step %s state changed %s(old)->%s(cur)->%s(new).", step->id().data(),
               Step::stateName(step->lastState()), Step::stateName(step->state()),
               Step::stateName(Step::STATE_REMOVE_PENDING));
    msg.appendDetail("%s", ">:The scheduler requested that the step be removed.");
    msg.appendDetail("%s", ">:Reason:");
    msg.appendDetail(">>:%s", "Step exceeded the hard wall clock limit.");
    msg.setJobStepID("%s", step->id().data());
    ras->printMsg(&msg, __PRETTY_FUNCTION__, __LINE__);
}

bool mainScaleAcrossCluster() {
    CvCluster* cluster = CvConfig::this_cluster;
    // Without a cluster configuration the answer is false, and the limit is sent to the startd as
    // usual.
    return cluster && cluster->isScaleAcrossMain();
}

// The startd's answer changes the step's state later; no cycle is asked.
void processLimit(TimeDelayQueue& queue, cmStep* step, const LimitTexts& texts) {
    // Logged before dequeue is tried, so this line alone does not show that the step was acted on;
    // the removed text does.
    dprintfx(D_ALWAYS, texts.reached, step->id().data());
    cm* daemon = cm::thecm;
    const char* caller = texts.limit_type == StepLimitOutboundTransaction::HARD_LIMIT ? "WallClockHardQueue::process"
                                                                                       : "WallClockSoftQueue::process";
    daemon->lockQueues(caller);
    step->lock();
    // Lets one limit be handled once: a step that has left the queue gets neither a transaction
    // nor a record.
    if (queue.dequeue(step)) {
        dprintfx(D_CM, texts.removed, step->id().data());
        if (texts.limit_type == StepLimitOutboundTransaction::SOFT_LIMIT) step->soft_wall_clock_limit_expired = true;
        cmMachine* startd = step->first_run_mach;
        // Only the first run machine is told. A scale-across step on the main cluster, or a step
        // without machines, sends nothing, yet it has left the queue and a hard limit is still
        // recorded.
        if (!(step->scaleAcross() && mainScaleAcrossCluster()) && startd) {
            startd->queueStartd(new StepLimitOutboundTransaction(step->id(), texts.limit_type));
            dprintfx(D_CM, texts.sent, step->id().data(), startd->name.data());
        }
        if (texts.limit_type == StepLimitOutboundTransaction::HARD_LIMIT) reportHardLimit(step);
    }
    step->unlock();
    refreshQueryCopy(step);
    daemon->unlockQueues(caller);
}

}  // namespace

WallClockHardQueue::WallClockHardQueue() : TimeDelayQueue(step_wallclock_hard_date_compare) {}

// The end time is set elsewhere, as this queue's set_timestamp does nothing, so it has to be in
// place before the step is enqueued.
int WallClockHardQueue::get_timestamp(Context* ctx) { return asStep(ctx)->expected_end_time; }

int WallClockHardQueue::process(Context* ctx) {
    processLimit(*this, asStep(ctx), kHardTexts);
    return 0;
}

WallClockSoftQueue::WallClockSoftQueue() : TimeDelayQueue(step_wallclock_soft_date_compare) {}

int WallClockSoftQueue::get_timestamp(Context* ctx) { return asStep(ctx)->soft_limit_end_time; }

int WallClockSoftQueue::process(Context* ctx) {
    // Takes the step out of the soft queue only; a hard limit still pending is left to its own
    // queue.
    processLimit(*this, asStep(ctx), kSoftTexts);
    return 0;
}
