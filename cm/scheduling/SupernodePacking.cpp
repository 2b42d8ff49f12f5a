// Packing a step onto as few supernodes as possible: the smallest set of
// per-supernode candidates that covers the step, less the ones it does not
// need, merged into the step's candidate.
#include <algorithm>
#include <vector>

#include "NodeSelectionRules.h"
#include "PlacementCombining.h"
#include "SchedStructs.h"
#include "machines/cmMachine.h"
#include "records/ClassRec.h"
#include "steps/cmStep.h"
#include "job/Node.h"

namespace {

const char* const kMerge = "void mergeSupernodeAcc(cmStep*, std::vector<Accumulator*>&, Accumulator*)";

// The machines a candidate can give node n: both lists together, less the overlap counted for that
// node. With 3 in the run list, 2 non-preferred and an overlap of 1, the result is 4.
int cap(const Accumulator* x, int n) {
    return x->run_list[n].size() + x->non_pref_list[n].size() - x->overlap_non_pref_number[n];
}

// A step without a class record counts as needing no master.
bool class_needs_master(cmStep* step) {
    return step->class_rec && (step->class_rec->flags & ClassRec::MASTER_NODE_REQUIREMENT);
}

// The master machine is not needed, or a candidate taken provides it.
bool master_held(const Accumulator* final_acc, bool get_master_node) {
    return final_acc->master_needed == 0 || (final_acc->master_needed == 1 && get_master_node);
}

// The open needs and the master flags of one packing.
struct Packing {
    // Apart from final_acc these are references, so take and take_back change the caller's own
    // variables. That is how searchSingleNode, with a Packing of its own, carries on from the
    // state pack_two_nodes reached. A need above zero is still open; below zero it is a surplus.
    int& first_require;
    int& second_require;
    bool& get_master_node;
    bool& old_get_master_node;
    std::vector<Accumulator*>& solution;
    Accumulator* final_acc;

