#ifndef CM_MACHINECHUNKS_H
#define CM_MACHINECHUNKS_H

#include <map>
#include <string>
#include <vector>

#include "job/Node.h"

class cmIsland;
class cmMachine;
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
    // The cut of the requirement collection.
    NodeShares shares;
    // The machine names of the usages, in order: a usage record freed and
    // made again at the same address for another machine is told apart.
    std::vector<std::string> usage_names;
};
// Found and cut now. The caller holds the step.
PreparedMachines prepare_machines(cmStep* step);
// True while `prepared` still holds the step's nodes with the same usage
// records for the same machines, each found (a usage whose machine was not
// in the table then may find it now). The caller holds the step.
bool describes(const PreparedMachines& prepared, cmStep* step);

#endif
