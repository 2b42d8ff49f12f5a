// Orderings, the requirement check and the moves between partial
// candidates of one step.
#include "PlacementCombining.h"

#include <cstdint>
#include <vector>

#include "NodeSelectionRules.h"
#include "SchedStructs.h"
#include "machines/MachineServices.h"
#include "machines/cmIsland.h"
#include "machines/cmMachine.h"
#include "records/ClassRec.h"
#include "steps/cmStep.h"
#include "job/Node.h"
#include "util/BitVector.h"
#include "util/Printer.h"
#include "util/VirtualSpaces.h"

namespace {

constexpr uint64_t kReservations = 0x100100000;
const char* const kTransfer = "void transferAcc(cmStep*, Accumulator*, Accumulator*, int, bool)";

int slots(cmStep* step) { return step->nodes().list.size(); }

int run(const Accumulator* x, int n) { return x->run_list[n].size(); }
int np(const Accumulator* x, int n) { return x->non_pref_list[n].size(); }
int ov(const Accumulator* x, int n) { return x->overlap_non_pref_number[n]; }
int cap(const Accumulator* x, int n) { return run(x, n) + np(x, n) - ov(x, n); }

template <class F>
int sum(cmStep* step, F&& f) {
    int total = 0;
    for (int n = 0; n < slots(step); ++n) total += f(n);
    return total;
}

// The islands a step spreads over: its first island count, every island of
// the cluster for a negative one; 0 when there is none to divide by.
int island_divisor(cmStep* step) {
    if (step->islandCount().empty()) return 0;
    int k = step->islandCount()[0];
    if (k < 0) {
        MachineServices* daemon = MachineServices::current();
        k = daemon ? static_cast<int>(daemon->islands().size()) : 0;
    }
    return k;
}

// Preferred machines a per-island candidate needs for node n. Without an
// island divisor of at least 1 the whole minimum is needed.
int island_share(cmStep* step, int min) {
    if (!scheduling::island_topology(step)) return min;
    const int k = island_divisor(step);
    return k >= 1 ? (k + min - 1) / k : min;
}

bool meets_every_slot(cmStep* step, const Accumulator* x, const std::vector<Node*>& nodes) {
    for (size_t n = 0; n < nodes.size(); ++n)
        if (x->run_list_count[n] < island_share(step, nodes[n]->minInstances())) return false;
    return true;
}

bool in_earlier_run_lists(const Accumulator* target, int n, cmMachine* m) {
    for (int e = 0; e < n; ++e)
        for (Machine_Allocation* ma : target->run_list[e])
            if (ma->cm_machine == m) return true;
    return false;
}

void release_first_of(UiList<Machine_Allocation>& list, cmMachine* m, const char* label) {
    UiList<Machine_Allocation>::cursor_t cursor = nullptr;
    for (Machine_Allocation* e = list.next(cursor); e; e = list.next(cursor))
        if (e->cm_machine == m) {
            list.delete_next(cursor);
            e->rel_ref(label);
            return;
        }
}

int idle_machines(const cmIsland* island) {
    const int current = virtual_spaces().getCurrentVirtualSpace();
    const int last = virtual_spaces().getLastInterferingVirtualSpace();
    const ResourceAmount<int>& idle = island->_num_idle_machines_avail;
    return current == last ? idle.getVirtual(current) : idle.getVirtual(current, last);
}

bool master_only(cmMachine* m) { return m->flagIsSet(cmMachine::MASTER_NODE_EXCLUSIVE); }

// Step 2 of the combination: the first master machine of the candidates
// that found one.
void take_master(std::vector<Accumulator*>& list, Accumulator* final_acc, BitArray& skip_index) {
    if (final_acc->master_needed != 1) return;
    for (Accumulator* x : list) {
        if (x->master_needed != 0) continue;
        for (size_t n = 0; n < x->run_list.size(); ++n) {
            UiList<Machine_Allocation>::cursor_t cursor = nullptr;
            for (Machine_Allocation* e = x->run_list[n].next(cursor); e; e = x->run_list[n].next(cursor)) {
                if (!master_only(e->cm_machine)) continue;
                x->run_list[n].delete_next(cursor);
                final_acc->run_list[n].insert_last(e);
                ++final_acc->run_list_count[n];
                skip_index.set(e->cm_machine->index_number);
                final_acc->master_needed = 0;
                return;
            }
        }
    }
}

}  // namespace

