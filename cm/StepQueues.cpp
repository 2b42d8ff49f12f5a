/*
 * Files a step in the queue that matches its state and keeps the counts of its user, group, class
 * and machines in line with that. enqueue_step and dequeue_step branch on the state and call the
 * function for it. A filed step must be dequeued before its state is changed, because dequeue_step
 * searches by the current state. Filing can itself change the state: an idle step may end up held,
 * deferred or not queued, and dequeuing turns those three back to idle. last_status is written
 * after the filing, so the functions called during it still see the previous one.
 */
#include <cstring>

#include "AuxClassRec.h"
#include "ClassRec.h"
#include "GroupRec.h"
#include "NotYetBuilt.h"
#include "Scheduler.h"
#include "UserRec.h"
#include "cm.h"
#include "cmStep.h"
#include "thread/Clock.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"

// Static objects of one source file are constructed in the order they are defined, so the three
// trees stand before the paths built on them.
BTree cm::HoldList{64, step_compare};
BTree cm::CompletedList{64, step_compare};
BTree cm::MinumumList{64, step_compare};
BTreePath<cmStep, cmStep> cm::holdpath{&cm::HoldList};
BTreePath<cmStep, cmStep> cm::completedpath{&cm::CompletedList};
BTreePath<cmStep, cmStep> cm::minimumpath{&cm::MinumumList};

