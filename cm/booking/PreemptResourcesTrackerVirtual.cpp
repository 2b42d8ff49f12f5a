// The tracker's virtual accounting of a step: the requirement it collected
// is given back to, or booked into, the spaces from the current to the last
// interfering one. The machines' share runs as pool items, each on machines
// of one node and each machine in one item; what lands on counters shared by
// many machines (the scheduler's idle machines, the classes' available nodes
// and initiators, the islands' idle machines) comes back in the items'
// results and is applied here, on the calling thread, after the pool is
// done. The records, the schedd machine and the cluster's floating
// resources are applied here too, each once per call. A top dog's replay
// whose machines make one pool item books them here, over what its
// collection found on them, without the item.
#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "BookingPrefetch.h"
#include "MachineChunks.h"
#include "MachineManagers.h"
#include "PreemptResourcesTracker.h"
#include "base/SchedulerNotices.h"
#include "base/WorkerPool.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "machines/cmCpuManager.h"
#include "machines/cmIsland.h"
#include "machines/cmMachineStarterRooms.h"
#include "machines/cmMcmManager.h"
#include "machines/cmPCoreManager.h"
#include "records/AuxClassRec.h"
#include "records/ClassRec.h"
#include "records/GroupRec.h"
#include "records/RecordsState.h"
#include "records/UserRec.h"
#include "steps/cmJob.h"
#include "steps/cmStep.h"
#include "thread/LockTrace.h"
#include "thread/ResultQueue.h"
#include "thread/ThreadPool.h"
#include "util/Printer.h"
#include "util/VirtualSpaces.h"

namespace {

// How many items of at most `chunk` machines the lists are cut into (a
// chunk of none comes only with no machine to cut).
size_t item_count(const std::vector<std::vector<cmMachine*>>& per_node, int chunk) {
    if (chunk < 1) return 0;
    size_t items = 0;
    for (const std::vector<cmMachine*>& list : per_node)
        items += (list.size() + static_cast<size_t>(chunk) - 1) / static_cast<size_t>(chunk);
    return items;
}

}  // namespace

std::vector<std::vector<cmMachine*>> machine_groups(cmStep* step, bool use_migrate_nodes) {
    return machine_groups(step_machines(step, use_migrate_nodes));
}

std::vector<std::vector<cmMachine*>> machine_groups(const StepMachines& nodes) {
    WorkerPool* workers = base::workerPool();
    ThreadPool* pool = workers ? workers->cm_thread_pool : nullptr;
    const int threads = pool ? pool->getNumThreads() : 1;
    const int minimum = workers ? workers->min_machines_per_thread : 1;
    // The mark finds a machine an earlier node (or this one) already has,
    // as known_step_machines finds it; every mark is taken off again below.
    std::vector<std::vector<cmMachine*>> per_node;
    per_node.reserve(nodes.size());
    int machines = 0;
    for (const NodeWithMachines& n : nodes) {
        std::vector<cmMachine*>& list = per_node.emplace_back();
        list.reserve(n.machines.size());
        for (const NodeMachine& nm : n.machines) {
            if (nm.machine->markedRequirementsOnResources()) continue;
            nm.machine->markRequirementsOnResources();
            list.push_back(nm.machine);
        }
        machines += static_cast<int>(list.size());
    }
    for (const std::vector<cmMachine*>& list : per_node)
        for (cmMachine* m : list) m->unmarkRequirementsOnResources();
    const int chunk = machines_per_item(machines, threads, minimum);
    std::vector<std::vector<cmMachine*>> groups;
    groups.reserve(item_count(per_node, chunk));
    for (const std::vector<cmMachine*>& list : per_node) {
        size_t at = 0;
        for (int size : node_chunks(static_cast<int>(list.size()), chunk)) {
            groups.emplace_back(list.begin() + static_cast<long>(at), list.begin() + static_cast<long>(at + size));
            at += static_cast<size_t>(size);
        }
    }
    return groups;
}

