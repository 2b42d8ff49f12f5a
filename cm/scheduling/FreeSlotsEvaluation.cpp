/*
 * Finds the machines with free task slots for the first node of a blocking or packing step. The
 * run method walks the server path and evaluates each wanted machine under its read lock; a
 * machine is bypassed, takes its result from a sampled machine group, or is checked in full.
 * Results mark the accumulator's reusable and unusable vectors, and machines with at least one
 * slot become candidates. Group samples are shared through hard.selectedMGs and stay there after
 * the evaluation, until release_selected_groups drops them.
 */
#include "FreeSlotsEvaluation.h"

#include <algorithm>
#include <cstdint>

#include "Hard.h"
#include "SchedStructs.h"
#include "SelectionRecord.h"
#include "SchedulingServices.h"
#include "machines/StepScheduleResult.h"
#include "machines/cmMachine.h"
#include "machines/cmMachineGroup.h"
#include "steps/cmStep.h"
#include "job/Node.h"
#include "thread/LockTrace.h"
#include "util/BitVector.h"
#include "util/Printer.h"

namespace {

constexpr uint64_t kBitMaps = 0x20000;
constexpr uint64_t kWalk = 0x100000;
constexpr uint64_t kReservations = 0x100100000;
// Stands in a group's result code for "no result yet", so it must stay distinct from the codes the
// machine check returns.
constexpr int kNoSample = -255;

const char* method_name(FreeSlotsEvaluation::Method m) {
    return m == FreeSlotsEvaluation::Method::BLOCKING ? "schedule_by_blocking" : "schedule_by_packing";
}

const char* short_name(FreeSlotsEvaluation::Method m) {
    return m == FreeSlotsEvaluation::Method::BLOCKING ? "by_blocking" : "by_packing";
}

BitVector* node_set(cmStep* step) { return step->step_vector.empty() ? nullptr : step->step_vector[0]; }

}  // namespace

FreeSlotsEvaluation::FreeSlotsEvaluation(Hard& hard, cmStep* step, Accumulator* acc, int whatfor, Method method)
    : hard(hard), step(step), acc(acc), whatfor(whatfor), method(method), node(step->firstNode()),
      id(step->id().data()), guard(step, whatfor, method_name(method)),
      tasks_read(step->max_machine_tasks) {}

// Releases only candidates not handed out: run swaps the list away, and the reference on each
// returned allocation goes with it to the caller.
FreeSlotsEvaluation::~FreeSlotsEvaluation() {
    for (Candidate& c : candidates) c.allocation->rel_ref(label());
}

const char* FreeSlotsEvaluation::label() const { return method_name(method); }

std::vector<FreeSlotsEvaluation::Candidate> FreeSlotsEvaluation::run() {
    SchedulingServices* daemon = SchedulingServices::current();
    if (!daemon) cvexcept("Node selection needs the daemon's server path.");
    SchedulingServices::MachinePath& path = whatfor == 1 ? daemon->reservationServerPath() : daemon->serverPath();
    BitVector* wanted = node_set(step);
    if (!wanted || !node) return {};
    // Machines with virtually preempted steps are evaluated first and so stand ahead of the others
    // in the result; the test on the count below sends a machine to one pass or the other.
    for (int pass = 0; pass < 2; ++pass) {
        // Pass 0 looks only at machines with virtually preempted steps.
        if (pass == 0 && cmMachine::machinesWithVirtuallyPreemptedSteps() == 0) continue;
        SchedulingServices::MachinePath::Cursor_t cursor(0, 5);
        for (cmMachine* m = path.first(cursor); m; m = path.next(cursor)) {
            if (!wanted->test(m->index_number)) continue;
            if ((m->virtually_preempted_step_count != 0) != (pass == 0)) continue;
            LOCK_TRACE(lockMachineRead, m->machine_lock(), m->name.data());
            ++hard.walk_counts.machines_visited;
            evaluate(m);
            LOCK_TRACE(unlockMachine, m->machine_lock(), m->name.data());
        }
    }
    std::vector<Candidate> out;
    out.swap(candidates);
    return out;
}