    bool master_condition() const { return master_held(final_acc, get_master_node); }
    // Needs may go below zero: with 4 and 6 open, a candidate of 5 and 2 leaves -1 and 4. A
    // candidate whose own master_needed is 0 brings the master along.
    void take(Accumulator* c) {
        first_require -= cap(c, 0);
        second_require -= cap(c, 1);
        if (c->master_needed == 0) {
            old_get_master_node = get_master_node;
            get_master_node = true;
        }
        solution.push_back(c);
    }
    // Undoes the latest take only, because a single earlier value of the master flag is kept. The
    // candidate must be in the solution, since erasing at the end iterator is undefined.
    void take_back(Accumulator* c) {
        solution.erase(std::find(solution.begin(), solution.end(), c));
        first_require += cap(c, 0);
        second_require += cap(c, 1);
        get_master_node = old_get_master_node;
    }
};

// A node with a fixed number of machines is exempt from the bound. Otherwise one more machine may
// reach the bound but not pass it: with a bound of 16 and 4 tasks a machine, 12 placed tasks still
// allow it and 14 do not.
bool exceeds_task_bound(cmStep* step, Accumulator* final_acc, Node* node) {
    return node->maxInstances() != node->minInstances() &&
           final_acc->task_count + node->initiatorCount(0) > step->max_cluster_tasks_virtual;
}

// Takes no reference: the one the allocation held in its old list moves with it. The count must
// rise with every insertion to stay equal to the list.
void place(Accumulator* final_acc, int n, Machine_Allocation* ma) {
    final_acc->run_list[n].insert_last(ma);
    ++final_acc->run_list_count[n];
}

void release_first_of(UiList<Machine_Allocation>& list, cmMachine* m) {
    UiList<Machine_Allocation>::cursor_t cursor = nullptr;
    for (Machine_Allocation* e = list.next(cursor); e; e = list.next(cursor))
        if (e->cm_machine == m) {
            // The entry leaves the list before its reference is given up, so the list never points
            // at an allocation that may be gone. Returning at once means the cursor is not used
            // after the removal.
            list.delete_next(cursor);
            e->rel_ref(kMerge);
            return;
        }
}

// A machine taken from node n's non-preferred list leaves the later nodes'
// non-preferred lists of the same candidate.
void drop_from_later_nodes(Accumulator* c, int n, int count, cmMachine* m) {
    for (int later = n + 1; later < count; ++later) release_first_of(c->non_pref_list[later], m);
}

// Moves every machine of the master candidate into `final_acc`; false when
// the cluster's task bound stopped the move (the candidate keeps the rest).
bool merge_master_candidate(cmStep* step, const std::vector<Node*>& nodes, Accumulator* master_acc,
                            Accumulator* final_acc) {
    const int count = static_cast<int>(nodes.size());
    for (int n = 0; n < count; ++n) {
        const int inits = nodes[n]->initiatorCount(0);
        while (master_acc->run_list[n].size() > 0) {
            // Tested before the allocation is taken out, so a refused machine stays in the
            // candidate's list and nothing has to be put back.
            if (exceeds_task_bound(step, final_acc, nodes[n])) return false;
            Machine_Allocation* ma = master_acc->run_list[n].delete_first();
            place(final_acc, n, ma);
            // A machine reserved for the master adds no tasks to the count that the bound is
            // compared with.
            if (!ma->cm_machine->flagIsSet(cmMachine::MASTER_NODE_EXCLUSIVE)) final_acc->task_count += inits;
        }
        while (master_acc->non_pref_list[n].size() > 0) {
            if (exceeds_task_bound(step, final_acc, nodes[n])) return false;
            Machine_Allocation* ma = master_acc->non_pref_list[n].delete_first();
            place(final_acc, n, ma);
            final_acc->task_count += inits;
            // The same machine may also stand in the non-preferred lists of later nodes; left
            // there, it would be placed a second time when the loop reaches them.
            drop_from_later_nodes(master_acc, n, count, ma->cm_machine);
        }
    }
    return true;
}

// Fills node n of `final_acc` from one list of candidate c, up to the
// node's maximum; the cluster's task bound ends the whole merge.
enum class Fill { More, NodeFull, Bound };
Fill fill_from(cmStep* step, Node* node, int n, int count, Accumulator* c, UiList<Machine_Allocation>& list,
               bool non_pref, Accumulator* final_acc) {
    while (list.size() > 0) {
        if (exceeds_task_bound(step, final_acc, node)) return Fill::Bound;
        // The size is that of the merged list, so machines placed earlier by the master candidate
        // count towards the maximum too.
        if (final_acc->run_list[n].size() >= node->maxInstances()) return Fill::NodeFull;
        Machine_Allocation* ma = list.delete_first();
        place(final_acc, n, ma);
        final_acc->task_count += node->initiatorCount(0);
        if (non_pref) drop_from_later_nodes(c, n, count, ma->cm_machine);
    }
    return Fill::More;
}

void merge_others(cmStep* step, const std::vector<Node*>& nodes, std::vector<Accumulator*>& list,
                  Accumulator* final_acc) {
    const int count = static_cast<int>(nodes.size());
    for (int n = 0; n < count; ++n) {
        // Each node is filled across all candidates before the next one starts, and within a
        // candidate the run list goes before the non-preferred list. With a maximum of 5, a
        // candidate of 3 and 1 followed by one with 4 in its run list gives 3, 1 and 1; the last 3
        // stay where they are.
        for (Accumulator* c : list) {
            Fill f = fill_from(step, nodes[n], n, count, c, c->run_list[n], false, final_acc);
            if (f == Fill::More) f = fill_from(step, nodes[n], n, count, c, c->non_pref_list[n], true, final_acc);
            if (f == Fill::Bound) return;
            if (f == Fill::NodeFull) break;
        }
    }
}

// Adds candidates in sorted order until the node's maximum is reached with the master held, which
// returns 1. The sort reorders the caller's list.
int pack_one_node(cmStep* step, Node* node, std::vector<Accumulator*>& list, Accumulator* final_acc,
                  std::vector<Accumulator*>& solution, int& satisfy_nodes) {
    std::stable_sort(list.begin(), list.end(), first_node_compare(step));
    bool get_master_node = false, old_get_master_node = false;
    int sum = 0;
    for (Accumulator* c : list) {
        sum += cap(c, 0);
        if (c->master_needed == 0) {
            old_get_master_node = get_master_node;
            get_master_node = true;
        }
        if (sum < node->maxInstances()) {
            solution.push_back(c);
            continue;
        }
        if (master_held(final_acc, get_master_node)) {
            solution.push_back(c);
            return 1;
        }
        // This candidate reaches the maximum but leaves the master missing, so it is put back and
        // a later one is tried. With a maximum of 8 and 6 so far, a candidate of 3 without the
        // master returns the sum to 6; a later one of 2 with the master then completes the node.
        sum -= cap(c, 0);
        get_master_node = old_get_master_node;
    }
    // Fewer machines than the maximum still succeed, as 0, if they reach the minimum and a
    // candidate taken brought the master. Otherwise satisfy_nodes tells the caller how many
    // machines were reached.
    if (get_master_node && sum >= node->minInstances()) return 0;
    satisfy_nodes = sum;
    return -1;
}

// Takes candidates by their total order while both nodes are open, then leaves the last open node
// to searchSingleNode. Unlike the one-node case it accepts nothing below the two maximums; on
// failure after the search, satisfy_nodes is the sum of both nodes' coverage, each capped at its
// maximum.
int pack_two_nodes(cmStep* step, const std::vector<Node*>& nodes, std::vector<Accumulator*>& list,
                   Accumulator* final_acc, std::vector<Accumulator*>& solution, int& satisfy_nodes) {
    const int max0 = nodes[0]->maxInstances(), max1 = nodes[1]->maxInstances();
    int first_require = max0, second_require = max1;
    // Copies, because the same candidates are needed in three different orders at once.
    std::vector<Accumulator*> first_range(list), second_range(list);
    int total0 = 0, total1 = 0;
    for (Accumulator* c : list) {
        total0 += cap(c, 0);
        total1 += cap(c, 1);
    }
    // Even all candidates together cannot cover one of the nodes, so the search is skipped and
    // satisfy_nodes is left as it was.
    if (total1 < max1 || total0 < max0) return -1;
    std::stable_sort(list.begin(), list.end(), total_node_compare(step));
    std::stable_sort(first_range.begin(), first_range.end(), first_node_compare(step));
    std::stable_sort(second_range.begin(), second_range.end(), second_node_compare(step));
    bool get_master_node = false, old_get_master_node = false;
    Packing p{first_require, second_require, get_master_node, old_get_master_node, solution, final_acc};
    int result = -1;
    for (Accumulator* c : list) {
        p.take(c);
        if (first_require > 0 && second_require > 0) continue;
        if (first_require <= 0 && second_require <= 0) {
            if (p.master_condition()) {
                result = 1;
                break;
            }
            // Both nodes are covered but the master is missing: undoing the take opens them again
            // for a candidate that may bring it.
            p.take_back(c);
            continue;
        }
        // Exactly one node is open here. The search works on these same variables, so the needs
        // and the solution are up to date when it returns.
        result = searchSingleNode(first_require, second_require, first_range, second_range, get_master_node,
                                  old_get_master_node, solution, final_acc);
        break;
    }
    // The negated needs are the surplus of each node. A node still open gives a negative surplus,
    // so no candidate with zero or more machines counts as removable after a failed search.
    adjustSolutionList(-first_require, -second_require, solution, step);
    if (result == -1)
        satisfy_nodes = (first_require > 0 ? max0 - first_require : max0) +
                        (second_require > 0 ? max1 - second_require : max1);
    return result;
}

}  // namespace

