// Steps that leave the running world: ended steps (COMPLETED, REMOVED,
// CANCELED, NOTRUN) and steps being removed (REMOVE_PENDING) go to the
// completed queue, where an ended named step gives its job its return code
// and releases the steps of its job that depend on it; TERMINATED steps
// leave every tree of the daemon. Both tell the data-staging dependencies
// of their end. Preempted steps wait in the
// system-preempted or user-preempted queue. check_maxrunning re-opens
// waiting steps when a running limit frees a place.

#include <algorithm>
#include <cstring>
#include <vector>

#include "records/AuxClassRec.h"
#include "records/ClassRec.h"
#include "records/GroupRec.h"
#include "DstgSchedHelper.h"
#include "base/SchedulerNotices.h"
#include "StepHooks.h"
#include "StepQueueHelpers.h"
#include "records/UserRec.h"
#include "daemon/cm.h"
#include "cmStep.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"

using namespace stepq;

namespace {

// Category of the step termination trace.
constexpr uint64_t kStepTermination = 0x8000;

// The not-queued filing of a dependent step lowers the queued and
// dependent counts its dependency had raised.
void uncount_dependent_step(cmStep* step) {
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
    const char* text = step->preemptingStepId().data();
    while (*text == ' ') ++text;
    return std::strncmp(text, "user", 4) == 0 && (text[4] == '\0' || text[4] == ' ');
}

// Marks the idle steps of a tree for rescan. The steps are collected under
// the tree's lock and stamped after it is given back, so no step lock is
// taken under a tree lock (terminating a step takes tree locks under the
// step's own).
void rescan_steps_of(BTreeManager<cmStep, cmStep>& tree, cmStep* skip) {
    Vector<cmStep*> steps;
    tree.scan([](cmStep* s, void* list, void*) {
        s->get_ref(nullptr);
        static_cast<Vector<cmStep*>*>(list)->insert(s);
    }, &steps, nullptr);
    for (int i = 0; i < steps.size(); ++i) {
        cm::set_rescan_on(steps[i], skip, nullptr);
        steps[i]->rel_ref(nullptr);
    }
}

// The return code of a completion code: the exit status of a step that
// exited, otherwise the code itself.
int return_code_of(int code) {
    if (code != 1001 && code != 1002 && (code & 0x7f) == 0) return (code >> 8) & 0xff;
    return code;
}

bool is_named_step(cmStep* step) { return static_cast<unsigned char>(step->name().data()[0]) >= 'A'; }

bool is_finished_for_filing(int state) {
    return state == Step::STATE_NOTRUN || state == Step::STATE_COMPLETED || state == Step::STATE_REMOVED ||
           state == Step::STATE_REMOVE_PENDING;
}

void lock_dependent(cmStep* step) {
    dprintfx(D_LOCKING, " LOCK: Requested lock for step %s in cm::enqueue_step_completed\n", id_of(step));
    step->lock();
    dprintfx(D_LOCKING, " LOCK: Acquired lock for step %s in cm::enqueue_step_completed\n", id_of(step));
}

// The later steps of the job that depend on `step`, taken out of their
// queues and not-queued trees, each with a reference; in job order.
std::vector<cmStep*> take_out_dependents(cm& daemon, cmStep* step, Job* job) {
    std::vector<cmStep*> aside;
    UiLink<JobStep>* link = nullptr;
    JobStep* s = job->getFirstJobStep(link);
    while (s && std::strcmp(s->id().data(), id_of(step)) != 0) s = job->getNextJobStep(link);
    if (!s) cvexcept("Sustaining step %s cannot be found.", id_of(step));
    for (s = job->getNextJobStep(link); s; s = job->getNextJobStep(link)) {
        auto* later = dynamic_cast<cmStep*>(s);
        if (!later) continue;
        lock_dependent(later);
        if (later->flags() & Step::FLAG_DEPENDENT_STEP) {
            if (later->state() == Step::STATE_IDLE)
                cvexcept("Dependent step %s is IDLE and should be NOTQUEUED.", id_of(later));
            // A step held back by its data-staging dependency was never
            // counted for its job-step dependency.
            if (later->state() == Step::STATE_NOTQUEUED && !(later->cm_step_flags & cmStep::STAGING_HELD)) {
                if (!(later->flags() & cmStep::MAXQUEUED_FLAGS))
                    uncount_dependent_step(later);
                else
                    later->max_q_date = static_cast<int>(now_seconds());
            }
            daemon.dequeue_step(later);
            later->dequeue_usergroup_notqueued();
            later->get_ref(__func__);
            aside.push_back(later);
        }
        later->unlock();
    }
    return aside;
}

// Files the steps set aside again: add_to_user decides on their dependency
// anew.
void refile_dependents(cm& daemon, const std::vector<cmStep*>& aside) {
    for (cmStep* later : aside) {
        lock_dependent(later);
        daemon.add_to_user(later);
        if (is_finished_for_filing(later->state()))
            daemon.enqueue_step_completed(later, 1);
        else
            daemon.enqueue_step(later);
        later->unlock();
        later->rel_ref(__func__);
    }
}

// The initiators a preempted step holds on each of its run machines, added
// to (by +1) or taken from (by -1) the machine's preempted counts under
// that machine's lock, one machine at a time. The run slots hold one entry
// per node and machine, so a machine that serves two nodes is met twice:
// it is counted once, with what every node uses there.
void count_preempted_initiators(cmStep* step, int by, const char* fn) {
    const int machines = step->num_nodes > 0 ? step->num_nodes : 1;
    std::vector<cmMachine*> counted;
    for (int i = 0; i < machines; ++i) {
        cmMachine* m = step->runMachine(i);
        if (!m || std::find(counted.begin(), counted.end(), m) != counted.end()) continue;
        counted.push_back(m);
        int initiators = 0;
        step->nodes().list.traverse([m, &initiators](Node* node) {
            if (NodeMachineUsage* usage = node->machineUsage(m->name)) initiators += node->initiatorCount(*usage);
        });
        lockMachineWrite(m->machine_lock(), m->name.data(), fn, __LINE__);
        const bool dstg = step->isDstgStep();
        int& count = dstg ? m->dstg_preempted_initiators : m->preempted_initiators;
        count += by * initiators;
        const char* what = by > 0 ? "incremented" : "decremented";
        if (dstg)
            dprintfx(D_CM, "%s: dstg_preempted_initiators %s to %d on machine %s\n", fn, what, count, m->name.data());
        else
            dprintfx(D_CM, "%s: preempted_initiators %s to %d on machine %s\n", fn, what, count, m->name.data());
        unlockMachine(m->machine_lock(), m->name.data(), fn, __LINE__);
    }
}

}  // namespace

