// Node selection by nodes: the default way the backfill scheduler places a
// step on one fabric. The server path walk fills the candidate; a walk that
// did not reach every node's maximum is completed from the minimum counts or
// from the machines that missed the step's preferences; a step that does not
// fit is told why, and whether another fabric is worth trying.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "ClusterFloating.h"
#include "FitReason.h"
#include "FreeStartersWalk.h"
#include "FullStarters.h"
#include "SelectionRecord.h"
#include "base/NotYetBuilt.h"
#include "Hard.h"
#include "NodeSelectionRules.h"
#include "PathOrder.h"
#include "StartersRoom.h"
#include "SchedStructs.h"
#include "PlacementCombining.h"
#include "SchedulingServices.h"
#include "machines/MachineServices.h"
#include "machines/cmIsland.h"
#include "machines/cmMachineStarterRooms.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "machines/StepScheduleResult.h"
#include "machines/cmMachine.h"
#include "machines/cmMachineGroup.h"
#include "records/ClassRec.h"
#include "steps/cmStep.h"
#include "job/Node.h"
#include "thread/LockTrace.h"
#include "util/BitVector.h"
#include "util/Printer.h"
#include "util/VirtualSpaces.h"
#include "thread/RASModule.h"
#include "thread/RASMsg.h"

namespace {

constexpr uint64_t kSched = 0x100000;
constexpr uint64_t kReservations = 0x100100000;
constexpr uint64_t kReservationSched = 0x100000000;
constexpr uint64_t kNoNextFabric = 0x100002;
constexpr int kNotEnoughMachines = 717;
const char* const kPreferenceNodes = "int Hard::preference_nodes(cmStep*, Accumulator*, int)";

NotYetBuilt g_quazel_blocks{"Quazel blocks for node selection"};

// The topology groups a step's node_topology searches.
struct TopologyGroups {
    const char* topology;
    SchedulingServices::TopologyKind kind;
    const char* label;
    bool packing;   // one candidate per supernode, packed together
    bool required;  // no fall-back to the whole cluster
};

using Kind = SchedulingServices::TopologyKind;
const TopologyGroups kTopologyGroups[] = {
    {"packing_sn", Kind::SuperNode, "Super Node", true, true},
    {"super_segment_req", Kind::SuperSegment, "Super Segment", false, true},
    {"super_segment_pref", Kind::SuperSegment, "Super Segment", false, false},
    {"shuffle_segment_req", Kind::ShuffleSegment, "Shuffle Exchange Segment", false, true},
    {"shuffle_segment_pref", Kind::ShuffleSegment, "Shuffle Exchange Segment", false, false},
    {"sector_req", Kind::Sector, "Sector", false, true},
    {"sector_pref", Kind::Sector, "Sector", false, false},
};

const TopologyGroups* topology_groups(const string& topology) {
    for (const TopologyGroups& t : kTopologyGroups)
        if (topology == t.topology) return &t;
    return nullptr;
}

bool cluster_schedules_by_topology() {
    return CvConfig::this_cluster && CvConfig::this_cluster->supportTopologyScheduling();
}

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

BitVector union_of_node_sets(cmStep* step, int bits) {
    // Most steps have one node: its set, of the map's size, is the union
    // and is shared rather than copied.
    const auto& sets = step->step_vector;
    const auto given = [](const BitVector* v) { return v != nullptr; };
    if (std::count_if(sets.begin(), sets.end(), given) == 1) {
        const BitVector& only = **std::find_if(sets.begin(), sets.end(), given);
        if (only.size() == bits) return only;
    }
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

int resolve_island_count(int count, int machines, int islands) {
    if (count < 0) count = islands;
    return std::min(count, machines);
}

bool empty_for_step(Accumulator* x, size_t nodes) {
    if (x->run_list[0].size() > 0 || x->non_pref_list[0].size() > 0) return false;
    return nodes != 2 || (x->run_list[1].size() == 0 && x->non_pref_list[1].size() == 0);
}

int total_run(Accumulator* x, const std::vector<Node*>& nodes) {
    int total = 0;
    for (size_t n = 0; n < nodes.size(); ++n) total += x->run_list_count[n];
    return total;
}

bool every_node_at_max(Accumulator* x, const std::vector<Node*>& nodes) {
    for (size_t n = 0; n < nodes.size(); ++n)
        if (x->run_list_count[n] < nodes[n]->maxInstances()) return false;
    return true;
}

SchedulingServices::MachinePath* whole_cluster(int whatfor) {
    SchedulingServices* daemon = SchedulingServices::current();
    if (!daemon) cvexcept("Node selection needs the daemon's server path.");
    return whatfor == 1 ? &daemon->reservationServerPath() : &daemon->serverPath();
}

int fewest_initiators(const std::vector<Node*>& nodes) {
    int fewest = 0;
    for (size_t n = 0; n < nodes.size(); ++n)
        if (n == 0 || nodes[n]->initiatorCount(0) < fewest) fewest = nodes[n]->initiatorCount(0);
    return fewest;
}

// The spaces of first..last the index is read at: both ends and evenly
// between, at most kSampledSpaces of them, written over `spaces`. Any of a
// window's spaces bound the count; a fold of every one costs more than the
// count it spares where the sets are wide and the windows long.
constexpr int kSampledSpaces = 5;

void sample_spaces(int first, int last, std::vector<int>& spaces) {
    spaces.clear();
    const int span = last - first;
    if (span + 1 <= kSampledSpaces) {
        for (int v = last; v >= first; --v) spaces.push_back(v);
        return;
    }
    for (int k = 0; k < kSampledSpaces; ++k) spaces.push_back(last - span * k / (kSampledSpaces - 1));
}

// The current window's sampled spaces, in the thread's list: the index is
// asked at every probe.
const std::vector<int>& window_spaces() {
    const VirtualSpaces& vs = virtual_spaces();
    const int first = vs.getCurrentVirtualSpace();
    const int last = std::max(first, vs.getLastInterferingVirtualSpace());
    thread_local std::vector<int> spaces;
    sample_spaces(first, last, spaces);
    return spaces;
}

// The machines the count may count at all, by the index of machines with an
// ordinary starter free at the window's sampled spaces and the exclusive
// ones (made afresh when stale): a machine with room for the step's fewest
// initiators (one at least) over the window has a starter free at each of
// its spaces. None for a staging step, whose starters are not indexed.
std::optional<BitVector> may_count(cmStep* step, int inits, SchedulingServices::MachinePath& path) {
    if (step->isDstgStep() || inits < 1) return std::nullopt;
    MachineStarterRooms& rooms = machine_starter_rooms();
    const std::vector<int>& spaces = window_spaces();
    std::optional<BitVector> may = rooms.mayCountAtEach(spaces, path.stamp());
    if (!may) {
        rooms.remake(*scheduling::path_order(path), path.stamp());
        may = rooms.mayCountAtEach(spaces, path.stamp());
    }
    return may;
}

// Whether fewer machines of `wanted` than `needed` are exclusive or have a
// starter free at every sampled space of the current window, told by the index of
// machines with a starter free without reading a machine. The free-starter
// count counts none outside them (room for the fewest initiators, one at
// least, over the window is a starter free at each of its spaces), so it
// would find fewer than `needed` too. False when the index cannot tell: a
// staging step's starters are not indexed, and a stale index is made
// afresh by the count.
bool window_rooms_short(cmStep* step, const std::vector<Node*>& nodes, const BitVector& wanted, int needed) {
    if (step->isDstgStep() || fewest_initiators(nodes) < 1) return false;
    const std::optional<int> may =
        machine_starter_rooms().mayCountAtEvery(window_spaces(), whole_cluster(0)->stamp(), wanted, needed);
    return may && *may < needed;
}

// The places of a path's order by machine index, kept per state of the
// path: the count reads them without reading the machines.
const scheduling::PathPlaces& path_places(const scheduling::MachineOrder& order, uint64_t path_stamp) {
    thread_local uint64_t stamp = 0;
    thread_local scheduling::PathPlaces places;
    if (stamp != path_stamp || places.size() != order->size()) {
        std::vector<int> indexes;
        indexes.reserve(order->size());
        for (cmMachine* m : *order) indexes.push_back(m->index_number);
        places.assign(indexes);
        stamp = path_stamp;
    }
    return places;
}

// Machines of the step's node sets on the server path that the node check
// could accept over the current window, counted up to `needed`: those
// whose starters leave room for the node of fewest initiators, and every
// exclusive machine (an idle member of a group may take its sample's
// answer unchecked). The walk places each instance of a node on a machine
// of its own and refuses the step short of its nodes' minimum, so below
// `needed` it cannot place the step. What it finds of each machine it
// reaches goes to `full`, when given. The caller holds the server path.
int machines_with_free_starters(cmStep* step, const std::vector<Node*>& nodes, const BitVector& wanted,
                                int needed, scheduling::FullStarters* full) {
    // Nothing the count does moves the window: the starters test reads the
    // step and the time line once.
    const int inits = fewest_initiators(nodes);
    const scheduling::StartersRoom room(step, inits);
    SchedulingServices::MachinePath& path = *whole_cluster(0);
    const scheduling::MachineOrder order = scheduling::path_order(path);
    const auto read = [&](cmMachine* m) {
        if (!m->flagIsSet(cmMachine::ON_SERVERPATH) || !wanted.test(m->index_number))
            return scheduling::StarterRead::SKIPPED;
        LOCK_TRACE(lockMachineRead, m->machine_lock(), m->name.data());
        // The policy's mode is a text: read only for a machine without room.
        const bool counted = room.leavesRoom(m) || m->isExclusive();
        LOCK_TRACE(unlockMachine, m->machine_lock(), m->name.data());
        return counted ? scheduling::StarterRead::COUNTED : scheduling::StarterRead::FULL;
    };
    // Every machine of the path carries ON_SERVERPATH while the caller
    // holds it, so one the index leaves out is full without a read (it has
    // no starter free at one of the window's spaces, or is not on the
    // path), and only the machines in it are visited.
    const std::optional<BitVector> may = may_count(step, inits, path);
    if (may)
        return scheduling::count_in_path_order(path_places(order, path.stamp()), wanted, *may, needed, full,
                                               [&](size_t place) { return read((*order)[place]); });
    int count = 0;
    for (size_t at = 0; at < order->size() && count < needed; ++at) {
        cmMachine* m = (*order)[at];
        const scheduling::StarterRead got = read(m);
        if (got == scheduling::StarterRead::SKIPPED) continue;
        if (got == scheduling::StarterRead::COUNTED) ++count;
        if (full && got == scheduling::StarterRead::COUNTED) full->addCounted(m->index_number);
        if (full && got == scheduling::StarterRead::FULL) full->addFull(m->index_number);
    }
    return count;
}

// What a search over topology groups found: the walk's result, whether the
// completion from minimum counts and non-preferred machines is left out,
// and the best partial count with its group.
struct TopologyOutcome {
    int r = -1;
    bool skip_completion = true;
    int best = 0;
    int max_index = 0;
};

int capacity(Accumulator* x, size_t nodes) {
    int count = 0;
    for (size_t n = 0; n < nodes; ++n)
        count += x->non_pref_list[n].size() + x->run_list_count[n] - x->overlap_non_pref_number[n];
    return count;
}

// One candidate per group of the step's topology: a group that holds the
// whole step wins; otherwise supernodes are packed together, a preferred
// topology is poured together and completed over the whole cluster, and a
// required one fails.
TopologyOutcome search_topology_groups(Hard& hard, cmStep* cm_step, Accumulator* acc, const TopologyGroups& topology,
                                       BitVector& vector_map_machs_vec, uint64_t fabric_index, int whatfor) {
    const char* method = "schedule_by_nodes";
    const char* id = cm_step->id().data();
    const size_t nodes = scheduling::step_nodes(cm_step).size();
    dprintfx(kSched, "%s::%s require %s\n", method, id, topology.topology);
    SchedulingServices* daemon = SchedulingServices::current();
    if (!daemon) cvexcept("Node selection needs the daemon's topology groups.");
    TopologyOutcome out;
    std::vector<Accumulator*> pool;
    bool solved = false;
    for (const auto& [k, path] : daemon->topologyGroups(topology.kind)) {
        dprintfx(kSched, "%s::Searching %s list index %d for %s\n", method, topology.label, k, id);
        auto* group = new Accumulator(std::max(cm_step->max_nodes, static_cast<int>(nodes)));
        group->get_ref("topology group acc.");
        group->master_needed = acc->master_needed;
        group->workers_needed = acc->workers_needed;
        group->index = k;
        const int r = hard.schedule_by_serverpath(cm_step, acc, group, path, vector_map_machs_vec, fabric_index,
                                                  whatfor, nullptr);
        if (r == 1) {
            transferAcc(cm_step, group, acc, whatfor, false);
            group->rel_ref("clean up satisfied acc.");
            dprintfx(kSched, "Get solution in %s index %d for step %s\n", topology.label, k, id);
            solved = true;
            break;
        }
        if (r == -1) {
            dprintfx(kSched, "Can not find available resources in %s list index %d\n", topology.label, k);
            group->rel_ref("clean up none solution topology group acc.");
            continue;
        }
        if (topology.packing) {
            dprintfx(kSched,
                     "Get resources fot Packing Super Node, but not enough to start %s, put resourcs into pool.\n",
                     id);
            pool.push_back(group);
            continue;
        }
        if (verifyIfSatisfyRequire(cm_step, group)) {
            dprintfx(kSched, "Get enough machine from non-pref list in %s list index %d for %s\n", topology.label, k,
                     id);
            transferAcc(cm_step, group, acc, whatfor, true);
            group->rel_ref("clean up satisfied acc.");
            solved = true;
            break;
        }
        const int count = capacity(group, nodes);
        if (count > out.best) {
            out.best = count;
            out.max_index = k;
        }
        dprintfx(kSched, "No enough machine in %s list index %d to start %s, put resources into pool.\n",
                 topology.label, k, id);
        pool.push_back(group);
    }
    if (solved) {
        out.r = 1;
    } else if (topology.packing) {
        out.r = packingSupernodeAcc(cm_step, pool, acc, out.best);
        if (out.r == 0) {
            dprintfx(kSched, "Packing supernode requirement is using non-pref machine.\n");
            out.r = 1;
        }
        if (out.r == 1)
            dprintfx(kSched, "%s::Get solution for %s, %s list is %s\n", method, id, topology.label,
                     acc->index_list.data());
    } else if (!topology.required) {
        dprintfx(kSched,
                 "%s::%s prefer %s scheduling, cluster cannot satisfy the prefer now, try scheduling %s in whole "
                 "cluster.\n",
                 method, id, topology.label, id);
        out.skip_completion = false;
        BitArray used(hard.number_bits(), 0);
        out.r = combineAcc(cm_step, pool, acc, used);
        if (out.r == -1)
            out.r = hard.schedule_by_serverpath(cm_step, acc, acc, whole_cluster(whatfor), vector_map_machs_vec,
                                                fabric_index, whatfor, &used);
    }
    for (Accumulator* x : pool) x->rel_ref("clean topology group acc.");
    return out;
}

}  // namespace

bool Hard::island_search(cmStep* cm_step, Accumulator* acc, BitVector& vector_map_machs_vec, uint64_t fabric_index,
                         int whatfor) {
    const std::vector<Node*> nodes = scheduling::step_nodes(cm_step);
    const char* id = cm_step->id().data();
    MachineServices* machines = MachineServices::current();
    if (!machines) cvexcept("Node selection needs the daemon's islands.");
    std::vector<cmIsland*> islands = machines->islands();
    const int num_machines = sum_max(nodes);
    const int count = static_cast<int>(islands.size());
    const int first = cm_step->islandCount().empty() ? 0 : cm_step->islandCount()[0];
    const int second = cm_step->islandCount().size() > 1 ? cm_step->islandCount()[1] : first;
    const int preferred = resolve_island_count(first, num_machines, count);
    const int nonpreferred = resolve_island_count(second, num_machines, count);
    const int min_islands = std::min(preferred, nonpreferred), max_islands = std::max(preferred, nonpreferred);
    if (preferred < 1) {
        // No island count to share the step's machines by.
        string reason;
        reason.sprintf("Step %s asks for islands, but no island can be counted for it.\n", id);
        add_reason(reason, "schedule_by_nodes: %s");
        return false;
    }
    for (cmIsland* island : islands) island->_optimal_step_nodes = (preferred - 1 + num_machines) / preferred;
    std::stable_sort(islands.begin(), islands.end(), IslandLessThan());
    printResourceInventoryForAllIslands();

    std::vector<Accumulator*> acc_list;
    auto release_all = [&] {
        for (Accumulator* x : acc_list) x->rel_ref("clean up island acc.");
        acc_list.clear();
    };
    string reason;
    for (cmIsland* island : islands) {
        auto* isle = new Accumulator(std::max(cm_step->max_nodes, static_cast<int>(nodes.size())));
        isle->get_ref("island acc.");
        isle->cm_island = island;
        isle->master_needed = acc->master_needed;
        isle->workers_needed = acc->workers_needed;
        const int r = schedule_by_serverpath(cm_step, acc, isle, &island->_island_serverpath, vector_map_machs_vec,
                                             fabric_index, whatfor, nullptr);
        if (r == 1 && preferred == 1) {
            transferAcc(cm_step, isle, acc, whatfor, false);
            isle->rel_ref("clean up satisfied acc.");
            dprintfx(kSched, "Got solution in %s for step %s\n", island->_island_name.data(), id);
            release_all();
            return true;
        }
        if (empty_for_step(isle, nodes.size())) {
            isle->rel_ref("clean up unusable acc.");
            continue;
        }
        acc_list.push_back(isle);
        if (static_cast<int>(acc_list.size()) >= preferred && max_islands > 1 &&
            schedule_by_islands(cm_step, acc, acc_list, false, reason)) {
            release_all();
            return true;
        }
    }
    if (preferred == 1) {
        Accumulator* chosen = nullptr;
        for (Accumulator* x : acc_list) {
            if (x->master_needed != 0) continue;
            int rc = 0;
            if (!scheduling::placement_has_preferences(cm_step)) {
                dprintfx(kSched, "schedule_by_nodes: %s: checking for minimum nodes in island %s.\n", id,
                         x->cm_island->_island_name.data());
                rc = minimum_nodes(cm_step, x);
            } else {
                dprintfx(kSched, "schedule_by_nodes: %s: checking non_pref_lists in island %s.\n", id,
                         x->cm_island->_island_name.data());
                rc = preference_nodes(cm_step, x, whatfor);
            }
            if (rc != 0) continue;
            if (every_node_at_max(x, nodes)) {
                chosen = x;
                break;
            }
            if (!chosen || total_run(x, nodes) > total_run(chosen, nodes)) chosen = x;
        }
        if (chosen) {
            transferAcc(cm_step, chosen, acc, whatfor, false);
            dprintfx(kSched, "Got solution in %s for step %s\n", chosen->cm_island->_island_name.data(), id);
            release_all();
            return true;
        }
    }
    bool placed = false;
    if (max_islands < 2) {
        if (max_islands == 1) {
            string text;
            text.sprintf("Step %s requires one island, but no single island has enough machines available.\n", id);
            add_reason(text, "schedule_by_nodes: %s");
        }
    } else {
        dprintfx(kSched,
                 "schedule_by_nodes: %s: After schedule_by_serverpath for all islands, acc_list contains %d "
                 "accumulators. num_islands_preferred=%d, num_islands_nonpreferred=%d.\n",
                 id, static_cast<int>(acc_list.size()), preferred, nonpreferred);
        if (static_cast<int>(acc_list.size()) < min_islands) {
            string text;
            text.sprintf("Step %s requires a minimum of %d islands, but only %d islands have machines available.\n", id,
                         min_islands, static_cast<int>(acc_list.size()));
            add_reason(text, "schedule_by_nodes: %s");
        } else {
            reason = string();
            placed = schedule_by_islands(cm_step, acc, acc_list, true, reason);
            if (!placed && reason.length() > 0) SchedulingReasons::addReason(reason);
        }
    }
    release_all();
    return placed;
}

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
    // The walk makes each set of the check state as it first writes it.
    scheduling::size_check_state(acc, nodes.size());

