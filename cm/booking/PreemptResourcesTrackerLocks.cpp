// The write locks of a step's machines: each machine once, in node order
// (the machines' place in the lock order of docs/locks.md), given back
// innermost first. A step is locked, worked on and unlocked in a short run
// (a top dog's booking, a start, a release), so the machines found by name
// for the lock are kept on the calling thread for the unlock, the next lock
// of the same step and the booking between them, while nothing that
// decides them has moved. What they are checked against is read without
// reading a usage record.
#include <cstdint>
#include <vector>

#include "thread/LockTrace.h"
#include "thread/RefCount.h"
#include "config/Machine.h"
#include "config/MachineRenames.h"
#include "job/Node.h"
#include "MachineChunks.h"
#include "PreemptResourcesTracker.h"
#include "machines/cmMachine.h"
#include "steps/cmStep.h"

namespace {

// Adds each machine once to a list, found by its mark; the marks are taken
// off again when the collector ends.
class DistinctCollector {
public:
    explicit DistinctCollector(std::vector<cmMachine*>& into) : into_(into) {}
    ~DistinctCollector() {
        for (cmMachine* m : into_) m->unmarkRequirementsOnResources();
    }
    DistinctCollector(const DistinctCollector&) = delete;
    DistinctCollector& operator=(const DistinctCollector&) = delete;
    void add(cmMachine* m) {
        if (m->markedRequirementsOnResources()) return;
        m->markRequirementsOnResources();
        into_.push_back(m);
    }

private:
    std::vector<cmMachine*>& into_;
};

// The machines of the step this thread found last, per node and distinct,
// with what they were found from: the step's nodes with their usage stamps,
// the machine table's generation and the count of machine renames. While
// all of these read the same, every node holds the very usage records it
// held, in the same order, and each record's name finds the machine it
// found (no machine entered or left the table and none was renamed): the
// lists are the ones finding the machines again would give. With machine
// references traced the machines are found again at every call, as the
// trace expects.
class KeptStepMachines {
public:
    KnownStepMachines of(cmStep* step) {
        if (MACHINE_REFS.enabled() || !current(step)) find(step);
        return {nodes_, machines_};
    }

private:
    bool current(cmStep* step) const {
        if (step != step_ || generation_ != Machine::table_generation() || renames_ != machine_renames::count())
            return false;
        size_t at = 0;
        UiLink<Node>* link = nullptr;
        for (Node* n = step->cmGetFirstNode(link); n; n = step->cmGetNextNode(link), ++at)
            if (at == nodes_.size() || nodes_[at].node != n || stamps_[at] != n->usageStamp()) return false;
        return at == nodes_.size();
    }

    // What decides the machines is read before them: a change while they
    // are found leaves the lists stale for the next call. A node's list
    // keeps its room from one step to the next.
    void find(cmStep* step) {
        step_ = step;
        generation_ = Machine::table_generation();
        renames_ = machine_renames::count();
        stamps_.clear();
        machines_.clear();
        DistinctCollector distinct(machines_);
        size_t at = 0;
        UiLink<Node>* link = nullptr;
        for (Node* n = step->cmGetFirstNode(link); n; n = step->cmGetNextNode(link), ++at) {
            if (at == nodes_.size()) nodes_.emplace_back();
            NodeWithMachines& kept = nodes_[at];
            kept.node = n;
            kept.machines.clear();
            stamps_.push_back(n->usageStamp());
            visit_node_machines(n, [&](const NodeMachine& nm) {
                kept.machines.push_back(nm);
                distinct.add(nm.machine);
            });
        }
        nodes_.resize(at);
    }

    // Compared, never followed, until they are found current again: the
    // step and its nodes may be gone.
    const cmStep* step_ = nullptr;
    StepMachines nodes_;
    std::vector<uint64_t> stamps_;
    uint64_t generation_ = 0;
    uint64_t renames_ = 0;
    std::vector<cmMachine*> machines_;
};

thread_local KeptStepMachines kept_step_machines;

}  // namespace

KnownStepMachines known_step_machines(cmStep* step) { return kept_step_machines.of(step); }

const std::vector<cmMachine*>& PreemptResourcesTracker::distinctMachines(cmStep* step) {
    return known_step_machines(step).distinct;
}

void PreemptResourcesTracker::lockMachinesOf(cmStep* step, MachineTable* table, bool coschedule) {
    if (coschedule && !table) return;
    for (cmMachine* m : distinctMachines(step)) {
        if (table && !table->insert(m->name.data()).second) continue;
        lockMachineWrite(m->machine_lock(), "cm_machine", __PRETTY_FUNCTION__, __LINE__);
    }
}

void PreemptResourcesTracker::unlockMachinesOf(cmStep* step) { unlockMachinesOf(distinctMachines(step)); }

void PreemptResourcesTracker::lockMachinesOf(const std::vector<cmMachine*>& machines) {
    for (cmMachine* m : machines) lockMachineWrite(m->machine_lock(), "cm_machine", __PRETTY_FUNCTION__, __LINE__);
}

// Given back innermost first: the thread's record of the locks it holds is
// then taken off at its end each time, so a step on thousands of machines
// costs as much per machine as a step on one.
void PreemptResourcesTracker::unlockMachinesOf(const std::vector<cmMachine*>& machines) {
    for (auto m = machines.rbegin(); m != machines.rend(); ++m)
        unlockMachine((*m)->machine_lock(), "cm_machine", __PRETTY_FUNCTION__, __LINE__);
}
