#ifndef CM_PLACEMENTCOMBINING_H
#define CM_PLACEMENTCOMBINING_H

// Ranking, checking and pouring together partial candidate placements of one
// step (one per island or per topology group). Slot n of a candidate is node
// n of the step; the capacity of a candidate for slot n is its run-list and
// non-preferred counts less the machines counted on both.
#include <vector>

class Accumulator;
class BitArray;
class cmIsland;
class cmStep;

// Per-island candidates when only preferred machines count: more run-list
// machines first, then more non-preferred ones (less their overlap).
struct runlist_compare {
    explicit runlist_compare(cmStep* step) : _step(step) {}
    bool operator()(const Accumulator* a, const Accumulator* b) const;
    cmStep* _step;
};

// Per-island candidates when non-preferred machines count too: those that
// meet every node's share first, then the larger capacity, then more
// run-list machines.
struct nonpref_compare {
    explicit nonpref_compare(cmStep* step) : _step(step) {}
    bool operator()(const Accumulator* a, const Accumulator* b) const;
    cmStep* _step;
};

// Supernode packing: node 0's capacity (fewer non-preferred on a tie),
// node 1's capacity, and the capacity over all nodes (fewer non-preferred
// on a tie).
struct first_node_compare {
    explicit first_node_compare(cmStep* step) : _step(step) {}
    bool operator()(const Accumulator* a, const Accumulator* b) const;
    cmStep* _step;
};
struct second_node_compare {
    explicit second_node_compare(cmStep* step) : _step(step) {}
    bool operator()(const Accumulator* a, const Accumulator* b) const;
    cmStep* _step;
};
struct total_node_compare {
    explicit total_node_compare(cmStep* step) : _step(step) {}
    bool operator()(const Accumulator* a, const Accumulator* b) const;
    cmStep* _step;
};

// Islands for a step's per-island search: those whose idle machines cover
// their share of the step first, the tightest of them first; of the others
// the one with more idle machines first.
struct IslandLessThan {
    bool operator()(const cmIsland* a, const cmIsland* b) const;
};

// Every node has its minimum of capacity in `acc`, and a master the class
// asks for is found.
bool verifyIfSatisfyRequire(cmStep* cm_step, Accumulator* acc);

// Moves the run-list machines of `source` into `target` (a machine already
// placed for an earlier node of `target` is given up; the others count on
// the target's run lists) with its counts; with
// `include_non_pref` each node is then filled up to its maximum from the
// source's non-preferred machines.
void transferAcc(cmStep* cm_step, Accumulator* source, Accumulator* target, int whatfor, bool include_non_pref);

// Pours the candidates into `final_acc`: a master machine first, then
// preferred machines node by node, then non-preferred ones. 1 every node
// is satisfied and no master is missing; 0 the cluster task bound stopped
// it with no master missing; -1 otherwise. `skip_index` ends up marking
// every machine moved.
int combineAcc(cmStep* cm_step, std::vector<Accumulator*>& topology_acc_list, Accumulator* final_acc,
               BitArray& skip_index);

// Supernode packing (SupernodePacking.cpp). From one candidate per
// supernode, the fewest that cover the step are merged into `final_acc`,
// whose `index_list` then names their indexes ("3,1"): 1 the step is
// covered up to its maxima, 0 (one node) only up to its minimum, -1 it
// cannot be covered, with `satisfy_nodes` set to the machines found (left
// as it was when the candidates' totals fall short at once). The list may
// be reordered; the candidates stay the caller's.
int packingSupernodeAcc(cmStep* cm_step, std::vector<Accumulator*>& topology_acc_list, Accumulator* final_acc,
                        int& satisfy_nodes);
// Two nodes, one of them covered: the rest of the solution from the
// candidates ranked by the other node's capacity. 1 covered with the master
// condition held, else -1.
int searchSingleNode(int& first_node_require, int& second_node_require, std::vector<Accumulator*>& first_node_range,
                     std::vector<Accumulator*>& second_node_range, bool& get_master_node, bool& old_get_master_node,
                     std::vector<Accumulator*>& final_solution_list, Accumulator* final_acc);
// Drops from the solution the candidates its surpluses can spare, keeping
// the largest of them when not all can go, and one that provides a master
// machine the class needs.
void adjustSolutionList(int first_node_overplus, int second_node_overplus,
                        std::vector<Accumulator*>& final_solution_list, cmStep* cm_step);
// Moves the solution's machines into `final_acc` node by node up to each
// maximum, the master candidate's first and whole; a machine taken from a
// non-preferred list leaves the later nodes' lists of its candidate.
void mergeSupernodeAcc(cmStep* cm_step, std::vector<Accumulator*>& final_solution_list, Accumulator* final_acc);

#endif
