// Whether a step fits on the resources it would use, without placing it:
// every counter's virtual value over the current window, together with
// what the tracker collected in its requirement amount, against its limit.
// Used by the minimisation of scheduling with preemption and by the
// attempt of a suspended preempted step that asks to resume.
#include <algorithm>

#include "Hard.h"
#include "booking/MachineChunks.h"
#include "booking/MachineManagers.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "config/CvSwitchAdapter.h"
#include "job/CvNetworkUsage.h"
#include "machines/cmCpuManager.h"
#include "machines/cmMachine.h"
#include "records/AuxClassRec.h"
#include "records/ClassRec.h"
#include "records/GroupRec.h"
#include "records/RunClassRec.h"
#include "records/UserRec.h"
#include "reservations/ReservationsState.h"
#include "reservations/cmReservation.h"
#include "steps/StepsState.h"
#include "steps/cmJob.h"
#include "steps/cmStep.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"
#include "util/VirtualSpaces.h"
#include "SchedulingServices.h"

namespace {

// Flags for dprintfx: kTest goes with the verdicts and refusals, kTasks with the task counts that
// machine_tasks() logs.
constexpr uint64_t kTest = 0x100000;
constexpr uint64_t kTasks = 0x20000;
constexpr const char* kFn = "test_schedule_with_requirements()";

using Method = PreemptResourcesTracker::JobPreemptMethod_t;

// V + need + Q over the limit; a negative limit is no limit.
bool overbooked(const ResourceAmount<int>& a, int need, int limit) {
    // Reaching the limit still fits. With a virtual value of 3, a need of 1 and a requirement
    // amount of 2, the sum of 6 passes a limit of 6 and fails one of 5. A limit of 0 is a real
    // limit, unlike a negative one.
    return limit >= 0 && a.getVirtual() + need + a.getAmountRequirement() > limit;
}

// A step count of one record: fails (logged) when it is overbooked.
bool steps_fit(const ResourceAmount<int>& a, int limit, const char* what) {
    // The need is 1 because the step adds one to the record's count, however many tasks it runs.
    if (!overbooked(a, 1, limit)) return true;
    dprintfx(kTest, "PMPT LOG: %s - %s overbooked (step needs 1 req=%d virt=%d max=%d)\n", kFn, what,
             a.getAmountRequirement(), a.getVirtual(), limit);
    return false;
}

bool tasks_fit(const ResourceAmount<int>& a, int tasks, int limit, const char* what) {
    // The need is the step's whole task count, so a record with room for one more step can still
    // refuse its tasks.
    if (!overbooked(a, tasks, limit)) return true;
    dprintfx(kTest, "PMPT LOG: %s - %s overbooked (step needs %d req=%d virt=%d max=%d)\n", kFn, what, tasks,
             a.getAmountRequirement(), a.getVirtual(), limit);
    return false;
}

// The step's tasks per machine, in node and machine order (a machine of two
// nodes appears twice), and the total.
struct MachineTasks {
    // Copied from the node's machine entry with no reference taken; the list serves within one
    // test.
    cmMachine* machine;
    int tasks;
};

// Reads the machines already recorded in the step's nodes and chooses none. `total` is reset here,
// so the caller's old value has no effect; a step with no machines gives an empty list and 0.
std::vector<MachineTasks> machine_tasks(cmStep* step, int& total) {
    std::vector<MachineTasks> out;
    total = 0;
    UiLink<Node>* link = nullptr;
    for (Node* n = step->cmGetFirstNode(link); n; n = step->cmGetNextNode(link))
        for (const NodeMachine& nm : node_machines(n)) {
            // A usage count of 2 on a node with 4 initiators gives 8 tasks; a second machine with
            // a count of 1 brings the total to 12.
            const int tasks = nm.usage->count() * n->initiatorCount(0);
            dprintfx(kTasks, "PMPT LOG: test_schedule_with_requirements: step %s used to run %d tasks on machine %s\n",
                     step->id().data(), tasks, nm.machine->name.data());
            out.push_back({nm.machine, tasks});
            total += tasks;
        }
    dprintfx(kTasks, "PMPT LOG: test_schedule_with_requirements(): step %s used to run %d tasks.\n", step->id().data(),
             total);
    return out;
}

// STATE_COMPLETE_PENDING already counts as ended, so the preempted step need not wait for
// STATE_COMPLETED.
bool preemptor_over(Step::state_code s) {
    return s == Step::STATE_REMOVED || s == Step::STATE_CANCELED || s == Step::STATE_COMPLETE_PENDING ||
           s == Step::STATE_COMPLETED;
}

// The preemptor of a preempted step that cannot start yet (its preemptor
// has not ended) must end before the current space's time. The preemptor
// keeps no list of the steps it preempted, so one that has not ended holds
// the step back.
bool preemptor_gone_by_now(cmStep* step) {
    if (step->state() != Step::STATE_PREEMPTED) return true;
    StepsState* state = steps::state();
    if (!state) return true;
    string key = step->preemptingStepId();
    cmStep* preemptor = state->global_steppath.find_r(&key);
    // A preemptor that is no longer in the step path leaves nothing to wait for.
    if (!preemptor) return true;
    // The lookup hands back a reference, so both ways out from here release it, after the last
    // read of the preemptor.
    if (preemptor_over(preemptor->state())) {
        preemptor->rel_ref(__PRETTY_FUNCTION__);
        return true;
    }
    // Logged for a preemptor that has not ended, before its end time is compared, so this message
    // alone does not mean that the step is refused.
    dprintfx(D_ALWAYS,
             "BF PR: do_dispatching PREEMPTED step should wait it's preemptor complete/canceled, but %s's preemptor in "
             "state %s\n",
             step->id().data(), Step::stateName(preemptor->state()));
    const Step::state_code s = preemptor->state();
    // Stays false for a preemptor in a state outside the three below: its expected end is not
    // consulted, and the step is held back whatever the space's time.
    bool ok = false;
    if (s == Step::STATE_PENDING || s == Step::STATE_STARTING || s == Step::STATE_RUNNING) {
        // The expected end is padded by the preemptor's fudge and 5 more. With an expected end of
        // 1000 and a fudge of 10, a space at 1015 passes and one at 1014 does not.
        const long end = static_cast<long>(preemptor->expected_end_time) + preemptor->_persistent_top_dog_fudge + 5;
        const long now = virtual_spaces().getTimeAtCurrentVirtualSpace();
        dprintfx(kTest,
                 "PMPT LOG: test_schedule_with_requirements() - schedule preempted step to top dog, preemptor %s "
                 "expect end time %d, current virtual sapce time %d\n",
                 preemptor->id().data(), static_cast<int>(end), static_cast<int>(now));
        ok = end <= now;
    }
    preemptor->rel_ref(__PRETTY_FUNCTION__);
    return ok;
}

bool reservations_exist() {
    ReservationsState* state = reservations::state();
    return state && state->global_reservation_path.count() > 0;
}

// A reservation other than the step's own holds the machine while the step
// would run.
bool reservation_overlaps(cmStep* step, cmMachine* m) {
    ReservationsState* state = reservations::state();
    if (!state) return false;
    const time_t start = virtual_spaces().getTimeAtCurrentVirtualSpace();
    // The window is as long as the wall clock the step has left, so a step that resumes is not
    // charged again for the time it has already run.
    const time_t end = start + step->expectedWallClockRemaining();
    const Reservation* own = step->bound_reservation;
    bool found = false;
    auto& path = state->global_reservation_path;
    LOCK_TRACE(lockNamedRead, &path.lock, "global_reservation_path.lock");
    BTreeManager<cmReservation, string>::Cursor_t cursor(0, 5);
    // `found` ends the walk without leaving the function, so the unlock below is reached on either
    // outcome.
    for (cmReservation* r = path.first(cursor); r && !found; r = path.next(cursor)) {
        // Compared by pointer. A step bound to no reservation has null here and skips none.
        if (r == own) continue;
        const reservation_state_code s = r->getReservationStatus();
        // A cancelled or completed reservation can still be in the path but no longer holds its
        // machines.
        if (s == RESERVATION_CANCEL || s == RESERVATION_COMPLETE) continue;
        // Windows that merely touch do not overlap: a step from 100 to 160 is clear of a
        // reservation that starts at 160 or one that ends at 100, and collides with one that
        // starts at 159.
        found = r->reservation_bitmap.test(m->index_number) && r->getReservationStartTime() < end &&
                start < r->getReservationEndTime();
    }
    LOCK_TRACE(unlockNamed, &path.lock, "global_reservation_path.lock");
    return found;
}

bool machine_flags_fit(cmStep* step, cmMachine* m, int tasks) {
    const char* name = m->name.data();
    if (!m->flagIsSet(cmMachine::ON_SERVERPATH)) {
        dprintfx(kTest, "PMPT LOG: %s - machine %s is not on serverpath\n", kFn, name);
        return false;
    }
    const ResourceAmount<int>& e = m->exclusive_use;
    const ResourceAmount<int>& r = m->steps_running;
    const bool step_exclusive = step->isNotShared();
    const bool mach_exclusive = m->isExclusive();
    // Exclusive use already counted on the machine refuses a shared step too. Otherwise, when the
    // step or the machine demands exclusivity, one running or collected step is enough to refuse.
    // A shared step on a shared machine with 3 running steps passes here.
    if (e.getAmountRequirement() >= 1 || e.getVirtual() >= 1 ||
        ((step_exclusive || mach_exclusive) && r.getAmountRequirement() + r.getVirtual() > 0)) {
        dprintfx(kTest,
                 "PMPT LOG: %s - machine::exclusive overbooked (mach=%s step needs exclusive=%s mach needs "
                 "exclusive=%s req=%d virt=%d step_running_req=%d steps_running_virtual=%d)\n",
                 kFn, name, step_exclusive ? "TRUE" : "FALSE", mach_exclusive ? "TRUE" : "FALSE",
                 e.getAmountRequirement(), e.getVirtual(), r.getAmountRequirement(), r.getVirtual());
        return false;
    }
    SchedulingServices* daemon = SchedulingServices::current();
    // Without the services the value is -1, which leaves the per-machine step limit out; so does a
    // machine that does not enforce its resources.
    const int per_machine = daemon ? daemon->maxStepsRunningPerMachine() : -1;
    if (m->resources().enforce_resources && per_machine >= 0 && overbooked(r, 1, per_machine)) {
        dprintfx(kTest, "PMPT LOG: %s - machine::steps_running overbooked (mach=%s step needs 1 req=%d virt=%d max=%d)\n",
                 kFn, name, r.getAmountRequirement(), r.getVirtual(), per_machine);
        return false;
    }
    const ResourceAmount<int>& t = m->tasks_running;
    // max_starters bounds tasks, not steps: with a maximum of 8, a virtual value of 5 and nothing
    // collected, a step of 3 tasks fits and one of 4 does not.
    if (overbooked(t, tasks, m->max_starters)) {
        dprintfx(kTest,
                 "PMPT LOG: %s - machine::tasks_running overbooked (mach=%s step needs %d req=%d virt=%d max=%d)\n",
                 kFn, name, tasks, t.getAmountRequirement(), t.getVirtual(), m->max_starters);
        return false;
    }
    if (step->class_rec) {
        RunClassRec* rcr = m->get_runclass(step->class_rec);
        // The class limit on the machine is also counted in tasks. A machine with no entry for the
        // class is not refused here.
        if (rcr && overbooked(rcr->_count, tasks, rcr->max_count)) {
            dprintfx(kTest,
                     "PMPT LOG: %s - mach->rcr::count overbooked (mach=%s rcr=%s step needs %d req=%d virt=%d "
                     "max=%d)\n",
                     kFn, name, step->class_rec->name, tasks, rcr->_count.getAmountRequirement(),
                     rcr->_count.getVirtual(), rcr->max_count);
            return false;
        }
    }
    return true;
}

// The adapters of the machine serve every network usage of the step (a
// step that holds its adapter resources needs nothing more of them).
bool adapters_fit(cmStep* step, cmMachine* m, int tasks) {
    if (step->holds_adapter_resources) return true;
    bool default_passed = false;
    for (CvNetworkUsage* nu : step->networkUsages()) {
        AdapterUse req;
        req.network_id = nu->getNetworkId();
        req.windows_per_task = nu->getNumberOfWindows();
        req.user_space = nu->isUS();
        req.exclusive = nu->isExclusive();
        const std::vector<CvAdapter*> adapters = adapters_of_usage(m, *nu);
        // An empty adapter list starts as not passed. Otherwise a single adapter that can serve
        // fewer than `tasks` fails the usage, even when the others have room.
        bool passed = !adapters.empty();
        for (CvAdapter* a : adapters)
            if (a->canService(req, tasks, CvAdapter::FUTURE) < tasks) passed = false;
        if (nu->getNetworkType() == DEFAULT_NETWORK) {
            // The machine's own interface: where the machine lists no
            // adapter for it there is nothing to book, as when the step was
            // placed (a suspended parallel step would never resume).
            if (adapters.empty()) passed = true;
            // The first default usage decides: if it fails the step is refused, and once it has
            // passed, later default usages cannot refuse.
            if (!passed && !default_passed) {
                dprintfx(kTest, "PMPT LOG: %s - default network overbooked\n", kFn);
                return false;
            }
            default_passed = true;
            continue;
        }
        // A switch network the machine has no adapter of is not asked of it.
        if (adapters.empty() && nu->getNetworkId() != CvNetworkUsage::NO_SWITCH_NETWORK &&
            nu->getNetworkId() != CvNetworkUsage::ALL_SWITCH_NETWORKS)
            continue;
        // An empty list gets this far only under NO_SWITCH_NETWORK or ALL_SWITCH_NETWORKS, and
        // then refuses the step.
        if (!passed) {
            dprintfx(kTest, "PMPT LOG: %s - %s overbooked\n", kFn,
                     nu->getNetworkId() == CvNetworkUsage::NO_SWITCH_NETWORK ? "ethernet/multilink network"
                                                                             : "mach->adapters");
            return false;
        }
    }
    return true;
}

bool cpus_fit(cmStep* step, cmMachine* m) {
    // An unshared step needs no test by CPU: machine_flags_fit() has already refused it on a
    // machine with running steps, so that call must come before this one.
    if (step->isNotShared()) return true;
    auto* cpus = cpu_manager(m);
    if (!cpus) return true;
    UiLink<Node>* link = nullptr;
    for (Node* n = step->cmGetFirstNode(link); n; n = step->cmGetNextNode(link)) {
        NodeMachineUsage* usage = n->machineUsage(m);
        // The walk covers all the step's nodes, as more than one may use this machine; those that
        // do not use it have no usage to test.
        if (!usage) continue;
        for (CpuUsage* u : usage->affinityUsages())
            if (!cpus->test_schedule_with_requirements(u)) {
                dprintfx(kTest, "PMPT LOG: %s - mach->cpus overbooked\n", kFn);
                return false;
            }
    }
    return true;
}

// What the step asks of a consumable resource: by the step, and per task.
StepResourceAmounts amounts_of(cmStep* step, const string& name) {
    // An amount keeps its default where the step or its representative task makes no request by
    // this name, or where there is no such task.
    StepResourceAmounts out;
    if (CvResourceReq* r = step->stepResources().getResourceReq(name.data(), 0)) out.byStepResources = r->amount();
    if (Task* task = step->representativeTask())
        if (CvResourceReq* r = task->getResourceReq(name)) out.byTask = r->amount();
    return out;
}

// Every resource of the list that the method tests has room for `tasks`.
bool resources_fit(cmStep* step, CvResourceList& list, Method method, int tasks) {
    CvResourceList::cursor_t cursor;
    for (CvResource* r = list.getFirstResource(cursor); r; r = list.getNextResource(cursor)) {
        // Under SUSPEND a resource that is not preemptable is left out of the test; other methods
        // test the whole list.
        if (method == PreemptResourcesTracker::SUSPEND && !r->isPreemptable()) continue;
        const StepResourceAmounts amounts = amounts_of(step, r->name());
        // Without this skip, a resource that is already short could refuse a step that asks for
        // none of it.
        if (amounts.byStepResources == 0 && amounts.byStep == 0 && amounts.byTask == 0) continue;
        if (!r->test_schedule_with_requirements(amounts, tasks)) return false;
    }
    return true;
}

}  // namespace