bool IslandLessThan::operator()(const cmIsland* a, const cmIsland* b) const {
    if (!a) cvexcept("The isle1 paramater to operator< is NULL.\n");
    if (!b) cvexcept("The isle2 paramater to operator< is NULL.\n");
    const int ia = idle_machines(a), ib = idle_machines(b);
    const bool fa = a->_optimal_step_nodes <= ia, fb = b->_optimal_step_nodes <= ib;
    if (fa != fb) return fa;
    return fa ? ia < ib : ia > ib;
}

bool runlist_compare::operator()(const Accumulator* a, const Accumulator* b) const {
    const int ra = sum(_step, [&](int n) { return a->run_list_count[n]; });
    const int rb = sum(_step, [&](int n) { return b->run_list_count[n]; });
    if (ra != rb) return ra > rb;
    const int na = sum(_step, [&](int n) { return np(a, n) - ov(a, n); });
    const int nb = sum(_step, [&](int n) { return np(b, n) - ov(b, n); });
    return na > nb;
}

bool nonpref_compare::operator()(const Accumulator* a, const Accumulator* b) const {
    const std::vector<Node*> nodes = scheduling::step_nodes(_step);
    const bool ma = meets_every_slot(_step, a, nodes);
    const bool mb = meets_every_slot(_step, b, nodes);
    if (ma != mb) return ma;
    const int ta = sum(_step, [&](int n) { return a->run_list_count[n] + np(a, n) - ov(a, n); });
    const int tb = sum(_step, [&](int n) { return b->run_list_count[n] + np(b, n) - ov(b, n); });
    if (ta != tb) return ta > tb;
    const int ra = sum(_step, [&](int n) { return a->run_list_count[n]; });
    const int rb = sum(_step, [&](int n) { return b->run_list_count[n]; });
    return ra > rb;
}

bool first_node_compare::operator()(const Accumulator* a, const Accumulator* b) const {
    if (slots(_step) == 0) return false;
    if (cap(a, 0) != cap(b, 0)) return cap(a, 0) > cap(b, 0);
    return np(a, 0) < np(b, 0);
}

bool second_node_compare::operator()(const Accumulator* a, const Accumulator* b) const {
    if (slots(_step) < 2) return false;
    return cap(a, 1) > cap(b, 1);
}

bool total_node_compare::operator()(const Accumulator* a, const Accumulator* b) const {
    const int ca = sum(_step, [&](int n) { return cap(a, n); });
    const int cb = sum(_step, [&](int n) { return cap(b, n); });
    if (ca != cb) return ca > cb;
    return sum(_step, [&](int n) { return np(a, n); }) < sum(_step, [&](int n) { return np(b, n); });
}

bool verifyIfSatisfyRequire(cmStep* cm_step, Accumulator* acc) {
    const std::vector<Node*> nodes = scheduling::step_nodes(cm_step);
    for (size_t n = 0; n < nodes.size(); ++n)
        if (cap(acc, static_cast<int>(n)) < nodes[n]->minInstances()) return false;
    const bool needs_master = cm_step->class_rec && (cm_step->class_rec->flags & ClassRec::MASTER_NODE_REQUIREMENT);
    return !needs_master || acc->master_needed != 1;
}