// ---- ended steps ----

int cm::enqueue_step_completed(cmStep* step, int calling_itself) {
    const int state = step->state();
    switch (state) {
        case Step::STATE_REMOVE_PENDING:
        case Step::STATE_REMOVED:
        case Step::STATE_CANCELED:
            dprintfx(D_CM, "Step %s enqueued %s\n", id_of(step),
                     state == Step::STATE_REMOVE_PENDING ? "REMOVE_PENDING"
                                                          : (state == Step::STATE_REMOVED ? "REMOVED" : "CANCELED"));
            step->rc(1001);
            break;
        case Step::STATE_NOTRUN:
            dprintfx(D_CM, "Step %s enqueued NOTRUN\n", id_of(step));
            step->rc(1002);
            break;
        default:
            dprintfx(D_CM, "Step %s enqueued COMPLETED; completion code %d\n", id_of(step), step->rc());
            if (step->last_status == Step::STATE_COMPLETED) {
                dprintfx(D_ALWAYS, "Step %s already COMPLETED\n", id_of(step));
                return 1;
            }
    }
    if (migrating_step_path.find_r(step)) {
        step->rel_ref(nullptr);
        dequeue_migrating_step(step);
    }
    // A step that ends while it migrates gives its migration back first:
    // the release of its own machines below then finds only those.
    if (step->migration_in_progress > 0 || step->hasMigrationNodes()) step->freeMigrationResource();
    const bool assigned = step->hasMachineAssigned();
    const bool hard_and_using_res = backfillScheduling() && (step->cm_step_flags & cmStep::TRACKER_BOOKED) &&
                                    step->first_run_mach && assigned && step->lastState() != Step::STATE_PREEMPTED &&
                                    !step->resources_preempted;
    const bool dependent_uncounted = (step->flags() & Step::FLAG_DEPENDENT_STEP) &&
                                     !(step->flags() & cmStep::MAXQUEUED_FLAGS) &&
                                     !(step->cm_step_flags & cmStep::STAGING_HELD);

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
        SchedulerNotices* scheduler = base::scheduler();
        if (scheduler && scheduler->algo_type() == HOLD_AND_DEFER_ALGO && step->num_nodes >= 1) {
            for (int i = 0; i < step->num_nodes; ++i) {
                cmMachine* machine = step->runMachine(i);
                if (!machine) continue;
                lockMachineWrite(machine->machine_lock(), machine->name.data(), __func__, __LINE__);
                dprintfx(D_CM, "set machine rescan in machine %s \n", machine->name.data());
                machine->rescan_machine();
                unlockMachine(machine->machine_lock(), machine->name.data(), __func__, __LINE__);
            }
        }
        if (hard_and_using_res && step->lastState() == Step::STATE_REMOVE_PENDING) change_running_counters(step, false);
        give_back_machines(step);
    }
    step->num_nodes = 0;
    if (step->isQueued()) step->dequeue_usergroup();
    DstgSchedHelper::theInstance().checkDstgDependentSteps(step);
    cmJob* job = job_of(step);
    if (is_named_step(step)) {
        const int code = return_code_of(step->rc());
        if (job) job->addAttribute(step->name().data(), code);
        dprintfx(D_SCHED, "step %s is COMPLETED, step name is %s, wait status is %x (hex), rc is %d\n", id_of(step),
                 step->name().data(), static_cast<unsigned>(step->rc()), code);
        if (!calling_itself && job) refile_dependents(*this, take_out_dependents(*this, step, job));
    }
    if (!enqueue_completed(step)) cvexcept("Step %s already in completed queue.", id_of(step));
    if (step->isQueued()) {
        add_to_user(step);
    } else {
        step->clearFlag(cmStep::MAXQUEUED_FLAGS);
    }
    check_maxrunning(step);
    if (step->completed() == 0) step->completed(now_seconds());
    if (!(step->cm_step_flags & cmStep::ACTIVE_IN_JOB)) cvexcept("Step %s not active in job.", id_of(step));
    step->cm_step_flags &= ~cmStep::ACTIVE_IN_JOB;
    job_step_completed(step);
    return 0;
}