bool Hard::test_schedule_with_requirements(cmStep* cm_step, Method preemptMethod) {
    // A step that is not coscheduled, or has no job to list its partners, is tested alone, and
    // this method then adds nothing to the requirement amounts.
    if (!cm_step->stepVars().coschedule() || !cm_step->cm_job)
        return do_test_schedule_with_requirements(cm_step, preemptMethod, false);
    std::vector<cmStep*> set;
    UiLink<JobStep>* link = nullptr;
    for (cmStep* s = cm_step->cm_job->getFirstCoscheduleStep(link); s; s = cm_step->cm_job->getNextCoscheduleStep(link))
        set.push_back(s);
    // The member that ends first is tested first, and equal ends keep the job's order: ends of
    // 300, 100 and 300 give the second member, then the first, then the third.
    std::stable_sort(set.begin(), set.end(),
                     [](cmStep* a, cmStep* b) { return a->expected_end_time < b->expected_end_time; });
    for (cmStep* s : set) {
        if (!do_test_schedule_with_requirements(s, preemptMethod, false)) return false;
        // The members must fit together, so one that fits is added to the requirement amounts
        // before the next is tested. If a class has room for one more step, the first of two
        // members passes and the second is refused. The additions are still in place on return,
        // whichever the answer.
        PreemptResourcesTracker::increaseRequirementsOnResourcesBy(s, preemptMethod, false);
    }
    return true;
}

