#ifndef CM_MACHINECHUNKS_H
#define CM_MACHINECHUNKS_H

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "job/Node.h"

class CvAdapter;
class CvResource;
class RunClassRec;
class cmCpuManager;
class cmIsland;
class cmMachine;
class cmMcmManager;
class cmPCoreManager;
class cmStep;

// How many machines one pool item gets when `machines` machines are cut for
// `threads` pool threads: about one item per thread, never fewer than
// `minimum` machines (only the last item of a node may be shorter).
inline int machines_per_item(int machines, int threads, int minimum) {
    if (threads < 1) threads = 1;
    const int chunk = (machines + threads - 1) / threads;
    return chunk < minimum ? minimum : chunk;
}

// One machine of a node with the node's usage record for it.
struct NodeMachine {
    cmMachine* machine;
    NodeMachineUsage* usage;
};

// The machines of `node` in its usage order; a usage whose machine is not in
// the machine table is left out (no reference is kept: the table holds the
// machines for the daemon's life).
std::vector<NodeMachine> node_machines(Node* node);
// The machine of `usage` as node_machines finds it, or null.
cmMachine* usage_machine(NodeMachineUsage* usage);
// Calls `visit` with each NodeMachine node_machines would list, in the same
// order, without making the list: for a caller that walks the machines once.
template <class Visit>
void visit_node_machines(Node* node, Visit visit) {
    node->everyMachineUsage([&](NodeMachineUsage* usage) {
        if (cmMachine* m = usage_machine(usage)) visit(NodeMachine{m, usage});
        return true;
    });
}

// One node of a step with its machines as node_machines finds them.
struct NodeWithMachines {
    Node* node;
    std::vector<NodeMachine> machines;
};
// The step's nodes in order (its migration nodes with `use_migrate_nodes`),
// each with its machines: found by name once, for a call that walks them
// several times under one hold of the step.
using StepMachines = std::vector<NodeWithMachines>;
StepMachines step_machines(cmStep* step, bool use_migrate_nodes = false);
// The step's nodes with their machines, as step_machines finds them, and
// its machines in node order, each once: as the calling thread last found
// them for this step if nothing that decides them has moved since (its
// nodes, their usage records, the machine table's machines and names),
// else found now (PreemptResourcesTrackerLocks.cpp). Good until the
// thread's next look-up of a step's machines. The caller holds the step.
struct KnownStepMachines {
    const StepMachines& nodes;
    const std::vector<cmMachine*>& distinct;
};
KnownStepMachines known_step_machines(cmStep* step);
// The machines of all the nodes, a machine two nodes share counted twice.
inline size_t usage_count(const StepMachines& nodes) {
    size_t usages = 0;
    for (const NodeWithMachines& n : nodes) usages += n.machines.size();
    return usages;
}

// One pool item of a collection over a step's machines: a run of one
// node's machines.
struct NodeShare {
    Node* node;
    std::vector<NodeMachine> machines;
};
// The items a collection over the nodes is cut into, per node in node
// order, each node cut into items of the chunk size for the daemon's pool
// (only a node's last item may be shorter). Items of one run share no
// machine: when two nodes share one, `on_calling_thread` says the items
// run one after another on the calling thread.
struct NodeShares {
    std::vector<NodeShare> shares;
    bool on_calling_thread = false;
};
NodeShares node_shares(const StepMachines& nodes);

// The sizes of the items a node of `count` machines is cut into.
inline std::vector<int> node_chunks(int count, int chunk) {
    std::vector<int> sizes;
    for (int left = count; left > 0; left -= chunk) sizes.push_back(left < chunk ? left : chunk);
    return sizes;
}

// The step's machines cut into pool items: per node in node order (its
// migration nodes with `use_migrate_nodes`), each cut into items of the
// chunk size for the daemon's pool (only a node's last item may be
// shorter). A machine that an earlier node already has is left out, so each
// machine is in one item, whose requirement holds both nodes' share.
std::vector<std::vector<cmMachine*>> machine_groups(cmStep* step, bool use_migrate_nodes = false);
std::vector<std::vector<cmMachine*>> machine_groups(const StepMachines& nodes);