namespace {

// The islands of the machines by name. A machine changes its island only
// under the server path's write lock, which the dispatching cycle holds.
std::map<std::string, cmIsland*> islands_of(const std::vector<std::vector<cmMachine*>>& groups) {
    std::map<std::string, cmIsland*> islands;
    for (const auto& group : groups)
        for (cmMachine* m : group)
            if (m->cm_island) islands.emplace(m->cm_island->_island_name.data(), m->cm_island);
    return islands;
}

// The machines for one call: what describes would compare is not taken.
// They are mostly the ones the step's lock just found.
PreparedMachines prepare_for_one_call(cmStep* step) {
    PreparedMachines prepared;
    const KnownStepMachines known = known_step_machines(step);
    prepared.nodes = known.nodes;
    prepared.distinct = known.distinct;
    prepared.groups = machine_groups(prepared.nodes);
    prepared.islands = islands_of(prepared.groups);
    return prepared;
}

}  // namespace

PreparedMachines prepare_machines(cmStep* step) {
    PreparedMachines prepared = prepare_for_one_call(step);
    prepared.usage_names.reserve(usage_count(prepared.nodes));
    prepared.usage_stamps.reserve(prepared.nodes.size());
    for (const NodeWithMachines& n : prepared.nodes) {
        for (const NodeMachine& nm : n.machines) prepared.usage_names.emplace_back(nm.usage->machineName().data());
        const bool every_usage_found = static_cast<size_t>(n.node->machineCount()) == n.machines.size();
        prepared.usage_stamps.push_back(every_usage_found ? n.node->usageStamp() : 0);
    }
    return prepared;
}

namespace {

// A kept usage name against the usage's name now: the lengths first, which
// spares measuring the kept name at every replay.
bool same_name(const std::string& kept, const string& now) {
    return kept.size() == static_cast<size_t>(now.length()) && std::memcmp(kept.data(), now.data(), kept.size()) == 0;
}

// The same nodes in the same order, each with the usage stamp kept for it:
// then each holds the very usage records it held, in the same order and
// for the same machines, and every one of them was found. Reads no usage.
bool same_stamps(const PreparedMachines& prepared, cmStep* step) {
    if (prepared.usage_stamps.size() != prepared.nodes.size()) return false;
    size_t node_at = 0;
    UiLink<Node>* link = nullptr;
    for (Node* n = step->cmGetFirstNode(link); n; n = step->cmGetNextNode(link), ++node_at) {
        if (node_at >= prepared.nodes.size() || prepared.nodes[node_at].node != n) return false;
        if (prepared.usage_stamps[node_at] != n->usageStamp()) return false;
    }
    return node_at == prepared.nodes.size();
}

// Each usage compared with the kept one and its kept name.
bool same_usages(const PreparedMachines& prepared, cmStep* step) {
    size_t node_at = 0;
    size_t name_at = 0;
    UiLink<Node>* link = nullptr;
    for (Node* n = step->cmGetFirstNode(link); n; n = step->cmGetNextNode(link), ++node_at) {
        if (node_at >= prepared.nodes.size() || prepared.nodes[node_at].node != n) return false;
        const std::vector<NodeMachine>& machines = prepared.nodes[node_at].machines;
        // A usage whose machine was not found then has no machine here.
        if (static_cast<size_t>(n->machineCount()) != machines.size()) return false;
        size_t i = 0;
        const bool same = n->everyMachineUsage([&](NodeMachineUsage* usage) {
            const bool kept = usage == machines[i].usage && same_name(prepared.usage_names[name_at], usage->machineName());
            ++i;
            ++name_at;
            return kept;
        });
        if (!same) return false;
    }
    return node_at == prepared.nodes.size();
}

}  // namespace

// The stamps answer a replay without reading the usages; a stamp that moved
// (a usage taken off and given again, say) may still leave the same records,
// which only the usages tell.
bool describes(const PreparedMachines& prepared, cmStep* step) {
    return same_stamps(prepared, step) || same_usages(prepared, step);
}