// ---- terminated steps ----

void cm::enqueue_step_terminated(cmStep* step) {
    dprintfx(D_CM | kStepTermination, "Step %s enqueued TERMINATED\n", id_of(step));
    dprintfx(kStepTermination, "enqueue_step_terminated(%s): removing step from global_steppath.\n", id_of(step));
    string id = step->id();
    // The tree's reference goes with the removal; the caller keeps its own.
    step->get_ref(__func__);
    dprintfx(D_LOCKING, "%s: Attempting to acquire lock for global_steppath\n", __func__);
    const int removed = global_steppath.dequeue(&id);
    dprintfx(D_LOCKING, "%s: Acquired, and released lock for global_steppath\n", __func__);
    if (!removed) cvexcept("Step %s not in global step queue.", id_of(step));
    if (migrating_step_path.find_r(step)) {
        step->rel_ref(nullptr);
        dequeue_migrating_step(step);
    }
    if (step->num_nodes > 0) {
        give_back_machines(step);
    } else {
        step->num_nodes = 1;
    }
    if (step->cm_step_flags & cmStep::ACTIVE_IN_JOB) {
        step->cm_step_flags &= ~cmStep::ACTIVE_IN_JOB;
        job_step_completed(step);
    }
    dprintfx(kStepTermination, "enqueue_step_terminated(%s): purging step transactions.\n", id_of(step));
    purge_step_transactions(step);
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
    // A staging step the system ended takes the steps that wait for it
    // along as any other failed end does: an inbound step's dependents are
    // removed, an application step's end frees its outbound step.
    DstgSchedHelper::theInstance().checkDstgDependentSteps(step);
    --step->user_rec->steps_total;
    --step->group_rec->steps_total;
    if (step->cm_machine) {
        dprintfx(kStepTermination, "enqueue_step_terminated(%s): removing step from schedd_steppath.\n", id_of(step));
        if (!step->cm_machine->schedd_steppath.dequeue(step)) cvexcept("Step %s not in schedd queue.", id_of(step));
    }
    // A terminated step leaves the orphan path whatever it asked for: left
    // there, a reservation's arrival would queue it again.
    if (orphanpath.dequeue(step) && step->requestedReservationId().length() > 0)
        dprintfx(D_RESERVATION,
                 "RES: enqueue_step_terminated: Step %s(requested_reservation_id=%s) has been removed from the "
                 "orphanpath.\n",
                 id_of(step), step->requestedReservationId().data());
    job_step_terminated(step);
    step->rel_ref(__func__);
}

