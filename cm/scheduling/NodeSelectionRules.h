#ifndef CM_NODESELECTIONRULES_H
#define CM_NODESELECTIONRULES_H

// What node selection by nodes reads of a step in several places: its nodes
// in order, whether its placement has preferences, and its topology.
#include <vector>

#include "SchedStructs.h"
#include "steps/cmStep.h"
#include "job/Node.h"
#include "util/BitVector.h"

namespace scheduling {

inline std::vector<Node*> step_nodes(cmStep* step) {
    std::vector<Node*> nodes;
    step->nodes().list.traverse([&](Node* n) { nodes.push_back(n); });
    return nodes;
}

// Module affinity asked for as a preference: a machine that can only
// place the tasks far from their memory or adapters is not preferred.
inline bool mcm_aff_pref(cmStep* step) {
    const McmReq& req = step->rsetReq().mcmReq;
    return req.memAffinity == MCM_MEM_PREF || req.sniAffinity == MCM_SNI_PREF;
}

inline bool has_preferences_text(cmStep* step) {
    Node* first = step->firstNode();
    return first && first->preferences().length() > 0;
}

// Machines that miss the preferences go on the non-preferred lists.
inline bool placement_has_preferences(cmStep* step) { return has_preferences_text(step) || mcm_aff_pref(step); }

// Room in the attempt for the check state of the step's nodes, the sets
// themselves left unmade where missing: for a selection whose readers take
// a missing set for an empty one and whose writers make it first.
inline void size_check_state(Accumulator* acc, size_t nodes) {
    if (acc->stepVector_checkHistory.size() < nodes) acc->stepVector_checkHistory.resize(nodes, nullptr);
    if (acc->stepVector_reusable.size() < nodes) acc->stepVector_reusable.resize(nodes, nullptr);
}

// The check state of the attempt, made for the step's nodes when the
// attempt has none yet.
inline void prepare_check_state(Accumulator* acc, size_t nodes, int bits) {
    size_check_state(acc, nodes);
    for (size_t n = 0; n < nodes; ++n) {
        if (!acc->stepVector_checkHistory[n]) acc->stepVector_checkHistory[n] = new BitVector(bits, 0);
        if (!acc->stepVector_reusable[n]) acc->stepVector_reusable[n] = new BitVector(bits, 0);
    }
    if (!acc->stepVector_unusable) acc->stepVector_unusable = new BitVector(bits, 0);
}

inline bool island_topology(cmStep* step) { return step->nodeTopology() == "island"; }

}  // namespace scheduling

#endif