namespace {

// Category of the step termination trace.
constexpr uint64_t kStepTermination = 0x8000;
constexpr int kSoftReservationBinding = 8;
constexpr int kGlobalWaitDirty = 2;
constexpr int kSystemPreemptedDirty = 1;

long now_seconds() { return Clock::current()->now().tv_sec; }

const char* id_of(cmStep* step) { return step->id().data(); }

// The state groups decide which queue dequeue_step searches, so they must agree with the cases of
// enqueue_step. A state regrouped on one side alone would have its steps sought in a queue they
// never entered.
bool is_pending_like(int state) {
    return state == Step::STATE_PENDING || state == Step::STATE_STARTING || state == Step::STATE_RESUME_PENDING;
}

bool is_running_like(int state) { return state == Step::STATE_RUNNING || state == Step::STATE_VACATE_PENDING; }

bool is_completed_like(int state) {
    switch (state) {
        case Step::STATE_REMOVE_PENDING:
        case Step::STATE_COMPLETED:
        case Step::STATE_REMOVED:
        case Step::STATE_CANCELED:
        case Step::STATE_NOTRUN:
            return true;
        default:
            return false;
    }
}

bool first_node_has_machines(cmStep* step) {
    Node* node = step->firstNode();
    return node && node->machineCount() > 0;
}

// Steps bound firmly to a reservation wait in their reservation instead.
bool meets_global_wait_test(cmStep* step) {
    // Both enqueue_step_idle and dequeue_step ask this question, so the answer must not change
    // while a step waits. A later yes would raise an error for an entry that was never made, and a
    // later no would leave the entry behind in the queue.
    const int binding = step->getReservationBindingMethod();
    return binding == 0 || binding == kSoftReservationBinding || step->isContainerStep();
}

// The schedd machine's scheduled count and the user, group and class
// running counts, by one.
void change_running_counters(cmStep* step, bool up) {
    // The schedd machine may be null and is then left out, but the three records are used untested
    // and must be set before a step is filed.
    auto change = [up](ResourceAmount<int>& amount) { up ? amount.increaseReal(1) : amount.decreaseReal(1); };
    if (step->cm_machine) change(step->cm_machine->steps_scheduled);
    change(step->user_rec->steps_running);
    change(step->group_rec->steps_running);
    change(step->class_rec->steps_running);
}

// Counts steps in RUNNING or VACATE_PENDING, whereas steps_running includes pending ones as well.
// A step going from pending to running takes steps_running down and up again, with no net change,
// and raises these three by one.
void change_running_state_counts(cmStep* step, int by) {
    step->user_rec->steps_running_state += by;
    step->group_rec->steps_running_state += by;
    step->uclass_rec->steps_running_state += by;
}

// A step known as pending, running or preempted whose run machines the
// daemon never recorded: it holds the machines its nodes name.
void adopt_unbooked_step(cmStep* step) {
    static NotYetBuilt booking{"Booking of a running step's machine and record resources"};
    note_not_yet_built(booking);
    // Counts nodes, not machines: nodes holding 2, 0 and 1 machines give 2. The callers have
    // checked that the first node has a machine, so the result is at least 1, and dequeue_step
    // raises an error for a pending or running step with 0.
    int nodes_with_machines = 0;
    step->nodes().list.traverse([&nodes_with_machines](Node* node) { nodes_with_machines += node->machineCount() > 0; });
    step->num_nodes = nodes_with_machines;
    step->rc(0);
    step->completed(0);
}

// Logs the five-line notice and terminates a step that has no machine at all.
void discard_step_without_machines(cm& daemon, cmStep* step) {
    dprintfx(D_ALWAYS, ">>>>\n");
    dprintfx(D_ALWAYS, ">>>>\n");
    dprintfx(D_ALWAYS, ">>>> No machines assigned to pending or running step %s; step discarded\n", id_of(step));
    dprintfx(D_ALWAYS, ">>>>\n");
    dprintfx(D_ALWAYS, ">>>>\n");
    // Set first, because enqueue_step_terminated does not change the state itself.
    step->state(Step::STATE_TERMINATED);
    daemon.enqueue_step_terminated(step);
}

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

void set_dirty_flag(cm& daemon, int flag) {
    // The update reads the word and writes it back, so without the lock two threads could lose a
    // bit. With both flags set, 1 and 2 combine to 3.
    LOCK_TRACE(lockNamedWrite, &daemon.queue_dirty_flags_lock, "queue_dirty_flags");
    daemon.queue_dirty_flags |= flag;
    LOCK_TRACE(unlockNamed, &daemon.queue_dirty_flags_lock, "queue_dirty_flags");
}

void clear_waiting_position(cmStep* step, const char* caller) {
    step->waitingqueueLock(caller);
    step->queueId(0);
    step->queueIndex(0);
    step->waitingqueueUnLock(caller);
}

// The not-queued filing of a dependent step lowers the queued and
// dependent counts its dependency had raised.
void uncount_dependent_step(cmStep* step) {
    // The decrements stand inside the arguments of the trace calls, so removing a trace line would
    // remove the count change with it. The traces of the preempted queues below change their
    // counts the same way.
    UserRec& user = *step->user_rec;
    GroupRec& group = *step->group_rec;
    dprintfx(D_QUEUE_DUMP, "user %s steps_queued decremented to %d.\n", user.name, --user.steps_queued);
    dprintfx(D_QUEUE_DUMP, "user %s dependent_steps_queued decremented to %d.\n", user.name,
             --user.dependent_steps_queued);
    dprintfx(D_QUEUE_DUMP, "group %s steps_queued decremented to %d.\n", group.name, --group.steps_queued);
    dprintfx(D_QUEUE_DUMP, "group %s dependent_steps_queued decremented to %d.\n", group.name,
             --group.dependent_steps_queued);
    step->uclass_rec->decrementStepsQueued();
    step->uclass_rec->decrementDependentStepsQueued();
}

bool preempted_by_user(cmStep* step) {
    // The first word must be exactly "user". The text "  user 3" passes; "users" and "user7.1" do
    // not, since a space or the end must follow the four letters. That fifth character is read
    // only after all four have matched, so a shorter text is not overrun.
    const char* text = step->preemptingStepId().data();
    while (*text == ' ') ++text;
    return std::strncmp(text, "user", 4) == 0 && (text[4] == '\0' || text[4] == ' ');
}

void rescan_steps_of(BTreeManager<cmStep, cmStep>& tree, cmStep* skip) {
    tree.scan(cm::set_rescan_on, skip, nullptr);
}

}  // namespace

bool cm::backfillScheduling() const { return the_scheduler && the_scheduler->algo_type() == HARD_ALGO; }

// ---- filing by state ----