// ---- preempted steps ----

void cm::enqueue_step_preempted(cmStep* step) {
    if (!first_node_has_machines(step)) {
        if (step->first_run_mach) cvexcept("No machines assigned to pending or running step %s.", id_of(step));
        discard_step_without_machines(*this, step);
        return;
    }
    const bool recovery_mode = step->first_run_mach == nullptr;
    if (recovery_mode) adopt_unbooked_step(step);
    count_preempted_initiators(step, 1, "enqueue_step_preempted");
    // As a step preempted in place, one that arrives preempted is counted
    // here: its booking took its own count out again.
    if (backfillScheduling()) change_running_counters(step, true);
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
    count_preempted_initiators(step, -1, "dequeue_preempted");
    if (dequeue_systempreempted(step)) return;
    dprintfx(D_CM, "dequeue_systempreempted returned 0, step not found\n");
    if (dequeue_userpreempted(step)) return;
    dprintfx(D_CM, "dequeue_userpreempted returned 0, step not found\n");
    cvexcept("Step %s not found in systempreempted or userpreempted queues.", id_of(step));
}

// ---- running limits ----

void cm::check_maxrunning(cmStep* step) {
    const int last = step->last_status;
    if (last != Step::STATE_PENDING && last != Step::STATE_STARTING && last != Step::STATE_RUNNING &&
        last != Step::STATE_VACATE_PENDING)
        return;
    cmMachine* schedd = step->cm_machine;
    if (schedd && schedd->steps_scheduled.getReal() + 1 == schedd->max_steps_scheduled)
        rescan_steps_of(schedd->schedd_steppath, step);
    UserRec& user = *step->user_rec;
    if (user.steps_running.getReal() + 1 == user.max_steps_running)
        for (AuxClassRec* rec = user.uclasstree.first(); rec; rec = user.uclasstree.next())
            rescan_steps_of(rec->steptree, step);
    GroupRec& group = *step->group_rec;
    if (group.steps_running.getReal() + 1 == group.max_steps_running)
        for (AuxClassRec* rec = group.gclasstree.first(); rec; rec = group.gclasstree.next())
            rescan_steps_of(rec->steptree, step);
}
