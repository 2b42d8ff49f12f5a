#ifndef CM_MACHINECHUNKS_H
#define CM_MACHINECHUNKS_H

#include <vector>

#include "job/Node.h"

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

#endif