void transferAcc(cmStep* cm_step, Accumulator* source, Accumulator* target, int whatfor, bool include_non_pref) {
    const std::vector<Node*> nodes = scheduling::step_nodes(cm_step);
    const int count = static_cast<int>(nodes.size());
    for (int n = 0; n < count; ++n) {
        for (Machine_Allocation* ma : source->run_list[n]) {
            if (in_earlier_run_lists(target, n, ma->cm_machine))
                ma->rel_ref(kTransfer);
            else {
                target->run_list[n].insert_last(ma);
                ++target->run_list_count[n];
            }
        }
        source->run_list[n].destroy();
    }
    target->task_count = source->task_count;
    target->master_needed = source->master_needed;
    target->workers_needed = source->workers_needed;
    target->index = source->index;
    if (!include_non_pref) return;
    for (int n = 0; n < count; ++n) {
        const int inits = nodes[n]->initiatorCount(0);
        while (target->run_list[n].size() < nodes[n]->maxInstances() && source->non_pref_list[n].size() > 0) {
            if (whatfor == 1 && target->task_count + inits > cm_step->max_cluster_tasks_virtual) {
                dprintfx(kReservations, "AR: %s: assigned_tasks(%d) exceeded max_cluster_tasks_virtual(%d).\n",
                         kTransfer, target->task_count + inits, cm_step->max_cluster_tasks_virtual);
                break;
            }
            Machine_Allocation* ma = source->non_pref_list[n].delete_first();
            target->run_list[n].insert_last(ma);
            ++target->run_list_count[n];
            target->task_count += inits;
            --target->workers_needed;
            for (int later = n + 1; later < count; ++later)
                release_first_of(source->non_pref_list[later], ma->cm_machine, kTransfer);
        }
    }
}

int combineAcc(cmStep* cm_step, std::vector<Accumulator*>& topology_acc_list, Accumulator* final_acc,
               BitArray& skip_index) {
    skip_index.reset(0);
    const std::vector<Node*> nodes = scheduling::step_nodes(cm_step);
    const int count = static_cast<int>(nodes.size());
    int nodes_to_go = count;
    if (!topology_acc_list.empty()) take_master(topology_acc_list, final_acc, skip_index);
    const int bound = cm_step->max_cluster_tasks_virtual;
    for (int n = 0; n < count; ++n) {
        const int min = nodes[n]->minInstances(), max = nodes[n]->maxInstances();
        const int inits = nodes[n]->initiatorCount(0);
        bool satisfied = false;
        for (Accumulator* x : topology_acc_list) {
            while (!satisfied && x->run_list[n].size() > 0) {
                int need = min;
                if (max != min) {
                    if (final_acc->task_count + inits > bound) return final_acc->master_needed != 0 ? -1 : 0;
                    need = max;
                }
                if (final_acc->run_list[n].size() >= need) {
                    --nodes_to_go;
                    satisfied = true;
                    break;
                }
                Machine_Allocation* ma = x->run_list[n].delete_first();
                final_acc->run_list[n].insert_last(ma);
                // The walk over the whole cluster that may follow counts the
                // node's machines by its run-list count.
                ++final_acc->run_list_count[n];
                final_acc->task_count += inits;
                --final_acc->workers_needed;
                skip_index.set(ma->cm_machine->index_number);
            }
            if (satisfied) break;
        }
    }
    for (int n = 0; n < count; ++n) {
        const bool variable = nodes[n]->maxInstances() != nodes[n]->minInstances();
        const int inits = nodes[n]->initiatorCount(0);
        for (Accumulator* x : topology_acc_list) {
            while (x->non_pref_list[n].size() > 0) {
                if (variable && final_acc->task_count + inits > bound) goto done;
                Machine_Allocation* ma = x->non_pref_list[n].delete_first();
                final_acc->non_pref_list[n].insert_last(ma);
                skip_index.set(ma->cm_machine->index_number);
            }
        }
    }
done:
    if (final_acc->master_needed != 0) return -1;
    return nodes_to_go == 0 ? 1 : -1;
}
