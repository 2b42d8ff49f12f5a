// Node selection by nodes: the default way the backfill scheduler places a
// step on one fabric. The server path walk fills the candidate; a walk that
// did not reach every node's maximum is completed from the minimum counts or
// from the machines that missed the step's preferences; a step that does not
// fit is told why, and whether another fabric is worth trying.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "ClusterFloating.h"
#include "Hard.h"
#include "NodeSelectionRules.h"
#include "SchedStructs.h"
#include "SchedulingServices.h"
#include "base/NotYetBuilt.h"
#include "machines/StepScheduleResult.h"
#include "machines/cmMachine.h"
#include "machines/cmMachineGroup.h"
#include "records/ClassRec.h"
#include "steps/cmStep.h"
#include "job/Node.h"
#include "util/BitVector.h"
#include "util/Printer.h"

namespace {

constexpr uint64_t kSched = 0x100000;
constexpr uint64_t kReservations = 0x100100000;
constexpr uint64_t kReservationSched = 0x100000000;
constexpr uint64_t kNoNextFabric = 0x100002;
constexpr int kNotEnoughMachines = 717;
const char* const kPreferenceNodes = "int Hard::preference_nodes(cmStep*, Accumulator*, int)";

NotYetBuilt topology_search{"node selection over islands and topology groups"};

int sum_min(const std::vector<Node*>& nodes) {
    int sum = 0;
    for (Node* n : nodes) sum += n->minInstances();
    return sum;
}

int sum_max(const std::vector<Node*>& nodes) {
    int sum = 0;
    for (Node* n : nodes) sum += n->maxInstances();
    return sum;
}

// The check state of the attempt, made for the step's nodes when the
// attempt has none yet.
void prepare_check_state(Accumulator* acc, size_t nodes, int bits) {
    if (acc->stepVector_checkHistory.size() < nodes) acc->stepVector_checkHistory.resize(nodes, nullptr);
    if (acc->stepVector_reusable.size() < nodes) acc->stepVector_reusable.resize(nodes, nullptr);
    for (size_t n = 0; n < nodes; ++n) {
        if (!acc->stepVector_checkHistory[n]) acc->stepVector_checkHistory[n] = new BitVector(bits, 0);
        if (!acc->stepVector_reusable[n]) acc->stepVector_reusable[n] = new BitVector(bits, 0);
    }
    if (!acc->stepVector_unusable) acc->stepVector_unusable = new BitVector(bits, 0);
}

BitVector union_of_node_sets(cmStep* step, int bits) {
    BitVector all(bits, 0);
    for (BitVector* v : step->step_vector)
        if (v) all |= *v;
    return all;
}

void add_reason(const string& reason, const char* trace_format) {
    SchedulingReasons::addReason(reason);
    dprintfx(kSched, trace_format, reason.data());
}

// Every group whose sample this node selection recorded gives its samples
// back and leaves the selection.
void clean_selected_groups(std::vector<cmMachineGroup*>& groups) {
    for (cmMachineGroup* g : groups) {
        for (Machine_Allocation*& sample : g->sampleMachAllocs)
            if (sample) sample->rel_ref("by_node, release sampleMachAlloc, cleanup.");
        g->sampleMachAllocs.assign(1, nullptr);
        g->byNode_isQualified.assign(1, -255);
        g->rel_ref("by_node finished, clean selected mg");
    }
    groups.clear();
}

// Whether every node has at least its minimum of machines that qualified
// apart from the fabric tried; the first node short ends the look.
bool next_fabric_worth_trying(const std::vector<Node*>& nodes, Accumulator* acc) {
    for (size_t n = 0; n < nodes.size(); ++n) {
        const BitVector* reusable = n < acc->stepVector_reusable.size() ? acc->stepVector_reusable[n] : nullptr;
        const int count = reusable ? reusable->ones() : 0;
        dprintfx(kSched, "by_nodes: Node %d has %d reusable machines, requires %d as minimal.\n", static_cast<int>(n),
                 count, nodes[n]->minInstances());
        if (count < nodes[n]->minInstances()) {
            dprintfx(kNoNextFabric, "\tNo need to try next fabric.\n");
            return false;
        }
    }
    return true;
}

void log_list_sizes(cmStep* step, Accumulator* acc, int n, Node* node) {
    dprintfx(kReservations,
             "AR: Hard::preference_nodes: step %s: non_pref_list[%d].size()=%d, run_list[%d].size()=%d, "
             "cm_step->theNode(%d)->minInstances()=%d\n",
             step->id().data(), n, acc->non_pref_list[n].size(), n, acc->run_list[n].size(), n, node->minInstances());
}

bool listed(const std::vector<Machine_Allocation*>& list, cmMachine* m) {
    for (Machine_Allocation* ma : list)
        if (ma->cm_machine == m) return true;
    return false;
}

void remove_machine(UiList<Machine_Allocation>& list, cmMachine* m) {
    UiList<Machine_Allocation>::cursor_t cursor = nullptr;
    for (Machine_Allocation* e = list.next(cursor); e; e = list.next(cursor))
        if (e->cm_machine == m) {
            list.delete_next(cursor);
            e->rel_ref(kPreferenceNodes);
        }
}

}  // namespace