    BitVector vector_map_machs_vec = union_of_node_sets(cm_step, number_bits());
    // Only a shortfall is told with its figure: the count stops at `needed`.
    const int needed = sum_min(nodes);
    const int available = vector_map_machs_vec.onesUpTo(needed);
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

    const bool islands = scheduling::island_topology(cm_step);
    // What the count of free starters finds full, the walk of the whole
    // cluster that follows it may pass over.
    std::optional<scheduling::FullStarters> full_starters;
    if (probes_may_end_early) full_starters.emplace(number_bits());
    if (probeRefusedByWindowRooms(cm_step, nodes, vector_map_machs_vec, whatfor, needed) ||
        probeCannotPlace(cm_step, nodes, vector_map_machs_vec, whatfor, needed))
        return -1;
    if (islands) {
        const bool placed = island_search(cm_step, acc, vector_map_machs_vec, fabric_index, whatfor);
        int result = 0;
        if (!placed) result = next_fabric_worth_trying(nodes, acc) ? 1 : -1;
        clean_selected_groups(selectedMGs);
        return result;
    }
    const TopologyGroups* topology = nullptr;
    if (cluster_schedules_by_topology() && cm_step->nodeTopology() != "none") {
        topology = topology_groups(cm_step->nodeTopology());
        if (!topology) cvexcept("Step require topology scheduling, but topology group is NULL.");
    }
    int r = -1;
    bool skip_completion = false;
    TopologyOutcome groups;
    if (topology) {
        groups = search_topology_groups(*this, cm_step, acc, *topology, vector_map_machs_vec, fabric_index, whatfor);
        r = groups.r;
        skip_completion = groups.skip_completion;
    } else {
        r = schedule_by_serverpath(cm_step, acc, acc, whole_cluster(whatfor), vector_map_machs_vec, fabric_index,
                                   whatfor, nullptr);
    }