namespace {

using Method = PreemptResourcesTracker::JobPreemptMethod_t;
using Table = PreemptResourcesTracker::MachineTable;
using Direction = ApplyVirtualWorkItem::Direction;

// A short list searched from its front, with room for `N` entries in place:
// what one call meets of records and classes is a handful, and a replay
// books a step tens of thousands of times a cycle, so the usual call
// allocates nothing. Entries past `N` go to a vector.
template <class T, size_t N>
class ShortList {
public:
    template <class Match>
    const T* find(Match match) const {
        for (size_t i = 0; i < in_place_count_; ++i)
            if (match(in_place_[i])) return &in_place_[i];
        for (const T& entry : overflow_)
            if (match(entry)) return &entry;
        return nullptr;
    }
    void add(const T& entry) {
        if (in_place_count_ < N)
            in_place_[in_place_count_++] = entry;
        else
            overflow_.push_back(entry);
    }

private:
    std::array<T, N> in_place_{};
    size_t in_place_count_ = 0;
    std::vector<T> overflow_;
};

constexpr uint64_t kTracker = D_FUNC_EXIT;

void apply(ResourceAmount<int>& a, Direction d) {
    if (d == Direction::INCREASE)
        a.increaseVirtualResourcesByRequirements();
    else
        a.decreaseVirtualResourcesByRequirements();
}

// An adjustment of spaces first..last, in the item's direction.
void adjust_spaces(ResourceAmount<int>& a, Direction d, int amount, int first, int last) {
    if (d == Direction::INCREASE)
        a.increaseVirtual(amount, first, last);
    else
        a.decreaseVirtual(amount, first, last);
}

// counts[i] applied at space first + i for the spaces up to `last`. A run of
// spaces with one count is changed at once and a zero count not at all:
// each space ends as the space-by-space adjustment leaves it, at the cost of
// one change of the amount per run instead of one per space.
void adjust_each_space(ResourceAmount<int>& a, Direction d, const std::vector<int>& counts, int first, int last) {
    const int end = std::min(last, first + static_cast<int>(counts.size()) - 1);
    for (int v = first; v <= end;) {
        const int count = counts[static_cast<size_t>(v - first)];
        int run_end = v;
        while (run_end < end && counts[static_cast<size_t>(run_end + 1 - first)] == count) ++run_end;
        if (count != 0) adjust_spaces(a, d, count, v, run_end);
        v = run_end + 1;
    }
}

// What a result says about counters many machines share, applied at the
// spaces current + i. A class or island that cannot be found is logged and
// its adjustment skipped. An entry without counts is one a kept result
// keeps from an earlier booking that this one did not touch: a booking
// makes every entry it touches at least one space long.
void apply_result(PreemptResourcesTrackerResultItem& ri, Direction d, const char* operation,
                  const std::map<std::string, cmIsland*>& islands) {
    VirtualSpaces& vs = virtual_spaces();
    const int current = vs.getCurrentVirtualSpace();
    const int last = vs.getLastInterferingVirtualSpace();
    auto each_space = [&](const std::vector<int>& counts, ResourceAmount<int>& amount) {
        adjust_each_space(amount, d, counts, current, last);
    };
    if (SchedulerNotices* scheduler = base::scheduler())
        each_space(ri.adj_num_idle_machines, scheduler->idleMachines());
    RecordsState* records_state = records::state();
    // Both kinds of adjustment name the same classes: each is looked up in
    // the class path once a call (nothing here changes the path).
    ShortList<std::pair<const char*, ClassRec*>, 4> looked_up;
    auto class_named = [&](const char* name) {
        if (const auto* found = looked_up.find([name](const auto& entry) { return entry.first == name; }))
            return found->second;
        ClassRec* cls = records_state ? records_state->classpath.find_r(const_cast<char*>(name)) : nullptr;
        looked_up.add({name, cls});
        return cls;
    };
    auto each_class = [&](RunClassRec::Adjustments& adjustments, ResourceAmount<int> ClassRec::*amount) {
        for (auto& [name, counts] : adjustments) {
            if (counts.empty()) continue;
            ClassRec* cls = class_named(name);
            if (!cls) {
                dprintfx(D_ALWAYS, "%s: ClassRec for %s not found in classpath.\n", operation, name);
                continue;
            }
            each_space(counts, cls->*amount);
        }
    };
    each_class(ri.adj_class_num_node_avail, &ClassRec::num_node_avail);
    each_class(ri.adj_class_num_init_avail, &ClassRec::num_init_avail);
    for (auto& [name, counts] : ri.adj_island_num_idle_machines) {
        if (counts.empty()) continue;
        auto found = islands.find(name);
        if (found == islands.end()) {
            dprintfx(D_ALWAYS, "%s: cmIsland for %s not found in island_list.\n", operation, name.c_str());
            continue;
        }
        each_space(counts, found->second->_num_idle_machines_avail);
    }
}

// One machine's own share: its counters and run classes (with what they
// add to the shared counts in `ri`), its consumable resources as
// `each_resource` walks them and, for a step that shares its nodes, its
// processor managers. Its adapters are booked apart.
template <class EachResource>
void book_machine(cmMachine* m, Direction d, int V0_step, bool not_shared, cmMcmManager* mcms, cmCpuManager* cpus,
                  cmPCoreManager* cores, EachResource each_resource, PreemptResourcesTrackerResultItem& ri) {
    const bool up = d == Direction::INCREASE;
    if (up) {
        m->increaseVirtualResourcesByRequirements(cmMachine::EXEC_MACHINE, &ri.adj_num_idle_machines,
                                                  &ri.adj_island_num_idle_machines, &ri.adj_class_num_node_avail,
                                                  &ri.adj_class_num_init_avail);
        m->addVirtuallyPreemptedSteps(V0_step);
    } else {
        m->decreaseVirtualResourcesByRequirements(cmMachine::EXEC_MACHINE, &ri.adj_num_idle_machines,
                                                  &ri.adj_island_num_idle_machines, &ri.adj_class_num_node_avail,
                                                  &ri.adj_class_num_init_avail);
        m->addVirtuallyPreemptedSteps(-V0_step);
    }
    each_resource([up](CvResource* r) {
        if (up)
            r->increaseVirtualResourcesByRequirements();
        else
            r->decreaseVirtualResourcesByRequirements();
    });
    if (not_shared) return;
    if (up) {
        if (mcms) mcms->increaseVirtualResourcesByRequirements();
        if (cpus) cpus->increaseVirtualResourcesByRequirements();
        if (cores) cores->increaseVirtualResourcesByRequirements();
    } else {
        if (mcms) mcms->decreaseVirtualResourcesByRequirements();
        if (cpus) cpus->decreaseVirtualResourcesByRequirements();
        if (cores) cores->decreaseVirtualResourcesByRequirements();
    }
}

void book_adapter(CvAdapter* a, Direction d) {
    if (d == Direction::INCREASE)
        a->increaseVirtualResourcesByRequirements();
    else
        a->decreaseVirtualResourcesByRequirements();
}

bool adapters_booked(Method method) {
    const SchedulerNotices* scheduler = base::scheduler();
    return PreemptResourcesTracker::updateAdapters(method) || (scheduler && scheduler->isAdptPmpt());
}

// Every count of the result emptied, each entry of its maps left in place
// with its room: the next booking lengthens the entries it touches from
// none, as it would make them, and apply_result passes over the others.
void empty_keeping_room(PreemptResourcesTrackerResultItem& ri) {
    ri.mach_adapter_tab.clear();
    ri.adj_num_idle_machines.clear();
    for (auto& [name, counts] : ri.adj_island_num_idle_machines) counts.clear();
    for (auto& [name, counts] : ri.adj_class_num_node_avail) counts.clear();
    for (auto& [name, counts] : ri.adj_class_num_init_avail) counts.clear();
}

// The result a booking done on the calling thread fills, the thread's own:
// a replay books the same classes and islands at every move, and making
// their entries anew cost an allocation each. Emptied here; nothing else
// on the thread uses it before the booking has applied it.
PreemptResourcesTrackerResultItem& emptied_thread_result() {
    thread_local PreemptResourcesTrackerResultItem result;
    empty_keeping_room(result);
    return result;
}

// The booking of a step whose kept machines make one pool item, done here
// as that item would do it, over what the collection found on the machines
// (the same machines in the same order, each adapter once per machine), and
// its result applied: the same state without the item and its result queue.
void apply_found_machines(cmStep* step, const PreparedMachines& kept, Method method, Direction d, int V0_step,
                          const char* operation) {
    PreemptResourcesTrackerResultItem& ri = emptied_thread_result();
    const bool update_adapters = adapters_booked(method);
    const bool not_shared = step->isNotShared();
    // The machines mostly flip their starter rooms at the same spaces.
    const MachineStarterRooms::Batch rooms(machine_starter_rooms());
    const std::vector<MachineFinds>& machines = kept.finds.machines;
    for (size_t i = 0; i < machines.size(); ++i) {
        if (i + 1 < machines.size()) prefetch_booking_fields(*machines[i + 1].machine);
        const MachineFinds& f = machines[i];
        book_machine(f.machine, d, V0_step, not_shared, f.mcms, f.cpus, f.cores,
                     [&](auto book) {
                         for (CvResource* r : kept.finds.resourcesOf(f)) book(r);
                     },
                     ri);
        if (update_adapters)
            for (CvAdapter* a : kept.finds.adaptersOf(f)) book_adapter(a, d);
    }
    apply_result(ri, d, operation, kept.islands);
}

// The kept machines as one pool item would take them, in the order the
// collection found them.
bool one_item_of_found_machines(const PreparedMachines& kept) {
    if (kept.groups.size() != 1 || kept.groups[0].size() != kept.finds.machines.size()) return false;
    for (size_t i = 0; i < kept.groups[0].size(); ++i)
        if (kept.groups[0][i] != kept.finds.machines[i].machine) return false;
    return true;
}

// The machines' share of one step, cut into `groups` with their `islands`:
// items made, run (the calling thread takes every item no pool thread has,
// since it holds the machines' locks), and their results applied. With
// `merge` the machines and adapters the items applied join the call's
// table.
void apply_machines(cmStep* step, const std::vector<std::vector<cmMachine*>>& groups,
                    const std::map<std::string, cmIsland*>& islands, Method method, Direction d, int V0_step,
                    Table& table, bool merge, const char* operation) {
    UiList<WorkItem> work;
    for (const auto& group : groups) {
        WorkItem* item = new ApplyVirtualWorkItem(d, step, new std::vector<cmMachine*>(group), method, table, V0_step);
        item->get_ref(operation);
        work.insert_last(item);
    }
    auto* results = new ResultQueue;
    results->get_ref(operation);
    base::runWorkItems(work, results);
    for (int i = 0; i < results->count(); ++i) {
        auto* ri = dynamic_cast<PreemptResourcesTrackerResultItem*>(results->result(i));
        if (!ri) continue;
        if (merge) table.insert(ri->mach_adapter_tab.begin(), ri->mach_adapter_tab.end());
        apply_result(*ri, d, operation, islands);
    }
    results->clear();
    results->rel_ref(operation);
    for (WorkItem* item : work) item->rel_ref(operation);
    work.destroy();
}

// The steps a call walks: the coscheduled steps of the job (the increase
// form includes finished ones, the decrease form skips them), or the step.
std::vector<cmStep*> steps_walked(cmStep* step, bool all_coscheduled, Direction d) {
    if (!all_coscheduled || !step->stepVars().coschedule() || !step->cm_job) return {step};
    std::vector<cmStep*> steps;
    UiLink<JobStep>* link = nullptr;
    if (d == Direction::DECREASE) {
        for (cmStep* s = step->cm_job->getFirstCoscheduleStep(link); s; s = step->cm_job->getNextCoscheduleStep(link))
            steps.push_back(s);
        return steps;
    }
    for (JobStep* s = step->cm_job->stepList().list.next(link); s; s = step->cm_job->stepList().list.next(link))
        if (auto* cs = dynamic_cast<cmStep*>(s); cs && cs->stepVars().coschedule()) steps.push_back(cs);
    return steps;
}

// The records and schedd machines one call applied, so that each is applied
// once: a handful (six a step), so a flat list searched from its front
// costs less than a tree, whose every entry is an allocation.
class AppliedOnce {
public:
    // True the first time `record` comes; never for none.
    bool first(const void* record) {
        if (!record || seen_.find([record](const void* seen) { return seen == record; })) return false;
        seen_.add(record);
        return true;
    }

private:
    ShortList<const void*, 8> seen_;
};

// `each` for every step a call walks, as steps_walked lists them; the step
// alone without a list.
template <class Each>
void each_step_walked(cmStep* step, bool all_coscheduled, Direction d, Each each) {
    if (!all_coscheduled || !step->stepVars().coschedule() || !step->cm_job) return each(step);
    for (cmStep* s : steps_walked(step, all_coscheduled, d)) each(s);
}

// `prepared`, when given, holds the machines of `step`, walked alone.
void apply_requirements(cmStep* step, Method method, int V0_step, bool consider_all_coschedule, Direction d,
                        const PreparedMachines* prepared = nullptr) {
    const char* operation = d == Direction::INCREASE ? "increaseVirtualResourcesByRequirements"
                                                     : "decreaseVirtualResourcesByRequirements";
    dprintfx(kTracker, "%s: Entered\n", operation);
    CvCluster* cluster = CvConfig::this_cluster;
    const bool scale_across_main = cluster && cluster->isScaleAcrossMain();
    const bool all = consider_all_coschedule && step->stepVars().coschedule();
    Table mach_adapter_tab;
    AppliedOnce records;
    each_step_walked(step, consider_all_coschedule, d, [&](cmStep* s) {
        // The main cluster of a scale-across setup holds none of the
        // step's machines.
        if (!scale_across_main && prepared && prepared->finds.found && one_item_of_found_machines(*prepared)) {
            apply_found_machines(s, *prepared, method, d, V0_step, operation);
        } else if (!scale_across_main && prepared) {
            apply_machines(s, prepared->groups, prepared->islands, method, d, V0_step, mach_adapter_tab, all,
                           operation);
        } else if (!scale_across_main) {
            const std::vector<std::vector<cmMachine*>> groups = machine_groups(step_machines(s));
            apply_machines(s, groups, islands_of(groups), method, d, V0_step, mach_adapter_tab, all, operation);
        }
        if (records.first(s->user_rec)) {
            apply(s->user_rec->steps_running, d);
            apply(s->user_rec->cur_total_tasks, d);
        }
        if (records.first(s->group_rec)) {
            apply(s->group_rec->steps_running, d);
            apply(s->group_rec->cur_total_tasks, d);
        }
        if (records.first(s->uclass_rec)) {
            apply(s->uclass_rec->steps_running, d);
            apply(s->uclass_rec->cur_total_tasks, d);
        }
        if (records.first(s->class_rec)) {
            apply(s->class_rec->steps_running, d);
            apply(s->class_rec->cur_total_tasks, d);
            if (scale_across_main) apply(s->class_rec->num_init_avail, d);
        }
        if (records.first(s->cm_machine)) apply(s->cm_machine->steps_scheduled, d);
        if (ResourceAmount<int>* instances = s->topDogInstances()) apply(*instances, d);
        // No step has a Quazel block before the Quazel machine is built.
    });
    if (cluster) {
        CvResourceList& list = cluster->resourceList();
        CvResourceList::cursor_t cursor{};
        for (CvResource* r = list.getFirstResource(cursor); r; r = list.getNextResource(cursor)) {
            if (d == Direction::INCREASE)
                r->increaseVirtualResourcesByRequirements();
            else
                r->decreaseVirtualResourcesByRequirements();
        }
    }
    dprintfx(kTracker, "%s: Exiting\n", operation);
}

// The requirement is what the step needs, in both directions. `prepared`,
// when given, holds the machines of `step`, walked alone, and keeps what the
// collection looks up on them. A step walked alone without them is found
// once for this call's collection and booking: the booking then walks what
// the collection found instead of finding every machine's resources and
// adapters again. The coscheduled steps of a job walked together are
// collected and booked each on their own.
void apply_step(cmStep* step, Method method, bool consider_all_coschedule, Direction d,
                PreparedMachines* prepared = nullptr) {
    VirtualSpaces& vs = virtual_spaces();
    const int current = vs.getCurrentVirtualSpace();
    const int last = vs.getLastInterferingVirtualSpace();
    dprintfx(D_SCHED, "BF PR: VR %cV%d..%d(%s by %s)\n", d == Direction::INCREASE ? '+' : '-', current, last,
             step->id().data(), PreemptResourcesTracker::toString(method));
    if (current > last) return;
    const int V0_step = current == 0 ? 1 : 0;
    if (consider_all_coschedule && step->stepVars().coschedule()) {
        const std::vector<cmStep*> steps = steps_walked(step, true, Direction::DECREASE);
        for (cmStep* s : steps) PreemptResourcesTracker::initializeRequirementsOnResources(s, method, false);
        for (cmStep* s : steps) PreemptResourcesTracker::increaseRequirementsOnResourcesBy(s, method, false);
        apply_requirements(step, method, V0_step, consider_all_coschedule, d);
        return;
    }
    std::optional<PreparedMachines> once;
    if (!prepared) prepared = &once.emplace(prepare_for_one_call(step));
    PreemptResourcesTracker::collectRequirementsOnResources(step, method, *prepared);
    apply_requirements(step, method, V0_step, consider_all_coschedule, d, prepared);
}

// The step's machines are found once for the locks, the collection and the
// booking: a top dog replayed at every move of the availability space
// walks them five times per call. With `kept` they are found once for
// every call while they still describe the step's assignment: `kept` is
// prepared again, under the step's lock, whenever they do not. No step has
// a Quazel block before the Quazel machine is built, so no Quazel machine
// lock is taken.
void apply_step_locked(cmStep* step, Method method, Direction d, PreparedMachines* kept = nullptr) {
    step->lockRead();
    std::optional<PreparedMachines> once;
    if (kept && !describes(*kept, step)) *kept = prepare_machines(step);
    if (!kept) once = prepare_for_one_call(step);
    PreparedMachines& prepared = kept ? *kept : *once;
    PreemptResourcesTracker::lockMachinesOf(prepared.distinct);
    apply_step(step, method, false, d, &prepared);
    PreemptResourcesTracker::unlockMachinesOf(prepared.distinct);
    step->unlock();
}

}  // namespace