int Hard::minimum_nodes(cmStep* cm_step, Accumulator* acc) {
    const std::vector<Node*> nodes = scheduling::step_nodes(cm_step);
    for (size_t n = 0; n < nodes.size(); ++n)
        if (acc->run_list_count[n] < nodes[n]->minInstances()) return -1;
    return 0;
}

int Hard::preference_nodes(cmStep* cm_step, Accumulator* acc, int whatfor) {
    const std::vector<Node*> nodes = scheduling::step_nodes(cm_step);
    const char* id = cm_step->id().data();
    int nodes_to_go = static_cast<int>(nodes.size());
    dprintfx(kReservations, "AR: Hard::preference_nodes: step %s: nodes_to_go = %d\n", id, nodes_to_go);
    // One pending list per node, however many nodes the step has.
    std::vector<std::vector<Machine_Allocation*>> add_to_run_list(nodes.size());
    for (size_t n = 0; n < nodes.size(); ++n) {
        const int i = static_cast<int>(n);
        log_list_sizes(cm_step, acc, i, nodes[n]);
        const int shortfall = nodes[n]->minInstances() - acc->run_list_count[n];
        std::vector<Machine_Allocation*>& pending = add_to_run_list[n];
        for (Machine_Allocation* ma : acc->non_pref_list[n]) {
            if (static_cast<int>(pending.size()) >= shortfall) break;
            bool earlier = false;
            for (size_t e = 0; e < n && !earlier; ++e) earlier = listed(add_to_run_list[e], ma->cm_machine);
            if (earlier) continue;
            ma->get_ref(kPreferenceNodes);
            pending.push_back(ma);
            dprintfx(kSched, "preference_nodes: %s: Add %s to add_to_run_list[%d], size=%d\n", id,
                     ma->cm_machine->name.data(), i, static_cast<int>(pending.size()));
        }
        if (static_cast<int>(pending.size()) >= shortfall) --nodes_to_go;
        dprintfx(kReservations, "AR: Hard::preference_nodes: step %s: nodes_to_go = %d\n", id, nodes_to_go);
    }
    if (nodes_to_go != 0) {
        for (auto& pending : add_to_run_list)
            for (Machine_Allocation* ma : pending) ma->rel_ref(kPreferenceNodes);
        return -1;
    }
    for (size_t n = 0; n < nodes.size(); ++n) {
        const int i = static_cast<int>(n);
        const int inits = nodes[n]->initiatorCount(0);
        for (Machine_Allocation* ma : add_to_run_list[n]) {
            acc->run_list[n].insert_last(ma);
            ++acc->run_list_count[n];
            acc->task_count += inits;
            remove_machine(acc->non_pref_list[n], ma->cm_machine);
        }
        log_list_sizes(cm_step, acc, i, nodes[n]);
        while (acc->run_list_count[n] < nodes[n]->maxInstances() && acc->non_pref_list[n].size() > 0) {
            if (whatfor == 1 && acc->task_count + inits > cm_step->max_cluster_tasks_virtual) {
                dprintfx(kReservations,
                         "AR: Hard::preference_nodes: assigned_tasks(%d) exceeded max_cluster_tasks_virtual(%d).\n",
                         acc->task_count + inits, cm_step->max_cluster_tasks_virtual);
                break;
            }
            Machine_Allocation* ma = acc->non_pref_list[n].delete_first();
            acc->run_list[n].insert_last(ma);
            ++acc->run_list_count[n];
            acc->task_count += inits;
            dprintfx(kSched, "preference_nodes: %s: Add %s to run_list[%d], count=%d\n", id, ma->cm_machine->name.data(),
                     i, acc->run_list_count[n]);
            for (size_t later = n + 1; later < nodes.size(); ++later)
                remove_machine(acc->non_pref_list[later], ma->cm_machine);
        }
    }
    string counts;
    for (size_t n = 0; n < nodes.size(); ++n) {
        string one;
        one.sprintf(" run_list_count[%d]=%d", static_cast<int>(n), acc->run_list_count[n]);
        counts += one;
    }
    dprintfx(kSched, "preference_nodes: %s: returning with%s\n", id, counts.data());
    return 0;
}