// Overlapping, foreign and unusable machines are not evaluated. A blocking
// step still learns that an overlapping machine lies outside its
// reservation.
bool FreeSlotsEvaluation::bypassed(cmMachine* m, bool& adapters_only) {
    const bool overlapping = whatfor != 1 && guard.overlaps(m);
    if (overlapping) recordOverlap(m);
    if (overlapping && method == Method::PACKING) return true;
    // The guard stands first on purpose: with the operands swapped, an overlapping machine would
    // end the test before the guard was asked, and a blocking step would miss that answer.
    if (guard.firmlyBoundElsewhere(m) || overlapping) return true;
    const int rc0 = hard.reuse_check(step, acc, 0, m);
    // A 0 asks for the full check and a 1 for the adapters only; any other code drops the machine
    // before an allocation is made for it.
    adapters_only = rc0 == 1;
    return rc0 != 0 && rc0 != 1;
}

void FreeSlotsEvaluation::recordOverlap(cmMachine* m) {
    if (method == Method::BLOCKING) {
        scheduling::record_selection_line(step, ">:schedule_by_clocking>>:overlap with a reservation.\n");
        return;
    }
    scheduling::record_selection_line(
        step, ">:RES(schedule_by_packing): Step %s cannot run on machine %s because it would overlap with a reservation.\n",
        step->id().data(), m->name.data());
}

// The allocation made here carries one reference under label(). It ends in exactly one of three
// ways: released below on a refusal, released by offer when there are no slots, or kept with the
// candidate.
void FreeSlotsEvaluation::evaluate(cmMachine* m) {
    bool adapters_only = false;
    if (bypassed(m, adapters_only)) return;
    const int i = m->index_number;
    auto* ma = new Machine_Allocation;
    ma->get_ref(label());
    ma->cm_machine = m;
    ma->max_tasks = 0;
    ma->num_tasks = 0;
    int rc = 0;
    int slots = 0;
    const bool picked = pickFromGroup(m, ma, rc, slots);
    if (whatfor == 1) {
        // For this purpose the step's recorded task count replaces the machine check, and also any
        // slots picked from the group. A negative count becomes 0, which offer then drops.
        slots = std::max(0, tasks_read.get(i, m->machine_group_index()));
        rc = 0;
    } else if (!picked) {
        ++hard.walk_counts.resource_checks;
        rc = hard.get_free_machine_slots(step, node, ma, slots, adapters_only);
    }
    // The group keeps this same allocation object, not a copy, so later writes to it show in the
    // sample too; the code and slot count are stored separately on the group.
    if (!picked) saveToGroup(m, ma, rc, slots);
    // A code of 1 marks the machine reusable but makes no candidate; only 0 goes on to offer. A
    // code of -2 marks it unusable, and other codes set neither bit.
    if (rc == 0 || rc == 1) {
        dprintfx(kBitMaps, "Machine %s is marked reusable for step %s.\n", m->name.data(), id);
        acc->stepVector_reusable[0]->set(i);
    }
    if (rc == -2) acc->stepVector_unusable->set(i);
    if (rc == 0) {
        // Stored before offer filters, so a machine that passed with 0 slots is recorded as well.
        StepScheduleResult::storeMachineTasksMet(*m, slots);
        offer(m, ma, slots);
        return;
    }
    ma->max_tasks = 0;
    ma->num_tasks = 0;
    ma->rel_ref(label());
}

void FreeSlotsEvaluation::offer(cmMachine* m, Machine_Allocation* ma, int slots) {
    if (method == Method::BLOCKING)
        dprintfx(kReservations, "AR: schedule_by_blocking: Machine %s [%d] has %d free task slots\n", m->name.data(),
                 m->index_number, slots);
    else
        dprintfx(kReservations,
                 "AR: schedule_by_packing: Machine %s [%d] has %d max possible free task slots, %d max cluster tasks, "
                 "%d accumulated tasks.\n",
                 m->name.data(), m->index_number, slots, step->max_cluster_tasks_virtual, acc->task_count);
    // Takes over the caller's reference: it is released here, or stays with the candidate.
    if (slots < 1) {
        ma->rel_ref(label());
        return;
    }
    ma->max_tasks = slots;
    ma->num_tasks = 0;
    candidates.push_back({m, ma, slots});
}