void cm::enqueue_step(cmStep* step) {
    dprintfx(D_CM, "enqueue_step %s.\n", id_of(step));
    // Read once, because the filing functions may change it and the branch must follow the state
    // the step arrived with.
    const int state = step->state();
    if ((is_pending_like(state) || state == Step::STATE_RUNNING) && step->_recovery_step) recoverypath.enqueue(step);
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
        // HOLD and DEFERRED come out of filing an idle step and are not accepted as a request.
        // dequeue_step turns both back to IDLE, so a step taken off its queue there does not
        // arrive with either.
        case Step::STATE_HOLD:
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
    // A discarded, repeated or terminated step keeps its old last_status. For the others the state
    // is read again, since filing may have changed it: an IDLE step under system hold is recorded
    // as HOLD, and last_stamp moves only if the previous record was something else.
    if (!record_status) return;
    if (step->last_status != step->state()) step->last_stamp = now_seconds();
    step->last_status = step->state();
}

void cm::dequeue_step(cmStep* step) {
    dprintfx(D_CM, "dequeue_step %s.\n", id_of(step));
    // The answer is not tested: a step marked for recovery may have been filed in a state, such as
    // IDLE, that did not put it on this path.
    if (step->_recovery_step) recoverypath.dequeue(step);
    const int state = step->state();
    if (state == Step::STATE_IDLE) {
        if (!step->isQueued()) cvexcept("Step %s IDLE and QUEUED_STEP flag is not on.", id_of(step));
        // A step found here has machines assigned although it is still idle, so they are given
        // back. Not being found is normal.
        if (assignedqueue.dequeue(step)) {
            step->decrement_count();
            step->removeMachines();
            step->num_nodes = 0;
        }
        if (meets_global_wait_test(step)) {
            dprintfx(D_CM, "Dequeue %s from globalwait queue\n", id_of(step));
            dequeue_globalwait(step);
        }
        step->dequeue_class();
    } else if (is_pending_like(state)) {
        if (step->num_nodes == 0) cvexcept("No processors assigned to pending step %s", id_of(step));
        change_running_counters(step, false);
        // A step adopted without a run machine entered no machine queue, so there is none to
        // leave. Its running counters were raised all the same and have come down above.
        if (step->first_run_mach && !step->first_run_mach->pendingstepspath.dequeue(step))
            cvexcept("Step %s not in pending queue.", id_of(step));
    } else if (is_running_like(state)) {
        if (step->num_nodes == 0) cvexcept("No processors assigned to running step %s", id_of(step));
        change_running_counters(step, false);
        change_running_state_counts(step, -1);
        if (step->first_run_mach && !step->first_run_mach->runningstepspath.dequeue(step))
            cvexcept("Step %s not in running queue.", id_of(step));
    } else if (is_completed_like(state)) {
        if (!dequeue_completed(step)) cvexcept("Step %s not in completed queue.", id_of(step));
    } else if (state == Step::STATE_TERMINATED) {
        cvexcept("Step %s already terminated.", id_of(step));
    } else if (state == Step::STATE_HOLD) {
        if (!dequeue_hold(step)) cvexcept("Step %s not in hold queue.", id_of(step));
        // Back to IDLE so that the step can be handed to enqueue_step again, which refuses HOLD.
        step->state(Step::STATE_IDLE);
    } else if (state == Step::STATE_DEFERRED) {
        if (!deferredqueue.dequeue(step)) cvexcept("Step %s not in deferred queue.", id_of(step));
        step->state(Step::STATE_IDLE);
    } else if (state == Step::STATE_NOTQUEUED) {
        if (step->isQueued()) cvexcept("Step %s NOTQUEUED with QUEUED_STEP flag on.", id_of(step));
        step->dequeue_class_notqueued();
        // RESTAMP makes the next idle filing give the step a new step_stamp and mark its class for
        // rescan, provided the step is queued by then.
        step->cm_step_flags |= cmStep::RESTAMP;
        step->state(Step::STATE_IDLE);
    } else if (state == Step::STATE_PREEMPTED || state == Step::STATE_PREEMPT_PENDING) {
        // The preempted filing raised the counters for both states (unless
        // the step arrived without its run machine); they come down with it.
        if (backfillScheduling() && step->first_run_mach) change_running_counters(step, false);
        dequeue_preempted(step);
    }
}

