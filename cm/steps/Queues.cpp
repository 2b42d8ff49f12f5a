#include "Queues.h"

#include <ctime>
#include <vector>

#include "records/AuxClassRec.h"
#include "records/ClassRec.h"
#include "records/GroupRec.h"
#include "DstgSchedHelper.h"
#include "StepHooks.h"
#include "StepQueueHelpers.h"
#include "StepRas.h"
#include "records/QueueLimit.h"
#include "records/UserRec.h"
#include "daemon/cm.h"
#include "cmStep.h"
#include "config/CvCluster.h"
#include "config/Expression.h"
#include "util/Catalog.h"
#include "cmJob.h"
#include "util/Printer.h"

namespace {

bool on_not_queued_side_only(const cmStep& step) {
    switch (step.state()) {
        case Step::STATE_HOLD:
        case Step::STATE_DEFERRED:
        case Step::STATE_REMOVED:
        case Step::STATE_REMOVE_PENDING:
        case Step::STATE_CANCELED:
        case Step::STATE_NOTRUN:
        case Step::STATE_NOTQUEUED:
        case Step::STATE_COMPLETED:
            return true;
        case Step::STATE_IDLE:
            return (step.flags() & Step::FLAG_SCHEDD_DOWN) != 0;
        default:
            return false;
    }
}

bool in_tree(AuxClassRec::StepTree& tree, cmStep* step) {
    AuxClassRec::StepTree::Cursor_t cursor(0, 5);
    cmStep* found = tree.do_find(cursor, step);
    if (found) found->rel_ref(nullptr);
    return found != nullptr;
}

void check_entry(cmStep* step) {
    const char* id = step->id().data();
    if (in_tree(step->uclass_rec->steptree, step)) cvexcept("Step %s already in user class queue.", id);
    if (in_tree(step->uclass_rec->notqueuedtree, step)) cvexcept("Step %s already in user class not queued queue.", id);
    if (step->user_rec->steps_total <= 0)
        cvexcept("User %s step count zero and step %s is queued.", step->user_rec->name, id);
    if (in_tree(step->gclass_rec->steptree, step)) cvexcept("Step %s already in group class queue.", id);
    if (in_tree(step->gclass_rec->notqueuedtree, step))
        cvexcept("Step %s already in group class not queued queue.", id);
    if (step->group_rec->steps_total <= 0)
        cvexcept("Group %s step count zero and step %s is queued.", step->group_rec->name, id);
}

void insert_not_queued(cmStep* step) {
    step->uclass_rec->notqueuedtree.do_enqueue(step);
    step->gclass_rec->notqueuedtree.do_enqueue(step);
}

void remove_not_queued(cmStep* step) {
    if (!step->uclass_rec->notqueuedtree.do_dequeue(step))
        cvexcept("Step %s not in user class not queued queue.", step->id().data());
    if (!step->gclass_rec->notqueuedtree.do_dequeue(step))
        cvexcept("Step %s not in group class not queued queue.", step->id().data());
}

// The SYSPRIO of the step from its present inputs, into sysprio and, when
// it changed, queueSysprio.
void update_sysprio(cmStep* step) { step->refresh_sysprio(); }

// The job-step dependency: false marks the step not runnable (answers
// false: filing ends); true clears the mark; unknown leaves the step
// unresolved.
struct DependencyOutcome {
    bool filing_continues = true;
    bool unresolved = false;
    string reason;
};

// The RAS record of a step that is not queued or not run: the new state,
// ">:Step not queued." (or not run), ">:Reason:" and the reason line.
void send_not_queued_ras(cmStep* step, int new_state, const string& reason) {
    if (!job_life_ras_wanted(step)) return;
    const char* what = new_state == Step::STATE_NOTRUN ? ">:Step not run." : ">:Step not queued.";
    send_step_state_ras(step, "system event", new_state, {string(what), string(">:Reason:"), reason});
}

string reason_line(const string& text) {
    string line(">>:");
    line += replace_line_breaks(text, ">>:");
    return line;
}

// The time of day as ctime_r writes it, without its line break.
string ctime_text() {
    const time_t now = time(nullptr);
    char buffer[32] = "";
    if (!ctime_r(&now, buffer)) return string();
    string text(buffer);
    return text.length() > 0 && buffer[text.length() - 1] == '\n' ? string(buffer, text.length() - 1) : text;
}

// A step whose dependency can never hold: NOTRUN, its job and schedd told.
void mark_not_runnable(cmStep* step) {
    step->state(Step::STATE_NOTRUN);
    if (cmJob* job = step->cm_job ? step->cm_job : dynamic_cast<cmJob*>(step->job())) {
        string attribute("machine.");
        attribute += step->name();
        job->addAttribute(attribute.data(), string(""));
    }
    step->clearFlag(Step::FLAG_DEPENDENT_STEP);
    string message;
    cv_catmsg(message, 32, 19, "%s: 2544-869 Step %s was marked \"not runnable\" at %s due to dependency.\n",
              cm::thecm ? cm::thecm->myName() : "", step->id().data(), ctime_text().data());
    step->messages(message);
    send_not_run_notice(step);
    insert_not_queued(step);
    dprintfx(D_CM, "Step %s not run; dependency FALSE\n", step->id().data());
    send_not_queued_ras(step, Step::STATE_NOTRUN, reason_line(message));
}

DependencyOutcome resolve_dependency(cmStep* step) {
    DependencyOutcome outcome;
    if (!(step->flags() & Step::FLAG_DEPENDENT_STEP)) return outcome;
    if (step->isQueued()) cvexcept("Unresolved dependent step %s was queued.", step->id().data());
    int value = 1;
    if (step->dependency().length() > 0 && !step->dependencyCanBeEvaluated(&value)) {
        string reason;
        reason.sprintf("Step %s not queued; dependency cannot yet be determined.\n", step->id().data());
        step->static_reasons += reason;
        dprintfx(D_QUEUE_DUMP, "%s", reason.data());
        outcome.unresolved = true;
        outcome.reason = reason;
        return outcome;
    }
    if (!value) {
        mark_not_runnable(step);
        outcome.filing_continues = false;
        return outcome;
    }
    step->clearFlag(Step::FLAG_DEPENDENT_STEP);
    dprintfx(D_CM, "Step %s to be queued; dependency TRUE\n", step->id().data());
    return outcome;
}

void append_not_queued(cmStep* step, int number, const char* fmt, const char* a, const char* b = nullptr) {
    string fragment;
    fragment.sprintf("Step %s not queued; ", step->id().data());
    step->static_reasons += fragment;
    string message;
    cv_catmsg(message, 14, number, fmt, a, b);
    step->static_reasons += message;
}

// The limit test of an idle step: answers false when a record holds it
// back (its reason written, its flags set, filed on the not-queued sides).
bool within_limits(cmStep* step) {
    const int dependent = (step->flags() & Step::FLAG_DEPENDENT_STEP) ? 1 : 0;
    UserRec& user = *step->user_rec;
    GroupRec& group = *step->group_rec;
    const bool user_room = user.test_maxqueued_user(dependent);
    const bool group_room = group.test_maxqueued_group(dependent);
    const bool class_user_room = step->uclass_rec->test_maxqueued(dependent);
    if (user_room && group_room && class_user_room) return true;
    const int reason_start = step->static_reasons.length();
    if (!user_room) {
        append_not_queued(step, 725, "User = %1$s has reached the maximum number of job steps allowed in the queue.\n",
                          user.name);
        step->setFlag(Step::FLAG_USER_MAXQUEUED);
        log_queue_counts("User", user);
    }
    if (!group_room) {
        append_not_queued(step, 726,
                          "Group = %1$s has reached the maximum number of job steps allowed in the queue.\n",
                          group.name);
        step->setFlag(Step::FLAG_GROUP_MAXQUEUED);
        log_queue_counts("Group", group);
    }
    if (!class_user_room) {
        append_not_queued(step, 727,
                          "User = %1$s has reached the maximum number of job steps allowed in the queue for class "
                          "%2$s.\n",
                          user.name, step->uclass_rec->className());
        step->setFlag(Step::FLAG_CLASS_USER_MAXQUEUED);
    }
    const string reason(step->static_reasons.data() + reason_start);
    dprintfx(D_QUEUE_DUMP, "%s", reason.data());
    insert_not_queued(step);
    send_not_queued_ras(step, Step::STATE_NOTQUEUED, reason_line(reason));
    return false;
}

void count_dependent(cmStep* step) {
    count_dependent_in_user_and_group(step);
    step->uclass_rec->incrementDependentStepsQueued();
}


// ---- keeping a user's steps in system order as the user ordered them ----

// Steps the reposition walk may re-key: those it takes out of their state
// queues and files again. A step in another state may sit in ordered trees
// the walk does not re-file (recovery, migration, a reservation's steps),
// so its keys are left alone and the walk goes on past it.
bool refiled_by_walk(cmStep* step) {
    const int state = step->state();
    return state == Step::STATE_IDLE || state == Step::STATE_PREEMPTED || state == Step::STATE_PREEMPT_PENDING;
}

// Whether `other`, a neighbour on the walk's side, is out of system order
// with `cur`: ordered after it (backward) or before it (forward).
bool out_of_order(cmStep* other, cmStep* cur, bool backward) {
    const int order = step_prio_compare(other, cur);
    return backward ? order > 0 : order < 0;
}

// Steps the walk takes part in: on the forward side idle steps only.
bool walks_over(cmStep* other, bool backward) {
    return refiled_by_walk(other) && (backward || other->state() == Step::STATE_IDLE);
}

// The neighbours of `step` in its class-user queued tree, nearest first,
// before (backward) or after it, taken before the walk changes the tree.
// The keys passed along the walk are those of `step`, so the walk can reach
// no further than the first neighbour it takes part in that is in order
// with `step`: the list ends there.
std::vector<cmStep*> neighbours(cmStep* step, bool backward) {
    std::vector<cmStep*> out;
    AuxClassRec::StepTree& tree = step->uclass_rec->steptree;
    AuxClassRec::StepTree::Cursor_t cursor(0, 5);
    cmStep* found = tree.do_find(cursor, step);
    if (!found) return out;
    found->rel_ref(nullptr);
    for (cmStep* s = backward ? tree.previous(cursor) : tree.next(cursor); s;
         s = backward ? tree.previous(cursor) : tree.next(cursor)) {
        out.push_back(s);
        if (out.size() > 1 && walks_over(s, backward) && !out_of_order(s, step, backward)) break;
        if (out.size() == 1 && !out_of_order(s, step, backward)) break;
    }
    return out;
}

// Takes a neighbour out of its group queue and, when the walk refiles it,
// of its state queues; its keys may then change.
void take_out_for_rekey(cm& daemon, cmStep* other) {
    if (!other->gclass_rec->steptree.do_dequeue(other))
        cvexcept("Step %s not in group class queue.", other->id().data());
    if (refiled_by_walk(other)) daemon.dequeue_step(other);
}

void put_back_after_rekey(cm& daemon, cmStep* cur) {
    if (!cur->gclass_rec->steptree.do_enqueue(cur)) cvexcept("Step %s already in group class queue.", cur->id().data());
    if (refiled_by_walk(cur)) daemon.enqueue_step(cur);
    cur->unlock();
}

// Exchanges the keys of two steps of the class-user tree; both leave the
// tree while their keys change, so it stays ordered.
void swap_in_user_tree(cmStep* cur, cmStep* other) {
    AuxClassRec::StepTree& tree = cur->uclass_rec->steptree;
    tree.do_dequeue(cur);
    tree.do_dequeue(other);
    cm::swap_key(cur, other);
    tree.do_enqueue(cur);
    tree.do_enqueue(other);
}

// Walks from `step` to its neighbours (backward: while the system order
// puts the neighbour after the step it is compared with; forward: before),
// passing the keys along so that the user's order decides which step the
// system serves first. Steps the walk does not refile are passed over.
void walk(cm& daemon, cmStep* step, bool backward) {
    const std::vector<cmStep*> others = neighbours(step, backward);
    if (others.empty()) return;
    cmStep* first = others.front();
    dprintfx(D_CM, backward ? "Previous step id - %s, Previous StepCnt %d\n" : "Next step id - %s, Next StepCnt %d\n",
             first->id().data(), first->StepCnt);
    if (!out_of_order(first, step, backward)) return;
    dprintfx(D_CM, backward ? "Reposition previous steps on system queues\n"
                            : "Reposition following steps on system queues\n");
    cmStep* cur = step;
    for (cmStep* other : others) {
        if (!walks_over(other, backward)) continue;
        if (!out_of_order(other, cur, backward)) break;
        // cur, unless it is the step being filed, was taken out (and
        // locked) as the previous neighbour.
        other->lock();
        take_out_for_rekey(daemon, other);
        swap_in_user_tree(cur, other);
        if (cur != step) put_back_after_rekey(daemon, cur);
        cur = other;
    }
    if (cur != step) put_back_after_rekey(daemon, cur);
}

}  // namespace