// Closes the one node still open, going through the candidates in that node's own order. Returns 1
// when both needs are met and the master is held; on -1 the candidates that did not close the node
// remain in the solution.
int searchSingleNode(int& first_node_require, int& second_node_require, std::vector<Accumulator*>& first_node_range,
                     std::vector<Accumulator*>& second_node_range, bool& get_master_node, bool& old_get_master_node,
                     std::vector<Accumulator*>& final_solution_list, Accumulator* final_acc) {
    std::vector<Accumulator*>& range = first_node_require <= 0 ? second_node_range : first_node_range;
    Packing p{first_node_require,  second_node_require, get_master_node,
              old_get_master_node, final_solution_list, final_acc};
    for (Accumulator* c : range) {
        // The range holds every candidate, including those already taken, and a second take would
        // count their machines twice.
        if (std::find(final_solution_list.begin(), final_solution_list.end(), c) != final_solution_list.end())
            continue;
        p.take(c);
        if (first_node_require > 0 || second_node_require > 0) continue;
        if (p.master_condition()) return 1;
        p.take_back(c);
    }
    return -1;
}

// Removes candidates the solution can do without, so that both nodes stay covered and a needed
// master is not lost. An overplus is the number of machines a node has beyond its maximum.
void adjustSolutionList(int first_node_overplus, int second_node_overplus,
                        std::vector<Accumulator*>& final_solution_list, cmStep* cm_step) {
    std::vector<Accumulator*> extra_acc_list;
    int first_total_size = 0, second_total_size = 0;
    bool get_master_node = false;
    for (Accumulator* c : final_solution_list) {
        // This tests each candidate alone; together they may exceed the surplus. With a surplus of
        // 2 and 1, candidates of (2,1) and (1,0) both pass, but their sum (3,1) does not, so the
        // first is kept and only the second goes.
        if (cap(c, 1) <= second_node_overplus && cap(c, 0) <= first_node_overplus) {
            extra_acc_list.push_back(c);
            first_total_size += cap(c, 0);
            second_total_size += cap(c, 1);
        } else if (c->master_needed == 0) {
            get_master_node = true;
        }
    }
    auto within = [&] { return first_total_size <= first_node_overplus && second_total_size <= second_node_overplus; };
    if (!extra_acc_list.empty() && !within()) {
        // The largest removable candidates stay until the rest fit the surplus.
        std::stable_sort(extra_acc_list.begin(), extra_acc_list.end(), total_node_compare(cm_step));
        while (!within() && !extra_acc_list.empty()) {
            Accumulator* kept = extra_acc_list.front();
            extra_acc_list.erase(extra_acc_list.begin());
            first_total_size -= cap(kept, 0);
            second_total_size -= cap(kept, 1);
        }
    }
    // When every provider of the master is on the removal list, one must stay. Searching from the
    // back of the sorted list keeps the smallest of them.
    if (class_needs_master(cm_step) && !get_master_node) {
        std::stable_sort(extra_acc_list.begin(), extra_acc_list.end(), total_node_compare(cm_step));
        for (auto it = extra_acc_list.rbegin(); it != extra_acc_list.rend(); ++it)
            if ((*it)->master_needed == 0) {
                // The base of a reverse iterator lies one element further on, so the next one's
                // base is the element found. The erase invalidates the iterators, hence the break.
                extra_acc_list.erase(std::next(it).base());
                break;
            }
    }
    for (Accumulator* c : extra_acc_list)
        final_solution_list.erase(std::find(final_solution_list.begin(), final_solution_list.end(), c));
}