// An idle machine of a group, for a step or on a machine that takes whole
// machines, stands for the group's other idle members.
cmMachineGroup* FreeSlotsEvaluation::sampleGroup(cmMachine* m) const {
    // Both pickFromGroup and saveToGroup go through this test, so a machine that may not stand for
    // its group neither reads nor writes the group's result. A null return means the machine is
    // evaluated by itself.
    const bool idle = m->steps_running.testVirtual(1, 1) && m->exclusive_use.testVirtual(1, 1);
    if (!idle || !(step->isNotShared() || m->isExclusive())) return nullptr;
    cmMachineGroup* group = m->getMachineGroup();
    if (!group || group->isPending(m)) return nullptr;
    return group;
}

// A group holds a result of this node selection only once it is among the
// selected groups.
bool FreeSlotsEvaluation::pickFromGroup(cmMachine* m, Machine_Allocation* ma, int& rc, int& slots) const {
    cmMachineGroup* group = sampleGroup(m);
    if (!group) return false;
    bool selected = false;
    for (cmMachineGroup* g : hard.selectedMGs) selected = selected || g == group;
    // Membership is tested first because saveToGroup is what gives a selected group its single
    // entry; index 0 is not read for a group outside the list.
    if (!selected || group->byNode_isQualified[0] == kNoSample) return false;
    Machine_Allocation* sample = group->sampleMachAllocs[0];
    if (!sample) cvexcept("Machine group %s has a result but no sample.", group->getName().data());
    // Only the counts and the preference level are copied; cm_machine keeps naming the machine in
    // hand, not the sampled one.
    ma->max_tasks = sample->max_tasks;
    ma->num_tasks = sample->num_tasks;
    ma->_mcm_pref_level = sample->_mcm_pref_level;
    rc = group->byNode_isQualified[0];
    slots = group->free_machine_slots;
    dprintfx(kWalk, "%s: pick from mg %s, sampleMachAllocs[-] ==> %s, rc = %d, free_machine_slots = %d\n",
             short_name(method), group->getName().data(), m->name.data(), rc, slots);
    return true;
}

void FreeSlotsEvaluation::saveToGroup(cmMachine* m, Machine_Allocation* ma, int rc, int slots) {
    cmMachineGroup* group = sampleGroup(m);
    if (!group) return;
    // A group already selected keeps its first result and takes no second reference.
    for (cmMachineGroup* g : hard.selectedMGs)
        if (g == group) return;
    string selected_label = "selected ";
    selected_label += short_name(method);
    // Two references are taken, one on the group and one on the allocation, so the sample outlives
    // the candidate's own reference. Both are given back by release_selected_groups.
    group->get_ref(selected_label.data());
    hard.selectedMGs.push_back(group);
    string save_label = short_name(method);
    save_label += ", save to mach group";
    ma->get_ref(save_label.data());
    group->sampleMachAllocs.assign(1, ma);
    group->byNode_isQualified.assign(1, rc);
    group->free_machine_slots = slots;
    dprintfx(kWalk, "%s: save to   mg %s, sampleMachAllocs[-] <== %s, rc = %d, free_machine_slots = %d\n",
             short_name(method), group->getName().data(), m->name.data(), rc, slots);
}

// Must run before the groups serve another node selection, or old samples could be picked as its
// results. Clearing the list at the end makes a second call do nothing.
void scheduling::release_selected_groups(std::vector<cmMachineGroup*>& groups, const char* method) {
    string release = method;
    release += ", release sampleMachAlloc, cleanup.";
    string finished = method;
    finished += " finished, clean selected mg";
    for (cmMachineGroup* g : groups) {
        for (Machine_Allocation*& sample : g->sampleMachAllocs)
            if (sample) sample->rel_ref(release.data());
        // One empty entry is left in each vector, so that index 0 stays readable and shows no
        // result.
        g->sampleMachAllocs.assign(1, nullptr);
        g->byNode_isQualified.assign(1, kNoSample);
        g->free_machine_slots = -1;
        // Comes last for the group, since this may be the reference that keeps it alive.
        g->rel_ref(finished.data());
    }
    groups.clear();
}
