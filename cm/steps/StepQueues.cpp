// The queues of a step's state. Every state change of a step is
// dequeue_step, the new state, enqueue_step, under the Queues lock and
// usually the step's write lock. A waiting step is placed here (held before
// deferred before queued); pending and running steps go on their first run
// machine's step lists. Ended, terminated and preempted steps are filed in
// EndedSteps.cpp. A step missing where its state puts it is fatal.

#include <cstring>
#include <ctime>

#include "records/AuxClassRec.h"
#include "records/ClassRec.h"
#include "records/GroupRec.h"
#include "base/NotYetBuilt.h"
#include "StepHooks.h"
#include "StepQueueHelpers.h"
#include "StepRas.h"
#include "records/UserRec.h"
#include "daemon/cm.h"
#include "cmStep.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"

using namespace stepq;

BTree cm::HoldList{64, step_compare};
BTree cm::CompletedList{64, step_compare};
BTree cm::MinumumList{64, step_compare};
BTreePath<cmStep, cmStep> cm::holdpath{&cm::HoldList};
BTreePath<cmStep, cmStep> cm::completedpath{&cm::CompletedList};
BTreePath<cmStep, cmStep> cm::minimumpath{&cm::MinumumList};

namespace {

constexpr int kSoftReservationBinding = 8;

// Steps bound firmly to a reservation wait in their reservation instead.
bool meets_global_wait_test(cmStep* step) {
    // The answer must be the same when the step is filed and when it is taken off: dequeue_step
    // asks again, and a step it then looks for in vain in the global wait queue is fatal.
    const int binding = step->getReservationBindingMethod();
    return binding == 0 || binding == kSoftReservationBinding || step->isContainerStep();
}

// Counts steps in RUNNING or VACATE_PENDING only, whereas the counts in change_running_counters
// also include pending ones. A step going from PENDING to RUNNING leaves steps_running unchanged
// (down 1, up 1) and raises steps_running_state by 1.
void change_running_state_counts(cmStep* step, int by) {
    step->user_rec->steps_running_state += by;
    step->group_rec->steps_running_state += by;
    step->uclass_rec->steps_running_state += by;
}

// The search leaves the cursor where the step belongs and the insertion uses it. Answers 1 when
// the step went in, 0 when it was there already; callers in this file treat 0 as fatal for the
// hold queue.
int insert_unless_present(BTreePath<cmStep, cmStep>& path, cmStep* step) {
    BT_Path::Cursor_t cursor(0, 5);
    if (path.locate_value(cursor, step)) return 0;
    return path.insert_element(cursor, step) ? 1 : 0;
}

int remove_when_present(BTreePath<cmStep, cmStep>& path, cmStep* step) {
    BT_Path::Cursor_t cursor(0, 5);
    if (!path.locate_value(cursor, step)) return 0;
    path.delete_element(cursor);
    return 1;
}

// The start date as the local time is written in messages.
string local_time_text(long when) {
    const time_t t = static_cast<time_t>(when);
    char buffer[64] = "";
    struct tm local;
    // When the time cannot be converted the buffer keeps its initial empty text. localtime_r
    // writes to the caller's own struct, so threads do not share a result.
    if (localtime_r(&t, &local)) std::strftime(buffer, sizeof buffer, "%c", &local);
    return string(buffer);
}

void send_deferred_ras(cmStep* step, long start_date) {
    if (!job_life_ras_wanted(step)) return;
    string detail;
    detail.sprintf("Step will be held until %s as requested in its job command file.",
                   local_time_text(start_date).data());
    send_step_state_ras(step, "user command", Step::STATE_DEFERRED, {detail});
}

}  // namespace