void count_queued_in_user_and_group(cmStep* step) {
    dprintfx(D_QUEUE_DUMP, "user %s steps_queued incremented to %d.\n", step->user_rec->name,
             ++step->user_rec->steps_queued);
    dprintfx(D_QUEUE_DUMP, "group %s steps_queued incremented to %d.\n", step->group_rec->name,
             ++step->group_rec->steps_queued);
}

void count_dependent_in_user_and_group(cmStep* step) {
    dprintfx(D_QUEUE_DUMP, "user %s dependent_steps_queued incremented to %d.\n", step->user_rec->name,
             ++step->user_rec->dependent_steps_queued);
    dprintfx(D_QUEUE_DUMP, "group %s dependent_steps_queued incremented to %d.\n", step->group_rec->name,
             ++step->group_rec->dependent_steps_queued);
}

void file_released_step(cmStep* step, bool user_and_group_lines) {
    if (step->dependencyCanBeEvaluated()) {
        cm::thecm->addmax_step(step);
        return;
    }
    dprintfx(D_CM, "Step %s dependency cannot be evaluated yet.\n", step->id().data());
    // On the clock of every queue date the daemon gives, which add_to_user
    // compares it with.
    step->max_q_date = static_cast<int>(stepq::now_seconds());
    step->clearFlag(cmStep::MAXQUEUED_FLAGS);
    if (user_and_group_lines) {
        count_queued_in_user_and_group(step);
        count_dependent_in_user_and_group(step);
    } else {
        ++step->user_rec->steps_queued;
        ++step->group_rec->steps_queued;
        ++step->user_rec->dependent_steps_queued;
        ++step->group_rec->dependent_steps_queued;
    }
    step->uclass_rec->incrementStepsQueued();
    step->uclass_rec->incrementDependentStepsQueued();
}