// ---- waiting steps ----

void cm::enqueue_step_idle(cmStep* step) {
    const long start_date = step->stepVars().start_date;
    // The hold wins over the start date. Without a hold and with a start date of 1600, a step
    // filed at 1599 is deferred and one filed at 1600 is not; a start date of 0 defers nothing.
    if (step->systemHold()) {
        dprintfx(D_CM, "Step %s enqueued HOLD\n", id_of(step));
        step->state(Step::STATE_HOLD);
        if (!enqueue_hold(step)) cvexcept("Step %s already in hold queue.", id_of(step));
    } else if (now_seconds() < start_date) {
        step->holdUntil(start_date);
        dprintfx(D_CM, "Step %s enqueued DEFERRED,start time %d\n", id_of(step), static_cast<int>(start_date));
        step->state(Step::STATE_DEFERRED);
        if (!deferredqueue.enqueue(step)) cvexcept("Step %s already in deferred queue.", id_of(step));
    } else {
        step->holdUntil(0);
        if (step->isQueued() && (step->flags() & Step::FLAG_SCHEDD_DOWN)) {
            step->dequeue_usergroup();
            add_to_user(step);
        }
        if (step->isQueued()) {
            // A change of state since the last filing, such as RUNNING to IDLE, earns a new stamp.
            // A step refiled from IDLE to IDLE keeps its stamp unless RESTAMP is already set.
            if (step->last_status != step->state()) step->cm_step_flags |= cmStep::RESTAMP;
            if (step->cm_step_flags & cmStep::RESTAMP) {
                step->step_stamp = get_based_time();
                step->class_rec->flags |= ClassRec::RESCAN_NEEDED;
            }
            if (meets_global_wait_test(step)) {
                dprintfx(D_CM, "Step %s enqueued globalwait IDLE\n", id_of(step));
                enqueue_globalwait(step);
            }
            step->enqueue_class();
        } else {
            step->enqueue_class_notqueued();
            dprintfx(D_CM, "Step %s enqueued NOTQUEUED\n", id_of(step));
        }
    }

    // Without a run machine there is nothing to give back, and the figures of an earlier run are
    // zeroed. Otherwise the machines are returned, unless the step waits on the idle queue or has
    // a top_dog_obj; such a step keeps its assignment.
    if (!step->first_run_mach) {
        step->num_nodes = 0;
        step->rc(0);
        step->completed(0);
    } else if (!step->_waitingOnIdleQueue && !step->top_dog_obj && step->hasMachineAssigned()) {
        // The counts are lowered while the machines are still attached. The other places that give
        // machines back keep the same order.
        step->decrement_count();
        if (step->step_vacated == 1) {
            static NotYetBuilt vacated{"Return of a vacated step to its idle form"};
            note_not_yet_built(vacated);
            step->step_vacated = 0;
        }
        step->removeMachines();
        step->num_nodes = 0;
    }
    step->resources_preempted = false;
    check_maxrunning(step);

    // The state tested here is the outcome of the filing above. A step now held or deferred is
    // filed anew under its user and group. An IDLE step without the queued flag becomes NOTQUEUED
    // last of all, which is why dequeue_step can insist on the flag for every IDLE step.
    if (step->state() != Step::STATE_IDLE) {
        if (step->isQueued()) {
            step->dequeue_usergroup();
            add_to_user(step);
        } else if (step->flags() & cmStep::MAXQUEUED_FLAGS) {
            step->dequeue_usergroup_notqueued();
            add_to_user(step);
        }
    } else if (!step->isQueued()) {
        step->state(Step::STATE_NOTQUEUED);
    }
}

// ---- pending and running steps ----