int Hard::schedule_by_nodes(cmStep* cm_step, Accumulator* acc, uint64_t fabric_index, int whatfor) {
    dprintfx(kSched, "schedule_by_nodes: Entered\n");
    const std::vector<Node*> nodes = scheduling::step_nodes(cm_step);
    const char* id = cm_step->id().data();
    acc->workers_needed = sum_max(nodes);
    acc->master_needed = 0;
    if (cm_step->class_rec && (cm_step->class_rec->flags & ClassRec::MASTER_NODE_REQUIREMENT)) {
        acc->master_needed = 1;
        --acc->workers_needed;
    }
    for (Node* node : nodes) scheduling::initialize_resource_req_state(node);
    prepare_check_state(acc, nodes.size(), number_bits());

    BitVector vector_map_machs_vec = union_of_node_sets(cm_step, number_bits());
    const int available = vector_map_machs_vec.ones();
    const int needed = sum_min(nodes);
    if (available < needed) {
        StepScheduleResult::storeGlobalScheduleResult(
            kNotEnoughMachines, "Not enough %s to start step %s completely, available = %d, needed = %d\n", "machines",
            id, available, needed);
        string reason;
        reason.sprintf("Not enough %s to start step %s, available = %d, needed = %d\n", "machines", id, available,
                       needed);
        add_reason(reason, "schedule_by_nodes: %s");
        if (!cm_step->stepVars().scaleAcross()) return -1;
    }

    if (cm_step->node_topology != "none") {
        note_not_yet_built(topology_search);
        return -1;
    }
    SchedulingServices* daemon = SchedulingServices::current();
    if (!daemon) cvexcept("Node selection needs the daemon's server path.");
    SchedulingServices::MachinePath* path =
        whatfor == 1 ? &daemon->reservationServerPath() : &daemon->serverPath();
    int r = schedule_by_serverpath(cm_step, acc, acc, path, vector_map_machs_vec, fabric_index, whatfor, nullptr);

    if (r == 0 && acc->master_needed == 0) {
        int rc = 0;
        if (!scheduling::placement_has_preferences(cm_step)) {
            rc = minimum_nodes(cm_step, acc);
        } else {
            dprintfx(kReservationSched, "AR: Hard::schedule_by_nodes: step %s: whatfor==%d: calling preference_nodes\n",
                     id, whatfor);
            rc = preference_nodes(cm_step, acc, whatfor);
        }
        if (rc == 0) r = 1;
    }
    int result = 0;
    if (r != 1) {
        int placed = 0;
        for (size_t n = 0; n < nodes.size(); ++n) placed += acc->run_list_count[n];
        string reason;
        reason.sprintf("Not enough %s to start step %s, available = %d, needed = %d\n", "machines", id, placed, needed);
        add_reason(reason, "Hard::schedule_by_nodes: %s");
        result = next_fabric_worth_trying(nodes, acc) ? 1 : -1;
    }
    clean_selected_groups(selectedMGs);
    return result;
}