void cm::add_to_user(cmStep* step) {
    dprintfx(D_QUEUE_DUMP, "add_to_user: %s (%s) queued: %d.\n", step->id().data(), Step::stateName(step->state()),
             step->isQueued() ? 1 : 0);
    check_entry(step);
    if (on_not_queued_side_only(*step)) {
        insert_not_queued(step);
        if (step->isQueued()) unqueue_step(step);
        if (step->state() == Step::STATE_IDLE && job_life_ras_wanted(step)) {
            string down;
            down.sprintf(">>:Step's schedd host %s was marked down.",
                         step->cm_machine ? step->cm_machine->name.data() : "");
            send_not_queued_ras(step, Step::STATE_NOTQUEUED, down);
        }
        return;
    }
    if (!DstgSchedHelper::theInstance().evaluateDstgDependency(step)) return;
    const DependencyOutcome dependency = resolve_dependency(step);
    if (!dependency.filing_continues) return;
    if (!step->isQueued()) {
        if (step->state() == Step::STATE_IDLE && !within_limits(step)) return;
        step->clearFlag(cmStep::MAXQUEUED_FLAGS);
        count_queued_in_user_and_group(step);
        step->uclass_rec->incrementStepsQueued();
        if (dependency.unresolved) {
            insert_not_queued(step);
            count_dependent(step);
            if (!(step->state() == Step::STATE_IDLE && step->systemHold())) {
                string line(">>:");
                line += dependency.reason;
                send_not_queued_ras(step, Step::STATE_NOTQUEUED, line);
            }
            return;
        }
        step->cm_step_flags |= cmStep::QUEUED_STEP;
        if (step->max_q_date > step->q_date) {
            step->q_date = step->adj_q_date = step->max_q_date;
            step->_qdate = step->max_q_date - static_cast<int>(NegotiatorTime);
            update_sysprio(step);
            if (dprintf_flag_is_set(D_QUEUE_DUMP)) {
                dprintfx(D_QUEUE_DUMP, "\n");
                dprintfx(D_QUEUE_DUMP, "Queues when setting sysprio in add_to_user:\n");
                show_queues(step);
                dprintfx(D_QUEUE_DUMP, "\n");
            }
        }
    }
    step->uclass_rec->steptree.do_enqueue(step);
    dprintfx(D_CM, "New step id - %s, New StepCnt %d\n", step->id().data(), step->StepCnt);
    walk(*this, step, true);
    walk(*this, step, false);
    if (!step->gclass_rec->steptree.do_enqueue(step)) cvexcept("Step %s already in group class queue.", step->id().data());
}