    if (r == 0 && acc->master_needed == 0 && !skip_completion) {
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
    // A Quazel step's block comes from the control system's layer, which is
    // not in this build: without a block it is never placed.
    const bool quazel = cm_step->mode() == Step::QUAZEL;
    if (r != 0 && quazel) {
        note_not_yet_built(g_quazel_blocks);
        r = -1;
    }
    int result = 0;
    if (r != 1) {
        string available, step_text(id);
        if (topology) {
            available.sprintf("%d", groups.best);
            if (!topology->packing) {
                string where;
                where.sprintf(" max available machine number at %s index %d", topology->label, groups.max_index);
                available += where;
            }
            string clause;
            clause.sprintf(" which specified \"node_topology=%s\"", topology->topology);
            step_text += clause;
        } else {
            int placed = 0;
            for (size_t n = 0; n < nodes.size(); ++n) placed += acc->run_list_count[n];
            available.sprintf("%d", placed);
        }
        if (!quazel) {
            string reason;
            reason.sprintf("Not enough %s to start step %s, available = %s, needed = %d\n", "machines",
                           step_text.data(), available.data(), needed);
            add_reason(reason, "Hard::schedule_by_nodes: %s");
        }
        result = next_fabric_worth_trying(nodes, acc) ? 1 : -1;
    }
    if (r == 1) scheduling::record_candidate(cm_step, *acc);
    clean_selected_groups(selectedMGs);
    return result;
}

bool Hard::probeMayEndBeforeWalk(cmStep* cm_step, int whatfor, int needed) const {
    if (!probes_may_end_early || whatfor == 1 || needed <= 0) return false;
    // The walks whose answer is not the whole cluster's path alone: islands,
    // topology groups, a scale-across step's part, a not-shared step's
    // group samples, a Quazel step's block.
    if (scheduling::island_topology(cm_step) || cm_step->stepVars().scaleAcross() || cm_step->isNotShared() ||
        cm_step->mode() == Step::QUAZEL)
        return false;
    return !(cluster_schedules_by_topology() && cm_step->nodeTopology() != "none");
}

bool Hard::probeRefusedByWindowRooms(cmStep* cm_step, const std::vector<Node*>& nodes, const BitVector& wanted,
                                     int whatfor, int needed) {
    if (!probeMayEndBeforeWalk(cm_step, whatfor, needed) || !window_rooms_short(cm_step, nodes, wanted, needed))
        return false;
    endProbeShortOfStarters(cm_step, needed);
    return true;
}

bool Hard::probeCannotPlace(cmStep* cm_step, const std::vector<Node*>& nodes, const BitVector& wanted, int whatfor,
                            int needed) {
    if (!probeMayEndBeforeWalk(cm_step, whatfor, needed)) return false;
    if (machines_with_free_starters(cm_step, nodes, wanted, needed, scheduling::FullStarters::current()) >= needed)
        return false;
    endProbeShortOfStarters(cm_step, needed);
    return true;
}

void Hard::endProbeShortOfStarters(cmStep* cm_step, int needed) {
    ++probes_ended_early;
    dprintfx(kSched, "schedule_by_nodes: %s: fewer machines than %d have a starter free, probe ended.\n",
             cm_step->id().data(), needed);
}