namespace stepq {

void change_running_counters(cmStep* step, bool up) {
    auto change = [up](ResourceAmount<int>& amount) { up ? amount.increaseReal(1) : amount.decreaseReal(1); };
    // The schedd machine may be missing, but the user, group and class records are used unchecked:
    // they must be set before a step is filed as pending or running.
    if (step->cm_machine) change(step->cm_machine->steps_scheduled);
    change(step->user_rec->steps_running);
    change(step->group_rec->steps_running);
    change(step->class_rec->steps_running);
}

void give_back_machines(cmStep* step, bool to_idle_form) {
    // A num_nodes of 0 still visits run machine 0. The loop must come before clearRunMachines,
    // which drops the list it walks.
    const int machines = step->num_nodes > 0 ? step->num_nodes : 1;
    for (int i = 0; i < machines; ++i)
        if (cmMachine* m = step->runMachine(i)) m->forget_running_step(step);
    step->decrement_count();
    // After the release, which still reads the nodes the step ran on.
    if (to_idle_form) step->transformStep();
    step->clearRunMachines();
    step->removeMachines();
}

void adopt_unbooked_step(cmStep* step) {
    step->increment_count();
    step->rc(0);
    step->completed(0);
}

void discard_step_without_machines(cm& daemon, cmStep* step) {
    dprintfx(D_ALWAYS, ">>>>\n");
    dprintfx(D_ALWAYS, ">>>>\n");
    dprintfx(D_ALWAYS, ">>>> No machines assigned to pending or running step %s; step discarded\n", id_of(step));
    dprintfx(D_ALWAYS, ">>>>\n");
    dprintfx(D_ALWAYS, ">>>>\n");
    // The step is on no state queue at this point, because enqueue_step_running calls this before
    // filing it, so the state changes without a dequeue_step.
    step->state(Step::STATE_TERMINATED);
    daemon.enqueue_step_terminated(step);
}

void set_dirty_flag(cm& daemon, int flag) {
    // The write lock covers the whole read-modify-write, so a flag set by another thread at the
    // same moment is not lost.
    LOCK_TRACE(lockNamedWrite, &daemon.queue_dirty_flags_lock, "queue_dirty_flags");
    daemon.queue_dirty_flags |= flag;
    LOCK_TRACE(unlockNamed, &daemon.queue_dirty_flags_lock, "queue_dirty_flags");
}

void clear_waiting_position(cmStep* step, const char* caller) {
    // Id and index are reset under one lock, so that a reader holding it never sees a new id with
    // an old index.
    step->waitingqueueLock(caller);
    step->queueId(0);
    step->queueIndex(0);
    step->waitingqueueUnLock(caller);
}

}  // namespace stepq

// ---- filing by state ----

void cm::enqueue_step(cmStep* step) {
    dprintfx(D_CM, "enqueue_step %s.\n", id_of(step));
    // The switch works on the state at entry, but the filing can change it: IDLE may end as HOLD,
    // DEFERRED or NOTQUEUED, and a pending step without machines as TERMINATED. The status
    // recorded at the end is therefore read from the step again.
    const int state = step->state();
    if ((is_pending_like(state) || state == Step::STATE_RUNNING) && step->recoveryStep()) recoverypath.enqueue(step);
    bool record_status = true;
    switch (state) {
        case Step::STATE_IDLE:
            enqueue_step_idle(step);
            break;
        case Step::STATE_PENDING:
        case Step::STATE_STARTING:
        case Step::STATE_RESUME_PENDING:
        case Step::STATE_RUNNING:
        case Step::STATE_VACATE_PENDING:
            // A result of 1 means the step was discarded and is already terminated, so its status
            // and stamp are left alone.
            record_status = enqueue_step_running(step) == 0;
            break;
        case Step::STATE_REMOVE_PENDING:
        case Step::STATE_COMPLETED:
        case Step::STATE_REMOVED:
        case Step::STATE_CANCELED:
        case Step::STATE_NOTRUN:
            record_status = enqueue_step_completed(step, 0) == 0;
            break;
        case Step::STATE_TERMINATED:
            enqueue_step_terminated(step);
            record_status = false;
            break;
        case Step::STATE_HOLD:
            // Held and deferred steps are never filed directly: the caller files the step as IDLE
            // and enqueue_step_idle chooses the queue. There is no break here because cvexcept
            // does not come back.
            cvexcept("Step %s cannot be enqueued hold.", id_of(step));
        case Step::STATE_DEFERRED:
            cvexcept("Step %s cannot be enqueued deferred.", id_of(step));
        case Step::STATE_NOTQUEUED:
            // A not-queued step sits on its user's and group's not-queued
            // trees; taking it off the queued ones would find nothing.
            step->isQueued() ? step->dequeue_usergroup() : step->dequeue_usergroup_notqueued();
            add_to_user(step);
            step->enqueue_class_notqueued();
            break;
        case Step::STATE_PREEMPTED:
        case Step::STATE_PREEMPT_PENDING:
            enqueue_step_preempted(step);
            break;
        default:
            cvexcept("Step %s has been enqueued in unrecognizable state %d.", id_of(step), state);
    }
    if (!record_status) return;
    // The stamp moves only when the status differs from the last one recorded. A held step that is
    // dequeued and ends in HOLD again keeps the time it was first held.
    if (step->last_status != step->state()) step->last_stamp = now_seconds();
    step->last_status = step->state();
}