void cm::addmax_step(cmStep* step) {
    step->lock();
    if (dprintf_flag_is_set(D_QUEUE_DUMP)) {
        dprintfx(D_QUEUE_DUMP, "Adding maxqueued step %s to system queues\n", step->id().data());
        dprintfx(D_QUEUE_DUMP, "\n");
        dprintfx(D_QUEUE_DUMP, "Queues before adding maxqueued step\n");
        show_queues(step);
    }
    // A held-back step is filed NOTQUEUED; taking it out of that queue
    // makes it idle, which is what it must be here.
    dequeue_step(step);
    if (step->state() != Step::STATE_IDLE) cvexcept("Step %s at max queued and not idle.", step->id().data());
    remove_not_queued(step);
    step->clearFlag(cmStep::MAXQUEUED_FLAGS);
    const int now = static_cast<int>(stepq::now_seconds());
    step->q_date = step->adj_q_date = now;
    step->_qdate = now - static_cast<int>(NegotiatorTime);
    update_sysprio(step);
    add_to_user(step);
    enqueue_step(step);
    if (dprintf_flag_is_set(D_QUEUE_DUMP)) {
        dprintfx(D_QUEUE_DUMP, "\n");
        dprintfx(D_QUEUE_DUMP, "Queues after adding maxqueued step\n");
        show_queues(step);
        dprintfx(D_QUEUE_DUMP, "\n");
    }
    step->unlock();
}