void PreemptResourcesTracker::increaseVirtualResourcesByRequirements(cmStep* step, Method method,
                                                                     int V0_step_increment,
                                                                     bool consider_all_coschedule) {
    apply_requirements(step, method, V0_step_increment, consider_all_coschedule, Direction::INCREASE);
}

void PreemptResourcesTracker::decreaseVirtualResourcesByRequirements(cmStep* step, Method method,
                                                                     int V0_step_decrement,
                                                                     bool consider_all_coschedule) {
    apply_requirements(step, method, V0_step_decrement, consider_all_coschedule, Direction::DECREASE);
}

void PreemptResourcesTracker::increaseVirtualResourcesBy(cmStep* step, Method method, bool consider_all_coschedule) {
    apply_step(step, method, consider_all_coschedule, Direction::INCREASE);
}

void PreemptResourcesTracker::decreaseVirtualResourcesBy(cmStep* step, Method method, bool consider_all_coschedule) {
    apply_step(step, method, consider_all_coschedule, Direction::DECREASE);
}

void PreemptResourcesTracker::decreaseVirtualResourcesBy(cmStep* step, Method method, PreparedMachines& kept) {
    if (!describes(kept, step)) kept = prepare_machines(step);
    apply_step(step, method, false, Direction::DECREASE, &kept);
}

void PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(cmStep* step, Method method) {
    apply_step_locked(step, method, Direction::INCREASE);
}

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(cmStep* step, Method method) {
    apply_step_locked(step, method, Direction::DECREASE);
}

void PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(cmStep* step, Method method,
                                                                    PreparedMachines& kept) {
    apply_step_locked(step, method, Direction::INCREASE, &kept);
}

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(cmStep* step, Method method,
                                                                    PreparedMachines& kept) {
    apply_step_locked(step, method, Direction::DECREASE, &kept);
}

// ---- the virtual items ----

ApplyVirtualWorkItem::ApplyVirtualWorkItem(Direction direction, cmStep* step, std::vector<cmMachine*>* mlist,
                                           Method pm, const Table& tab, int V0_step)
    : PreemptResourcesTrackerWorkItem(step, mlist, pm), direction_(direction), mach_adapter_tab(tab), V0_step_(V0_step) {}

ResultItem* ApplyVirtualWorkItem::do_work() {
    const char* name = direction_ == Direction::INCREASE ? "IncreaseVirtualWorkItem" : "DecreaseVirtualWorkItem";
    auto* ri = new PreemptResourcesTrackerResultItem;
    dprintfx(kTracker, "%s::do_work: Entered\n", name);
    const bool update_adapters = adapters_booked(preemptMethod);
    const bool not_shared = cm_step->isNotShared();
    // The item's machines mostly flip their starter rooms at the same spaces.
    const MachineStarterRooms::Batch rooms(machine_starter_rooms());
    const std::vector<cmMachine*>& machines = *machine_list;
    for (size_t i = 0; i < machines.size(); ++i) {
        if (i + 1 < machines.size()) prefetch_booking_fields(*machines[i + 1]);
        cmMachine* m = machines[i];
        const std::string machine_name = m->name.data();
        if (!mach_adapter_tab.count(machine_name)) {
            // A step that does not share its nodes books no processor.
            cmMcmManager* mcms = not_shared ? nullptr : mcm_manager(m);
            cmCpuManager* cpus = not_shared ? nullptr : cpu_manager(m);
            cmPCoreManager* cores = not_shared ? nullptr : core_manager(m);
            book_machine(m, direction_, V0_step_, not_shared, mcms, cpus, cores,
                         [m](auto book) {
                             CvResourceList& list = m->resources().resourceList();
                             CvResourceList::cursor_t cursor{};
                             for (CvResource* r = list.getFirstResource(cursor); r; r = list.getNextResource(cursor))
                                 book(r);
                         },
                         *ri);
            ri->mach_adapter_tab.insert(machine_name);
        }
        if (!update_adapters) continue;
        for (CvNetworkUsage* usage : cm_step->networkUsages())
            for (CvAdapter* a : adapters_of_usage(m, *usage)) {
                const std::string key = machine_name + ":" + a->adapterName().data();
                if (mach_adapter_tab.count(key) || !ri->mach_adapter_tab.insert(key).second) continue;
                book_adapter(a, direction_);
            }
    }
    dprintfx(kTracker, "%s::do_work: Exiting\n", name);
    return ri;
}