// Takes the step off the queues that its present state names, so the state must not be changed
// before this call. HOLD, DEFERRED and NOTQUEUED come back as IDLE, ready for enqueue_step to
// judge afresh; the other states stay as they are until the caller sets the new one.
void cm::dequeue_step(cmStep* step) {
    dprintfx(D_CM, "dequeue_step %s.\n", id_of(step));
    if (step->recoveryStep()) recoverypath.dequeue(step);
    const int state = step->state();
    if (state == Step::STATE_IDLE) {
        // enqueue_step_idle turns an idle step that is not queued into NOTQUEUED, so IDLE without
        // the flag means that the books disagree.
        if (!step->isQueued()) cvexcept("Step %s IDLE and QUEUED_STEP flag is not on.", id_of(step));
        // An idle step can already have machines assigned to it; they go back when it leaves the
        // queue.
        if (assignedqueue.dequeue(step)) {
            give_back_machines(step);
            step->num_nodes = 0;
        }
        if (meets_global_wait_test(step)) {
            dprintfx(D_CM, "Dequeue %s from globalwait queue\n", id_of(step));
            dequeue_globalwait(step);
        }
        step->dequeue_class();
    } else if (is_pending_like(state)) {
        if (step->num_nodes == 0) cvexcept("No processors assigned to pending step %s", id_of(step));
        // Undoes what enqueue_step_running did. A step without a first run machine was counted but
        // put on no machine's list, so only the counts come down.
        change_running_counters(step, false);
        if (step->first_run_mach && !step->first_run_mach->dequeue_pending(step))
            cvexcept("Step %s not in pending queue.", id_of(step));
    } else if (is_running_like(state)) {
        if (step->num_nodes == 0) cvexcept("No processors assigned to running step %s", id_of(step));
        change_running_counters(step, false);
        change_running_state_counts(step, -1);
        if (step->first_run_mach && !step->first_run_mach->dequeue_running(step))
            cvexcept("Step %s not in running queue.", id_of(step));
    } else if (is_completed_like(state)) {
        if (!dequeue_completed(step)) cvexcept("Step %s not in completed queue.", id_of(step));
    } else if (state == Step::STATE_TERMINATED) {
        cvexcept("Step %s already terminated.", id_of(step));
    } else if (state == Step::STATE_HOLD) {
        if (!dequeue_hold(step)) cvexcept("Step %s not in hold queue.", id_of(step));
        // The release is recorded only when the hold had messages, and before the state below
        // stops being HOLD.
        if (step->preemptionAndHold().holdMsgs.size() > 0) send_hold_ras(step, Step::STATE_IDLE, false);
        step->state(Step::STATE_IDLE);
    } else if (state == Step::STATE_DEFERRED) {
        if (!deferredqueue.dequeue(step)) cvexcept("Step %s not in deferred queue.", id_of(step));
        step->state(Step::STATE_IDLE);
    } else if (state == Step::STATE_NOTQUEUED) {
        if (step->isQueued()) cvexcept("Step %s NOTQUEUED with QUEUED_STEP flag on.", id_of(step));
        step->dequeue_class_notqueued();
        // Makes enqueue_step_idle give the step a new step_stamp if it comes back queued, rather
        // than keep the one from before.
        step->cm_step_flags |= cmStep::RESTAMP;
        step->state(Step::STATE_IDLE);
    } else if (state == Step::STATE_PREEMPTED || state == Step::STATE_PREEMPT_PENDING) {
        // The preempted filing raised the counters for both states (a step
        // that arrived without its run machine got one at its booking);
        // they come down with it.
        if (backfillScheduling() && step->first_run_mach) change_running_counters(step, false);
        dequeue_preempted(step);
    }
}