// Moves machines out of the candidates into final_acc, so the candidates' lists are shorter
// afterwards.
void mergeSupernodeAcc(cmStep* cm_step, std::vector<Accumulator*>& final_solution_list, Accumulator* final_acc) {
    const std::vector<Node*> nodes = scheduling::step_nodes(cm_step);
    Accumulator* master_acc = nullptr;
    // The candidate with the master goes first, before the others can use up the node maximums or
    // the task bound. If none has it, nothing is merged.
    if (final_acc->master_needed == 1) {
        for (Accumulator* c : final_solution_list)
            if (c->master_needed != 1) {
                master_acc = c;
                break;
            }
        if (!master_acc) return;
        if (!merge_master_candidate(cm_step, nodes, master_acc, final_acc)) return;
        final_solution_list.erase(std::find(final_solution_list.begin(), final_solution_list.end(), master_acc));
    }
    merge_others(cm_step, nodes, final_solution_list, final_acc);
    // Taken out so that merge_others would not go through it again, and put back because
    // packingSupernodeAcc still reads its index. It therefore comes last in the index list.
    if (master_acc) final_solution_list.push_back(master_acc);
}

// Returns 1 or 0 for a packing that was merged and -1 for none, in which case final_acc is not
// changed. Steps of more than two nodes are not handled.
int packingSupernodeAcc(cmStep* cm_step, std::vector<Accumulator*>& topology_acc_list, Accumulator* final_acc,
                        int& satisfy_nodes) {
    const std::vector<Node*> nodes = scheduling::step_nodes(cm_step);
    if (topology_acc_list.empty() || (nodes.size() != 1 && nodes.size() != 2)) return -1;
    std::vector<Accumulator*> solution;
    const int result = nodes.size() == 1
                           ? pack_one_node(cm_step, nodes[0], topology_acc_list, final_acc, solution, satisfy_nodes)
                           : pack_two_nodes(cm_step, nodes, topology_acc_list, final_acc, solution, satisfy_nodes);
    if (result == -1) return -1;
    mergeSupernodeAcc(cm_step, solution, final_acc);
    string index_list;
    // The indexes are joined in solution order, such as "3,0,5", with no comma at either end.
    for (Accumulator* c : solution) {
        if (index_list.length() > 0) index_list += ",";
        string one;
        one.sprintf("%d", c->index);
        index_list += one;
    }
    final_acc->index_list = index_list;
    return result;
}