int cm::enqueue_step_running(cmStep* step) {
    // Answers 1 when the step was discarded as TERMINATED, which keeps enqueue_step from recording
    // a status, and 0 once it is filed.
    const bool running = is_running_like(step->state());
    dprintfx(D_CM, running ? "Step %s enqueued RUNNING\n" : "Step %s enqueued PENDING\n", id_of(step));
    // Node machines without a run machine mean a step to adopt, and neither of them means a step
    // to discard. A run machine without machines on the first node is accepted if
    // hasMachineAssigned confirms it, and is an error if not.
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
    cmMachine* machine = step->first_run_mach;
    if (!running) {
        if (machine && !machine->pendingstepspath.enqueue(step))
            cvexcept("Step %s already in pending queue.", id_of(step));
        return 0;
    }
    if (machine && !machine->runningstepspath.enqueue(step)) cvexcept("Step %s already in running queue.", id_of(step));
    change_running_state_counts(step, 1);
    if (machine) {
        static NotYetBuilt attribute{"Run machine of a step as an attribute of its job"};
        note_not_yet_built(attribute);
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
    if (!globalwaitpath.enqueue(step)) cvexcept("Step %s already in global wait queue.", id_of(step));
    set_dirty_flag(*this, kGlobalWaitDirty);
    // The eligibility notice to the schedd comes with the step's
    // transactions; the time is kept here.
    step->eligible(now_seconds());
    dprintfx(D_QUEUE_DUMP, "%s: after enqueue, globalwaitpath count is %d (secondary=%d)\n", __func__,
             globalwaitpath.count(), secondary_globalwaitpath.count());
}

void cm::dequeue_globalwait(cmStep* step) {
    dprintfx(D_QUEUE_DUMP, "%s: before dequeue, globalwaitpath count is %d (secondary=%d)\n", __func__,
             globalwaitpath.count(), secondary_globalwaitpath.count());
    // enqueue_globalwait uses the first path alone, but the step may sit on the secondary one by
    // now, so that is searched when the first has no entry. Absence from both is an error.
    if (!globalwaitpath.dequeue(step) && !secondary_globalwaitpath.dequeue(step))
        cvexcept("Step %s not in global wait queue.", id_of(step));
    clear_waiting_position(step, __func__);
    dprintfx(D_QUEUE_DUMP, "%s: after dequeue, globalwaitpath count is %d (secondary=%d)\n", __func__,
             globalwaitpath.count(), secondary_globalwaitpath.count());
}

// ---- ended and terminated steps ----

int cm::enqueue_step_completed(cmStep* step, int calling_itself) {
    const int state = step->state();
    switch (state) {
        case Step::STATE_REMOVE_PENDING:
        case Step::STATE_REMOVED:
        case Step::STATE_CANCELED:
            dprintfx(D_CM, "Step %s enqueued %s\n", id_of(step), Step::stateName(state));
            step->rc(1001);
            break;
        case Step::STATE_NOTRUN:
            dprintfx(D_CM, "Step %s enqueued NOTRUN\n", id_of(step));
            step->rc(1002);
            break;
        default:
            dprintfx(D_CM, "Step %s enqueued COMPLETED; completion code %d\n", id_of(step), step->rc());
            // A second COMPLETED filing ends here, before a queue or count is touched, and the
            // answer 1 makes enqueue_step leave the record alone.
            if (step->last_status == Step::STATE_COMPLETED) {
                dprintfx(D_ALWAYS, "Step %s already COMPLETED\n", id_of(step));
                return 1;
            }
    }
    const bool assigned = step->hasMachineAssigned();
    // True for a step that still occupies booked resources under the backfill scheduler. A step
    // that was preempted, or whose resources were, is left out and its running counters are not
    // touched in this function.
    const bool hard_and_using_res = backfillScheduling() && (step->cm_step_flags & cmStep::TRACKER_BOOKED) &&
                                    step->first_run_mach && assigned && step->lastState() != Step::STATE_PREEMPTED &&
                                    !step->resources_preempted;
    const bool dependent_uncounted =
        (step->flags() & Step::FLAG_DEPENDENT_STEP) && !(step->flags() & cmStep::MAXQUEUED_FLAGS);

    if (state == Step::STATE_REMOVE_PENDING) {
        if (!enqueue_completed(step)) cvexcept("Step %s already in completed queue.", id_of(step));
        if (step->isQueued()) {
            step->dequeue_usergroup();
            add_to_user(step);
        } else if (dependent_uncounted) {
            uncount_dependent_step(step);
        } else {
            step->clearFlag(cmStep::MAXQUEUED_FLAGS);
        }
        // Until its removal completes the step keeps counting as running.
        if (hard_and_using_res) change_running_counters(step, true);
        return 0;
    }

    if (step->first_run_mach && assigned) {
        if (the_scheduler && the_scheduler->algo_type() == HOLD_AND_DEFER_ALGO && step->num_nodes >= 1) {
            cmMachine* machine = step->first_run_mach;
            lockMachineWrite(machine->machine_lock(), machine->name.data(), __func__, __LINE__);
            dprintfx(D_CM, "set machine rescan in machine %s \n", machine->name.data());
            machine->rescan_machine();
            unlockMachine(machine->machine_lock(), machine->name.data(), __func__, __LINE__);
        }
        // Takes back the raise made at the REMOVE_PENDING filing, since dequeue_step leaves the
        // counters alone for ended states. With a class count of 4, leaving RUNNING gives 3,
        // filing REMOVE_PENDING gives 4 and this line gives 3 again.
        if (hard_and_using_res && step->lastState() == Step::STATE_REMOVE_PENDING) change_running_counters(step, false);
        step->decrement_count();
        step->removeMachines();
    }
    step->num_nodes = 0;
    if (step->isQueued()) step->dequeue_usergroup();
    if (!calling_itself) {
        static NotYetBuilt dependents{"Release of the dependent steps of an ended step"};
        note_not_yet_built(dependents);
    }
    if (!enqueue_completed(step)) cvexcept("Step %s already in completed queue.", id_of(step));
    if (step->isQueued()) {
        add_to_user(step);
    } else {
        step->clearFlag(cmStep::MAXQUEUED_FLAGS);
    }
    check_maxrunning(step);
    if (step->completed() == 0) step->completed(now_seconds());
    // Clearing the flag lets a step end just once. A REMOVE_PENDING step has returned above with
    // the flag still on, and a second final filing would raise this error.
    if (!(step->cm_step_flags & cmStep::ACTIVE_IN_JOB)) cvexcept("Step %s not active in job.", id_of(step));
    step->cm_step_flags &= ~cmStep::ACTIVE_IN_JOB;
    static NotYetBuilt job_completed{"Completion of the job of an ended step"};
    note_not_yet_built(job_completed);
    return 0;
}

void cm::enqueue_step_terminated(cmStep* step) {
    dprintfx(D_CM | kStepTermination, "Step %s enqueued TERMINATED\n", id_of(step));
    dprintfx(kStepTermination, "enqueue_step_terminated(%s): removing step from global_steppath.\n", id_of(step));
    // global_steppath is searched by id, not by step, and its dequeue takes the address of a
    // string.
    string id = step->id();
    // The tree's reference goes with the removal; the caller keeps its own.
    step->get_ref(__func__);
    dprintfx(D_LOCKING, "%s: Attempting to acquire lock for global_steppath\n", __func__);
    const int removed = global_steppath.dequeue(&id);
    dprintfx(D_LOCKING, "%s: Acquired, and released lock for global_steppath\n", __func__);
    if (!removed) cvexcept("Step %s not in global step queue.", id_of(step));
    if (step->num_nodes > 0) {
        step->decrement_count();
        step->removeMachines();
    } else {
        step->num_nodes = 1;
    }
    // Still on when a step is terminated without having been filed as ended, as a discarded one
    // may be; enqueue_step_completed clears it otherwise.
    if (step->cm_step_flags & cmStep::ACTIVE_IN_JOB) {
        step->cm_step_flags &= ~cmStep::ACTIVE_IN_JOB;
        static NotYetBuilt job_completed{"Completion of the job of an ended step"};
        note_not_yet_built(job_completed);
    }
    if (step->isQueued()) {
        dprintfx(kStepTermination, "enqueue_step_terminated(%s): removing step from user and group queues.\n",
                 id_of(step));
        step->dequeue_usergroup();
        unqueue_step(step);
    } else {
        dprintfx(kStepTermination, "enqueue_step_terminated(%s): removing step from user and group notqueued queues.\n",
                 id_of(step));
        step->dequeue_usergroup_notqueued();
    }
    --step->user_rec->steps_total;
    --step->group_rec->steps_total;
    if (step->cm_machine) {
        dprintfx(kStepTermination, "enqueue_step_terminated(%s): removing step from schedd_steppath.\n", id_of(step));
        if (!step->cm_machine->schedd_steppath.dequeue(step)) cvexcept("Step %s not in schedd queue.", id_of(step));
    }
    // Absence from the orphan path is normal and no error, unlike absence from the global and
    // schedd paths above.
    if (orphanpath.dequeue(step))
        dprintfx(D_RESERVATION, "RES: enqueue_step_terminated: Step %s has been removed from the orphanpath.\n",
                 id_of(step));
    // This may be the last reference, so nothing after it may touch the step.
    step->rel_ref(__func__);
}

// ---- preempted steps ----

void cm::enqueue_step_preempted(cmStep* step) {
    if (!first_node_has_machines(step)) {
        if (step->first_run_mach) cvexcept("No machines assigned to pending or running step %s.", id_of(step));
        discard_step_without_machines(*this, step);
        return;
    }
    // Without a run machine the running counters are not raised. dequeue_step makes the same two
    // tests before lowering them, so a raise is matched by one lowering.
    const bool recovery_mode = step->first_run_mach == nullptr;
    if (recovery_mode) adopt_unbooked_step(step);
    if (backfillScheduling() && !recovery_mode) change_running_counters(step, true);
    if (preempted_by_user(step)) {
        dprintfx(D_CM, "Step %s enqueued user preempted\n", id_of(step));
        enqueue_userpreempted(step);
    } else {
        dprintfx(D_CM, "Step %s enqueued system preempted\n", id_of(step));
        enqueue_systempreempted(step);
    }
}

void cm::enqueue_systempreempted(cmStep* step) {
    dprintfx(D_CM, "enqueue_systempreempted:  systempreemptedpath count is %d.\n", systempreemptedpath.count());
    if (!systempreemptedpath.enqueue(step)) cvexcept("Step %s already in system preempted queue.", id_of(step));
    set_dirty_flag(*this, kSystemPreemptedDirty);
    dprintfx(D_CM, "enqueue_systempreempted:  after enqueue, systempreemptedpath.count is %d\n",
             systempreemptedpath.count());
    ++step->uclass_rec->sys_preempted_steps_queued;
    dprintfx(D_CM, "enqueue_systempreempted: user_rec sys_preempted_steps_queued = %d , group_rec sys_preempted_steps_queued=%d \n",
             ++step->user_rec->sys_preempted_steps_queued, ++step->group_rec->sys_preempted_steps_queued);
}

void cm::enqueue_userpreempted(cmStep* step) {
    dprintfx(D_CM, "enqueue_userpreempted:  userpreemptedpath count is %d.\n", userpreemptedpath.count());
    // This path is searched by step id, whereas systempreemptedpath takes the step itself;
    // dequeue_userpreempted has to use the same kind of key.
    string id = step->id();
    if (!userpreemptedpath.enqueue(step, &id)) cvexcept("Step %s already in user preempted queue.", id_of(step));
    dprintfx(D_CM, "enqueue_userpreempted:  after enqueue, userpreemptedpath.count is %d\n", userpreemptedpath.count());
    ++step->uclass_rec->user_preempted_steps_queued;
    dprintfx(D_CM, "enqueue_userpreempted: user_rec user_preempted_steps_queued = %d , group_rec user_preempted_steps_queued=%d \n",
             ++step->user_rec->user_preempted_steps_queued, ++step->group_rec->user_preempted_steps_queued);
}

int cm::dequeue_systempreempted(cmStep* step) {
    dprintfx(D_CM, "dequeue_systempreempted:  systempreemptedpath count is %d.\n", systempreemptedpath.count());
    const int removed = systempreemptedpath.dequeue(step);
    dprintfx(D_CM, "dequeue_systempreempted:  systempreemptedpath.dequeue returned %d.\n", removed);
    dprintfx(D_CM, "dequeue_systempreempted:  systempreemptedpath count is %d.\n", systempreemptedpath.count());
    // Not found is an ordinary answer: no count has changed, and dequeue_preempted goes on to the
    // user queue.
    if (!removed) return 0;
    --step->uclass_rec->sys_preempted_steps_queued;
    dprintfx(D_CM, "dequeue_systempreempted: user_rec sys_preempted_steps_queued = %d , group_rec sys_preempted_steps_queued=%d \n",
             --step->user_rec->sys_preempted_steps_queued, --step->group_rec->sys_preempted_steps_queued);
    clear_waiting_position(step, __func__);
    return 1;
}

int cm::dequeue_userpreempted(cmStep* step) {
    dprintfx(D_CM, "dequeue_userpreempted:  userpreemptedpath count is %d.\n", userpreemptedpath.count());
    string id = step->id();
    const int removed = userpreemptedpath.dequeue(&id);
    dprintfx(D_CM, "dequeue_userpreempted:  userpreemptedpath.dequeue returned %d.\n", removed);
    dprintfx(D_CM, "dequeue_userpreempted:  userpreemptedpath count is %d.\n", userpreemptedpath.count());
    if (!removed) return 0;
    --step->uclass_rec->user_preempted_steps_queued;
    dprintfx(D_CM, "dequeue_userpreempted: user_rec user_preempted_steps_queued = %d , group_rec user_preempted_steps_queued=%d \n",
             --step->user_rec->user_preempted_steps_queued, --step->group_rec->user_preempted_steps_queued);
    return 1;
}

void cm::dequeue_preempted(cmStep* step) {
    // Both queues are tried instead of asking preempted_by_user, so the step is found even if its
    // preempting id has changed since it was filed.
    if (dequeue_systempreempted(step)) return;
    dprintfx(D_CM, "dequeue_systempreempted returned 0, step not found\n");
    if (dequeue_userpreempted(step)) return;
    dprintfx(D_CM, "dequeue_userpreempted returned 0, step not found\n");
    cvexcept("Step %s not found in systempreempted or userpreempted queues.", id_of(step));
}

// ---- running limits ----

void cm::check_maxrunning(cmStep* step) {
    // last_status still holds the previous filing here. Unless that was one of these four states,
    // this filing has freed no running slot and nobody needs a rescan.
    const int last = step->last_status;
    if (last != Step::STATE_PENDING && last != Step::STATE_STARTING && last != Step::STATE_RUNNING &&
        last != Step::STATE_VACATE_PENDING)
        return;
    cmMachine* schedd = step->cm_machine;
    // The count has already been lowered, so a count one below the limit means it stood exactly at
    // the limit and a slot has just opened. With a limit of 5, a count of 4 starts a rescan; at 3
    // a slot was free before, so this limit was not holding steps back.
    if (schedd && schedd->steps_scheduled.getReal() + 1 == schedd->max_steps_scheduled)
        rescan_steps_of(schedd->schedd_steppath, step);
    UserRec& user = *step->user_rec;
    // A user's steps are spread over one tree for each of the user's class records, so all of them
    // are walked; the group below is handled alike.
    if (user.steps_running.getReal() + 1 == user.max_steps_running)
        for (AuxClassRec* rec = user.uclasstree.first(); rec; rec = user.uclasstree.next())
            rescan_steps_of(rec->steptree, step);
    GroupRec& group = *step->group_rec;
    if (group.steps_running.getReal() + 1 == group.max_steps_running)
        for (AuxClassRec* rec = group.gclasstree.first(); rec; rec = group.gclasstree.next())
            rescan_steps_of(rec->steptree, step);
}