// ---- waiting steps ----

void cm::enqueue_step_idle(cmStep* step) {
    // The conditions are judged anew on each filing. The date defers only while it lies ahead:
    // with a start date of 1000 the step is deferred at 999 and queued at 1000. A system hold wins
    // even over a future date.
    const long start_date = step->stepVars().start_date;
    if (step->systemHold()) {
        dprintfx(D_CM, "Step %s enqueued HOLD\n", id_of(step));
        send_hold_ras(step, Step::STATE_HOLD, true);
        step->state(Step::STATE_HOLD);
        if (!enqueue_hold(step)) cvexcept("Step %s already in hold queue.", id_of(step));
    } else if (now_seconds() < start_date) {
        // The queue finds a step by its date: a step queued already must
        // be found under the date it was queued with, before it changes.
        if (deferredqueue.queued(step)) cvexcept("Step %s already in deferred queue.", id_of(step));
        // Must be set before the enqueue below, since the deferred queue orders and finds the step
        // by this date.
        step->holdUntil(start_date);
        dprintfx(D_CM, "Step %s enqueued DEFERRED,start time %d\n", id_of(step), static_cast<int>(start_date));
        send_deferred_ras(step, start_date);
        step->state(Step::STATE_DEFERRED);
        if (!deferredqueue.enqueue(step)) cvexcept("Step %s already in deferred queue.", id_of(step));
    } else {
        step->holdUntil(0);
        if (step->isQueued() && (step->flags() & Step::FLAG_SCHEDD_DOWN)) {
            // The user and group filing is redone for a step flagged FLAG_SCHEDD_DOWN, and
            // isQueued is asked again below because the outcome may differ.
            step->dequeue_usergroup();
            add_to_user(step);
        }
        if (step->isQueued()) {
            // A step that was, say, RUNNING gets a fresh stamp on its return to IDLE. One that was
            // IDLE at its last filing keeps its stamp unless RESTAMP was set elsewhere, for
            // instance on leaving NOTQUEUED.
            if (step->last_status != step->state()) step->cm_step_flags |= cmStep::RESTAMP;
            if (step->cm_step_flags & cmStep::RESTAMP) {
                step->step_stamp = get_based_time();
                step->class_rec->flags |= ClassRec::RESCAN_NEEDED;
            }
            if (meets_global_wait_test(step)) {
                dprintfx(D_CM, "Step %s enqueued globalwait IDLE\n", id_of(step));
                enqueue_globalwait(step);
            }
            // The class queue takes each queued step, including those bound firmly to a
            // reservation, which skip the global wait queue above.
            step->enqueue_class();
        } else {
            step->enqueue_class_notqueued();
            dprintfx(D_CM, "Step %s enqueued NOTQUEUED\n", id_of(step));
        }
    }

    if (!step->first_run_mach) {
        // Without a first run machine nothing is booked, so there is nothing to release and only
        // the leftover numbers are cleared. A step that has one gives its machines back below,
        // unless it waits on the idle queue or is a top dog, in which case it keeps them.
        step->num_nodes = 0;
        step->rc(0);
        step->completed(0);
    } else if (!step->_waitingOnIdleQueue && !step->top_dog_obj && step->hasMachineAssigned()) {
        // A vacated step goes back to its idle form. (No step holds a
        // Quazel block yet, so there is no block to unbind.)
        const bool vacated = step->stepVacated() == 1;
        give_back_machines(step, vacated);
        // Cleared once the step is back in its idle form, so that a later return to IDLE does not
        // transform it again.
        if (vacated) step->stepVacated(0);
        step->num_nodes = 0;
    }
    step->resources_preempted = false;
    check_maxrunning(step);

    if (step->state() != Step::STATE_IDLE) {
        // The step went to HOLD or DEFERRED above. It leaves the user and group trees that match
        // its queued flag, and add_to_user files it again under the new state.
        if (step->isQueued()) {
            step->dequeue_usergroup();
            add_to_user(step);
        } else if (step->flags() & cmStep::MAXQUEUED_FLAGS) {
            step->dequeue_usergroup_notqueued();
            add_to_user(step);
        }
    } else if (!step->isQueued()) {
        // Done last, because the code above tells a waiting step from a held or deferred one by
        // its still being IDLE. From here on IDLE implies queued, which dequeue_step insists on.
        step->state(Step::STATE_NOTQUEUED);
    }
}