void cm::unqueue_step(cmStep* step) {
    step->cm_step_flags &= ~cmStep::QUEUED_STEP;
    dprintfx(D_QUEUE_DUMP, "user %s steps_queued decremented to %d.\n", step->user_rec->name,
             --step->user_rec->steps_queued);
    dprintfx(D_QUEUE_DUMP, "group %s steps_queued decremented to %d.\n", step->group_rec->name,
             --step->group_rec->steps_queued);
    step->uclass_rec->decrementStepsQueued();
    if (step->user_rec->flags & UserRec::AT_LIMIT) step->user_rec->check_maxqueued_user();
    if (step->group_rec->flags & GroupRec::AT_LIMIT) step->group_rec->check_maxqueued_group();
    if (step->uclass_rec->_max_queued) step->uclass_rec->check_maxqueued();
}

void cm::set_rescan_on(cmStep* step, void* skip, void* extra) {
    if (!step || extra) cvexcept("Invalid entry to set_rescan_on (%p %p %p).", static_cast<void*>(step), skip, extra);
    if (step == skip) return;
    step->lock();
    if (step->state() == Step::STATE_IDLE) {
        dprintfx(D_SCHED, "Rescan needed for step %s\n", step->id().data());
        step->step_stamp = thecm ? thecm->get_based_time() : 0.0;
        if (step->class_rec) step->class_rec->flags |= ClassRec::RESCAN_NEEDED;
    }
    step->unlock();
}