// Where one machine's entries lie in a list that holds every machine's.
struct FoundRun {
    size_t first = 0;
    size_t count = 0;
};
// What collecting a step's requirement on one of its machines looks up
// there: what the collection resets (every run-class record, every
// consumable resource, the adapters of the step's network usages, the
// processor managers of a step that shares its nodes) and the machine's
// change stamp when they were found. The records, resources and adapters
// are runs of RequirementFinds' lists. The amounts are computed afresh at
// every collection; only the look-ups are kept.
struct MachineFinds {
    cmMachine* machine = nullptr;
    uint64_t stamp = 0;
    FoundRun run_classes;
    FoundRun resources;
    FoundRun adapters;
    cmCpuManager* cpus = nullptr;
    cmMcmManager* mcms = nullptr;
    cmPCoreManager* cores = nullptr;
};
// What one usage of a node raises on its machine: the step's run-class
// record there, the adapters of each network usage (without the empty
// lists after the last usage that has adapters there), and the machine's
// resource (or none) for each requirement of the node and then of each of
// its tasks, in the order the collection walks them.
struct UsageFinds {
    Node* node = nullptr;
    NodeMachineUsage* usage = nullptr;
    size_t machine = 0;  // into RequirementFinds::machines
    RunClassRec* run_class = nullptr;
    std::vector<std::vector<CvAdapter*>> adapters;
    std::vector<CvResource*> resources;
};
// The look-ups of one step's collection over its machines, each distinct
// machine once (in lock order) and each usage in node order. Valid while
// the step's assignment is the one they were found for (PreparedMachines
// drops them with the machines) and no machine's change stamp moved.
struct RequirementFinds {
    std::vector<MachineFinds> machines;
    std::vector<UsageFinds> usages;
    // Every machine's records, resources and adapters, machine after
    // machine: a step's machines are found again at each new assignment,
    // and three lists for all of them cost far less than three for each.
    std::vector<RunClassRec*> run_classes;
    std::vector<CvResource*> resources;
    std::vector<CvAdapter*> adapters;
    std::span<RunClassRec* const> runClassesOf(const MachineFinds& m) const {
        return run_of(run_classes, m.run_classes);
    }
    std::span<CvResource* const> resourcesOf(const MachineFinds& m) const { return run_of(resources, m.resources); }
    std::span<CvAdapter* const> adaptersOf(const MachineFinds& m) const { return run_of(adapters, m.adapters); }
    // The tracker's method they were found for.
    int method = -1;
    bool found = false;

private:
    template <class T>
    static std::span<T* const> run_of(const std::vector<T*>& list, FoundRun run) {
        return {list.data() + run.first, run.count};
    }
};

// A step's machines made ready once for the many bookings of one assignment
// (a top dog is booked again at every move of the time line): found by
// name, each once in node order (the order they are locked in), cut into
// the pool items of the daemon's pool and with the islands of those
// machines by name. Whoever keeps one drops it at the end of the cycle
// that prepared it: islands and pools change between two cycles (under the
// server path and Queues, which a cycle holds), and `describes` tells only
// whether the step's assignment is the same.
struct PreparedMachines {
    StepMachines nodes;
    std::vector<cmMachine*> distinct;
    std::vector<std::vector<cmMachine*>> groups;
    std::map<std::string, cmIsland*> islands;
    // The machine names of the usages, in order: a usage record freed and
    // made again at the same address for another machine is told apart.
    std::vector<std::string> usage_names;
    // Each node's usage stamp (Node::usageStamp) when the machines were
    // found, or 0 for a node with a usage whose machine was not found.
    std::vector<uint64_t> usage_stamps;
    // What the requirement collection looked up on the machines, kept
    // across the bookings of a kept PreparedMachines (empty otherwise).
    RequirementFinds finds;
};
// Found and cut now. The caller holds the step.
PreparedMachines prepare_machines(cmStep* step);
// True while `prepared` still holds the step's nodes with the same usage
// records for the same machines, each found (a usage whose machine was not
// in the table then may find it now). The caller holds the step.
bool describes(const PreparedMachines& prepared, cmStep* step);

#endif