// ---- pending and running steps ----

int cm::enqueue_step_running(cmStep* step) {
    // Answers 0 when the step is filed and 1 when it was discarded. VACATE_PENDING counts as
    // running here. Machines are settled first: none in the nodes and no first run machine
    // discards the step, a first run machine with nothing assigned is fatal, and nodes with
    // machines but no first run machine are booked now.
    const bool running = is_running_like(step->state());
    dprintfx(D_CM, running ? "Step %s enqueued RUNNING\n" : "Step %s enqueued PENDING\n", id_of(step));
    if (!first_node_has_machines(step)) {
        if (!step->first_run_mach) {
            discard_step_without_machines(*this, step);
            return 1;
        }
        if (!step->hasMachineAssigned()) cvexcept("No machines assigned to pending or running step %s.", id_of(step));
    } else if (!step->first_run_mach) {
        adopt_unbooked_step(step);
    }
    change_running_counters(step, true);
    step->resources_preempted = false;
    // Read only after the booking above, which can give the step its first run machine.
    cmMachine* machine = step->first_run_mach;
    if (!running) {
        if (machine && !machine->enqueue_pending(step)) cvexcept("Step %s already in pending queue.", id_of(step));
        return 0;
    }
    if (machine && !machine->enqueue_running(step)) cvexcept("Step %s already in running queue.", id_of(step));
    // Past this point the step is running: pending ones have returned, so they touch neither these
    // counts nor the job's attributes.
    change_running_state_counts(step, 1);
    cmJob* job = job_of(step);
    if (machine && job) {
        string attribute("machine.");
        // For a step named step1 whose first run machine is node1, the job gets the attribute
        // machine.step1 with the value node1.
        attribute += step->name();
        dprintfx(D_CM, "Adding to job attributes %s and %s\n", attribute.data(), machine->name.data());
        job->addAttribute(attribute.data(), machine->name);
    }
    return 0;
}

// ---- the small queues ----

int cm::enqueue_hold(cmStep* step) { return insert_unless_present(holdpath, step); }
int cm::dequeue_hold(cmStep* step) { return remove_when_present(holdpath, step); }
int cm::enqueue_completed(cmStep* step) { return insert_unless_present(completedpath, step); }
int cm::dequeue_completed(cmStep* step) { return remove_when_present(completedpath, step); }
int cm::enqueue_minimum(cmStep* step) { return insert_unless_present(minimumpath, step); }
int cm::dequeue_minimum(cmStep* step) { return remove_when_present(minimumpath, step); }

void cm::enqueue_globalwait(cmStep* step) {
    dprintfx(D_QUEUE_DUMP, "%s: before enqueue, globalwaitpath count is %d (secondary=%d)\n", __func__,
             globalwaitpath.count(), secondary_globalwaitpath.count());
    // New arrivals go on the primary path only; the secondary one is consulted when a step leaves.
    // A step filed twice is fatal, before the dirty flag is set or the schedd is told.
    if (!globalwaitpath.enqueue(step)) cvexcept("Step %s already in global wait queue.", id_of(step));
    set_dirty_flag(*this, kGlobalWaitDirty);
    notify_eligible(step, now_seconds());
    dprintfx(D_QUEUE_DUMP, "%s: after enqueue, globalwaitpath count is %d (secondary=%d)\n", __func__,
             globalwaitpath.count(), secondary_globalwaitpath.count());
}