bool Hard::do_test_schedule_with_requirements(cmStep* cm_step, Method preemptMethod, bool) {
    // The tests run from the step itself to its records, its machines and last the cluster, and
    // the first refusal ends them.
    if (!preemptor_gone_by_now(cm_step)) return false;
    if (checkStartClass(cm_step, true) != 0) return false;

    // Here and below, a record the step does not have sets no limit on it.
    if (cm_step->cm_machine &&
        !steps_fit(cm_step->cm_machine->steps_scheduled, cm_step->cm_machine->get_max_jobs_scheduled(),
                   "cmMachine::steps_scheduled"))
        return false;
    if (cm_step->user_rec &&
        !steps_fit(cm_step->user_rec->steps_running, cm_step->user_rec->max_steps_running, "UserRec::steps_running"))
        return false;
    if (cm_step->group_rec && !steps_fit(cm_step->group_rec->steps_running, cm_step->group_rec->max_steps_running,
                                         "GroupRec::steps_running"))
        return false;
    if (cm_step->uclass_rec && !steps_fit(cm_step->uclass_rec->steps_running, cm_step->uclass_rec->max_steps_running,
                                          "AuxClassRec::steps_running (user)"))
        return false;
    if (cm_step->class_rec && !steps_fit(cm_step->class_rec->steps_running, cm_step->class_rec->max_steps_running,
                                         "ClassRec::steps_running"))
        return false;

    // The task limits need the walk over the machines, so they come after the step counts, whose
    // need is known to be 1.
    int total = 0;
    const std::vector<MachineTasks> machines = machine_tasks(cm_step, total);

    if (cm_step->user_rec && !tasks_fit(cm_step->user_rec->cur_total_tasks, total, cm_step->user_rec->max_total_tasks,
                                        "UserRec::cur_total_steps"))
        return false;
    if (cm_step->group_rec && !tasks_fit(cm_step->group_rec->cur_total_tasks, total,
                                         cm_step->group_rec->max_total_tasks, "GroupRec::cur_total_steps"))
        return false;
    if (cm_step->uclass_rec && !tasks_fit(cm_step->uclass_rec->cur_total_tasks, total,
                                          cm_step->uclass_rec->max_total_tasks, "AuxClassRec::cur_total_tasks (user)"))
        return false;
    if (cm_step->class_rec && !tasks_fit(cm_step->class_rec->cur_total_tasks, total,
                                         cm_step->class_rec->max_total_tasks, "ClassRec::cur_total_steps"))
        return false;
    if (cm_step->class_rec) {
        const ResourceAmount<int>& init = cm_step->class_rec->num_init_avail;
        // Here the virtual value is itself the limit, not an amount in use to be added. With 8
        // available and 3 collected, 5 tasks fit and 6 do not; a negative value turns the test
        // off.
        if (init.getVirtual() >= 0 && init.getAmountRequirement() + total > init.getVirtual()) {
            dprintfx(kTest, "PMPT LOG: %s - ClassRec::num_init_avail overbooked (step needs %d req=%d max=%d)\n", kFn,
                     total, init.getAmountRequirement(), init.getVirtual());
            return false;
        }
    }

    // Asked once before the loop, so that with no reservations the path's lock is not taken for
    // each machine.
    const bool any_reservation = reservations_exist();
    for (const MachineTasks& mt : machines) {
        cmMachine* m = mt.machine;
        if (!machine_flags_fit(cm_step, m, mt.tasks)) return false;
        if (any_reservation && reservation_overlaps(cm_step, m)) {
            dprintfx(kTest, "PMPT LOG: %s - overlap with a reservation.\n", kFn);
            return false;
        }
        if (!adapters_fit(cm_step, m, mt.tasks)) return false;
        if (!cpus_fit(cm_step, m)) return false;
        // A machine's resources are weighed against the tasks placed on that machine; the
        // cluster's, after the loop, against the step's total.
        if (!resources_fit(cm_step, m->resources().resourceList(), preemptMethod, mt.tasks)) {
            dprintfx(kTest, "PMPT LOG: %s - mach->cvres overbooked\n", kFn);
            return false;
        }
    }
    if (CvCluster* cluster = CvConfig::this_cluster)
        if (!resources_fit(cm_step, cluster->resourceList(), preemptMethod, total)) {
            dprintfx(kTest, "PMPT LOG: %s - cvres overbooked\n", kFn);
            return false;
        }
    dprintfx(kTest, "PMPT LOG: test_schedule_with_requirements(%s) - There is solution.\n", cm_step->id().data());
    return true;
}