void cm::dequeue_globalwait(cmStep* step) {
    dprintfx(D_QUEUE_DUMP, "%s: before dequeue, globalwaitpath count is %d (secondary=%d)\n", __func__,
             globalwaitpath.count(), secondary_globalwaitpath.count());
    // The secondary path is searched only when the primary does not have the step. Being on
    // neither is fatal, so callers must apply meets_global_wait_test first, as dequeue_step does.
    if (!globalwaitpath.dequeue(step) && !secondary_globalwaitpath.dequeue(step))
        cvexcept("Step %s not in global wait queue.", id_of(step));
    // The position belongs to the queue just left; a stale one would outlive the step's stay
    // there.
    clear_waiting_position(step, __func__);
    dprintfx(D_QUEUE_DUMP, "%s: after dequeue, globalwaitpath count is %d (secondary=%d)\n", __func__,
             globalwaitpath.count(), secondary_globalwaitpath.count());
}

void cm::enqueue_migrating_step(cmStep* step) {
    dprintfx(D_QUEUE_DUMP, "%s: before enqueue, migrating_step_path count is %d\n", __func__,
             migrating_step_path.count());
    if (!migrating_step_path.enqueue(step)) cvexcept("Step %s already in the migrating queue.", id_of(step));
    dprintfx(D_QUEUE_DUMP, "%s: after enqueue, migrating_step_path count is %d\n", __func__,
             migrating_step_path.count());
}

void cm::dequeue_migrating_step(cmStep* step) {
    dprintfx(D_QUEUE_DUMP, "%s: before dequeue, migrating_step_path count is %d\n", __func__,
             migrating_step_path.count());
    // The result is ignored: unlike the global wait queue, taking off a step that is not there is
    // no error.
    migrating_step_path.dequeue(step);
    dprintfx(D_QUEUE_DUMP, "%s: after dequeue, migrating_step_path count is %d\n", __func__,
             migrating_step_path.count());
}

// ---- a waiting step that is not run ----

int cm::remove_step(cmStep* step) {
    // Answers 0 when the step was made NOTRUN and 1 when it was not waiting, in which case nothing
    // changes. The state is tested and changed under one hold of the step's lock, so the step
    // cannot be started in between.
    step->lock();
    const bool waiting = is_idle_like(step->state());
    if (waiting) {
        // Must precede the new state, by which the queue to leave would otherwise be chosen. A
        // held step passes through IDLE here, then NOTRUN files it with the completed steps.
        dequeue_step(step);
        step->state(Step::STATE_NOTRUN);
        enqueue_step(step);
    }
    step->unlock();
    if (!waiting) return 1;
    // Sent after the unlock, so the step's lock is not held while the notice is queued.
    send_not_run_notice(step);
    dprintfx(D_ALWAYS, "Sent JobNotRunCommand to Schedd on %s for immediate step %s.\n",
             step->cm_machine ? step->cm_machine->name.data() : "", id_of(step));
    return 0;
}

// ---- exchanging ordering keys ----

void cm::swap_key(cmStep* cm_step, cmStep* ocm_step) {
    // One fixed priority blocks the whole exchange, dates and counts included, so neither step
    // ends up with a mixture of both keys.
    if ((cm_step->flags() & Step::FLAG_SYSPRIO_FIXED) || (ocm_step->flags() & Step::FLAG_SYSPRIO_FIXED)) return;
    const int mine = cm_step->queueSysprio();
    const int theirs = ocm_step->queueSysprio();
    // Equal priorities skip the setters, but the queue date and step count below still change
    // places. With 10 and 20 the steps end with 20 and 10.
    if (mine != theirs) {
        cm_step->queueSysprio(theirs);
        ocm_step->queueSysprio(mine);
    }
    std::swap(cm_step->adj_q_date, ocm_step->adj_q_date);
    std::swap(cm_step->StepCnt, ocm_step->StepCnt);
}
