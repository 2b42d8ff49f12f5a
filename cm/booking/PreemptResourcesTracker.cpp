#include "PreemptResourcesTracker.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "records/AuxClassRec.h"
#include "records/ClassRec.h"
#include "records/GroupRec.h"
#include "MachineChunks.h"
#include "MachineManagers.h"
#include "base/WorkerPool.h"
#include "records/UserRec.h"
#include "reservations/cmReservation.h"
#include "machines/cmCpuManager.h"
#include "machines/cmMachine.h"
#include "machines/cmMcmManager.h"
#include "machines/cmPCoreManager.h"
#include "steps/cmStep.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "thread/ResultItem.h"
#include "thread/ThreadPool.h"
#include "util/Printer.h"

namespace {

constexpr uint64_t kTracker = 0x40000000000ULL;
constexpr uint64_t kFloating = 0x400000000ULL;
constexpr uint64_t kFloatingChange = 0x100000000ULL;
constexpr uint64_t kFloatingReservation = 0x500000000ULL;

using Method = PreemptResourcesTracker::JobPreemptMethod_t;

}  // namespace

NodeShares node_shares(const StepMachines& nodes) {
    WorkerPool* workers = base::workerPool();
    ThreadPool* pool = workers ? workers->cm_thread_pool : nullptr;
    const int threads = pool ? pool->getNumThreads() : 1;
    const int minimum = workers ? workers->min_machines_per_thread : 1;
    int machines = 0;
    for (const NodeWithMachines& n : nodes) machines += static_cast<int>(n.machines.size());
    NodeShares cut;
    std::set<const cmMachine*> seen;
    for (const NodeWithMachines& n : nodes)
        for (const NodeMachine& nm : n.machines)
            cut.on_calling_thread = !seen.insert(nm.machine).second || cut.on_calling_thread;
    const int chunk = machines_per_item(machines, threads, minimum);
    for (const auto& [node, list] : nodes) {
        size_t at = 0;
        for (int size : node_chunks(static_cast<int>(list.size()), chunk)) {
            cut.shares.push_back({node, std::vector<NodeMachine>(list.begin() + at, list.begin() + at + size)});
            at += size;
        }
    }
    return cut;
}

namespace {

// Runs the items of the cut (`make` builds one from a node and its share).
// The tracker holds the machines' locks, so its items must never queue
// behind pool work that waits for them: the calling thread runs every item
// no pool thread has taken.
template <class Make>
void run_shares(const NodeShares& cut, Make make) {
    WorkerPool* workers = base::workerPool();
    ThreadPool* pool = workers ? workers->cm_thread_pool : nullptr;
    if (cut.on_calling_thread) pool = nullptr;
    UiList<WorkItem> work;
    for (const NodeShare& share : cut.shares) {
        WorkItem* item = make(share.node, share.machines);
        item->get_ref(__PRETTY_FUNCTION__);
        work.insert_last(item);
    }
    if (pool)
        pool->processWorkAndHelp(work);
    else
        for (WorkItem* item : work) delete item->do_work();
    for (WorkItem* item : work) item->rel_ref(__PRETTY_FUNCTION__);
    work.destroy();
}

// Cuts the machines of the visited nodes into items and runs them.
template <class Make>
void run_split(const StepMachines& nodes, Make make) {
    run_shares(node_shares(nodes), make);
}

// One requirement of a task or node: raises (or lowers) the requirement of
// the resource it names on the machine or in the cluster.
// Level 0 of every requirement the step's items read, selected here on the
// calling thread: the items share the nodes' requirements and only read
// them.
void select_level_zero(cmStep* step, bool use_migrate_nodes) {
    UiLink<Node>* link = nullptr;
    for (Node* n = step->cmGetFirstNode(link, use_migrate_nodes); n; n = step->cmGetNextNode(link, use_migrate_nodes)) {
        n->resourceReqs().list.traverse([](CvResourceReq* rr) { rr->set_mpl_id(0); });
        n->tasks().list.traverse(
            [](Task* task) { task->resourceReqs().list.traverse([](CvResourceReq* rr) { rr->set_mpl_id(0); }); });
    }
    step->stepResources().list.traverse([](CvResourceReq* rr) { rr->set_mpl_id(0); });
}

// Without `must_change` only a preemptable resource changes: what a
// suspended step holds of any other resource stays held.
void apply_requirement(CvResourceReq* rr, bool must_change, CvResource* res, unsigned long multiplier, bool up) {
    if (!res || !(must_change || res->isPreemptable())) return;
    const unsigned long need = multiplier * rr->amount();
    if (up) {
        dprintfx(kFloatingChange, "%s: calling increaseRequirementsOnResources for %s tasks_need=%lu \n",
                 "virtual bool StepResources::operator()(CvResourceReq*)", rr->name().data(), need);
        res->increaseRequirementsOnResources(need);
    } else {
        dprintfx(kFloatingChange, "%s: calling decreaseRequirementsOnResources for %s tasks_need=%lu \n",
                 "virtual bool StepResources::operator()(CvResourceReq*)", rr->name().data(), need);
        res->decreaseRequirementsOnResources(need);
    }
}

// The reservation a step draws its floating resources from, held for one
// call; none when the cluster supplies them.
class FloatingReservation {
public:
    // An unbound step is answered at once: the look-up would only trace
    // that it is not bound, for every step booked.
    explicit FloatingReservation(cmStep* step)
        : reservation_(step->bound_reservation ? step->getCurrentReservationWithFR() : nullptr) {}
    ~FloatingReservation() {
        if (reservation_) reservation_->rel_ref("FloatingReservation");
    }
    FloatingReservation(const FloatingReservation&) = delete;
    FloatingReservation& operator=(const FloatingReservation&) = delete;
    cmReservation* get() const { return reservation_; }

private:
    cmReservation* reservation_;
};

// The floating requirements of the tasks of the step's first node,
// `multiplier` each: a resource the step's reservation holds is taken
// there and the cluster's of the same name is left alone; any other
// comes from the cluster.
void apply_task_floating(cmStep* step, bool must_change, cmReservation* reservation, CvCluster* cluster,
                         unsigned long multiplier, bool up, const char* sig) {
    UiLink<Node>* link = nullptr;
    Node* first = step->cmGetFirstNode(link);
    if (!first) return;
    first->tasks().list.traverse([&](Task* task) {
        task->resourceReqs().list.traverse([&](CvResourceReq* rr) {
            if (CvResource* held = reservation ? reservation->floatingResources().getResource(rr->name(), 0) : nullptr) {
                apply_requirement(rr, must_change, held, multiplier, up);
                dprintfx(kFloatingReservation, "%s: Cluster object with resource %s already in reservation.  Skip ....\n",
                         sig, rr->name().data());
                return;
            }
            if (cluster) apply_requirement(rr, must_change, cluster->getResource(rr->name(), 0), multiplier, up);
        });
    });
}

}  // namespace

const char* PreemptResourcesTracker::toString(int method) {
    switch (method) {
        case SUSPEND: return "SUSPEND";
        case TERMINATE: return "TERMINATE";
        case ASSIGN_STEP: return "ASSIGN_STEP";
        case ASSIGN_SUSPENDED_STEP: return "ASSIGN_SUSPENDED_STEP";
        default: return "UNDEFINED";
    }
}

void PreemptResourcesTracker::markMachinesOf(cmStep* step) {
    UiLink<Node>* link = nullptr;
    for (Node* n = step->cmGetFirstNode(link); n; n = step->cmGetNextNode(link))
        for (const NodeMachine& nm : node_machines(n)) nm.machine->markRequirementsOnResources();
}

void PreemptResourcesTracker::unmarkMachinesOf(cmStep* step) {
    UiLink<Node>* link = nullptr;
    for (Node* n = step->cmGetFirstNode(link); n; n = step->cmGetNextNode(link))
        for (const NodeMachine& nm : node_machines(n)) nm.machine->unmarkRequirementsOnResources();
}

bool cmStep::sharesMachinesWithStep(cmStep* other) {
    PreemptResourcesTracker::unmarkMachinesOf(other);
    PreemptResourcesTracker::markMachinesOf(this);
    bool shared = false;
    UiLink<Node>* link = nullptr;
    for (Node* n = other->cmGetFirstNode(link); n && !shared; n = other->cmGetNextNode(link))
        for (const NodeMachine& nm : node_machines(n))
            if (nm.machine->markedRequirementsOnResources()) {
                shared = true;
                break;
            }
    PreemptResourcesTracker::unmarkMachinesOf(this);
    return shared;
}

namespace {

// The requirements of the step's records, schedd machine and top-dog
// instances, of each one `within` answers true for (it is asked of every
// one the step's requirements raise).
template <class Within>
void reset_record_requirements(cmStep* step, Within within) {
    if (within(step->user_rec)) {
        step->user_rec->steps_running.resetRequirement();
        step->user_rec->cur_total_tasks.resetRequirement();
    }
    if (within(step->group_rec)) {
        step->group_rec->steps_running.resetRequirement();
        step->group_rec->cur_total_tasks.resetRequirement();
    }
    if (step->uclass_rec && within(step->uclass_rec)) {
        step->uclass_rec->steps_running.resetRequirement();
        step->uclass_rec->cur_total_tasks.resetRequirement();
    }
    if (within(step->class_rec)) {
        step->class_rec->steps_running.resetRequirement();
        step->class_rec->num_init_avail.resetRequirement();
        step->class_rec->num_node_avail.resetRequirement();
        step->class_rec->cur_total_tasks.resetRequirement();
    }
    if (step->cm_machine && within(step->cm_machine)) step->cm_machine->steps_scheduled.resetRequirement();
    if (ResourceAmount<int>* instances = step->topDogInstances())
        if (within(instances)) instances->resetRequirement();
}

void reset_resource_requirements(CvResourceList& list) {
    CvResourceList::cursor_t cursor{};
    for (CvResource* r = list.getFirstResource(cursor); r; r = list.getNextResource(cursor))
        r->initializeRequirementsOnResources();
}

// The machine's requirements that the step's raise: its counters, every
// run class, the adapters of the step's network usages (each machine and
// adapter once over `adapters_done`), its consumable resources and, for a
// step that shares its nodes, its processors.
void reset_machine_requirements(cmMachine* m, cmStep* step, std::set<std::string>& adapters_done) {
    m->steps_running.resetRequirement();
    m->tasks_running.resetRequirement();
    m->dstg_tasks_running.resetRequirement();
    m->exclusive_use.resetRequirement();
    for (auto& [name, rec] : m->runclasstree) rec->_count.resetRequirement();
    for (CvNetworkUsage* usage : step->networkUsages())
        for (CvAdapter* a : adapters_of_usage(m, *usage))
            if (adapters_done.insert(std::string(m->name.data()) + ":" + a->adapterName().data()).second)
                a->resetRequirement();
    reset_resource_requirements(m->resources().resourceList());
    if (!step->isNotShared()) {
        if (auto* c = cpu_manager(m)) c->initializeRequirementsOnResources();
        if (auto* c = mcm_manager(m)) c->initializeRequirementsOnResources();
        if (auto* c = core_manager(m)) c->initializeRequirementsOnResources();
    }
}

// The collection's reset of the step's records, cluster and reservation
// around `machines`, which resets the machines' part.
template <class Machines>
void initialize_around(cmStep* step, bool use_migrate_nodes, Machines machines) {
    dprintfx(kTracker, "initializeRequirementsOnResources: Entered\n");
    if (!use_migrate_nodes) reset_record_requirements(step, [](const void*) { return true; });
    machines();
    if (!use_migrate_nodes && CvConfig::this_cluster) reset_resource_requirements(CvConfig::this_cluster->resourceList());
    if (!use_migrate_nodes) {
        FloatingReservation reservation(step);
        if (reservation.get()) reset_resource_requirements(reservation.get()->floatingResources());
    }
    // No step has a Quazel block before the Quazel machine is built.
    dprintfx(kTracker, "initializeRequirementsOnResources: Exiting\n");
}

}  // namespace

void PreemptResourcesTracker::initializeRequirementsOnResources(cmStep* step, Method method, bool use_migrate_nodes) {
    initializeRequirementsOnResources(step, method, use_migrate_nodes,
                                      node_shares(step_machines(step, use_migrate_nodes)));
}

void PreemptResourcesTracker::initializeRequirementsOnResources(cmStep* step, Method method, bool use_migrate_nodes,
                                                                const NodeShares& shares) {
    initialize_around(step, use_migrate_nodes, [&] {
        run_shares(shares, [&](Node*, const std::vector<NodeMachine>& share) -> WorkItem* {
            auto* mlist = new std::vector<cmMachine*>;
            for (const NodeMachine& nm : share) mlist->push_back(nm.machine);
            return new InitializeRequirementsWorkItem(step, mlist, method);
        });
    });
}

PreemptResourcesTracker::RequirementScope PreemptResourcesTracker::requirementScopeOf(const std::vector<cmStep*>& steps) {
    RequirementScope scope;
    for (cmStep* s : steps) {
        // Collected, none reset.
        reset_record_requirements(s, [&](const void* record) {
            scope.records.insert(record);
            return false;
        });
        FloatingReservation reservation(s);
        if (reservation.get()) scope.records.insert(reservation.get());
        UiLink<Node>* link = nullptr;
        for (Node* n = s->cmGetFirstNode(link); n; n = s->cmGetNextNode(link))
            for (const NodeMachine& nm : node_machines(n)) scope.machines.insert(nm.machine);
    }
    return scope;
}

// The machines are few (those the step shares with the scope's steps), so
// they are reset on this thread.
void PreemptResourcesTracker::resetRequirementsRaisedBy(cmStep* step, const RequirementScope& scope) {
    reset_record_requirements(step, [&](const void* record) { return scope.records.count(record) > 0; });
    std::set<std::string> adapters_done;
    UiLink<Node>* link = nullptr;
    for (Node* n = step->cmGetFirstNode(link); n; n = step->cmGetNextNode(link))
        for (const NodeMachine& nm : node_machines(n))
            if (scope.machines.count(nm.machine)) reset_machine_requirements(nm.machine, step, adapters_done);
    if (CvConfig::this_cluster) reset_resource_requirements(CvConfig::this_cluster->resourceList());
    FloatingReservation reservation(step);
    if (reservation.get() && scope.records.count(reservation.get()))
        reset_resource_requirements(reservation.get()->floatingResources());
}

void PreemptResourcesTracker::increaseRequirementsOnResourcesBy(cmStep* step, Method method, bool use_migrate_nodes) {
    increaseRequirementsOnResourcesBy(step, method, use_migrate_nodes,
                                      node_shares(step_machines(step, use_migrate_nodes)));
}

namespace {

// The collection's raise of the step's records, cluster and reservation
// around `machines`, which raises the machines' part and adds the
// initiators it placed to its argument.
// `sig` names the caller in the floating resources' trace.
template <class Machines>
void increase_around(cmStep* step, Method method, bool use_migrate_nodes, const char* sig, Machines machines) {
    dprintfx(kTracker, "increaseRequirementsOnResourcesBy: Entered\n");
    const bool must_change = PreemptResourcesTracker::mustChangeRes(method);
    const int steps_amount = PreemptResourcesTracker::stepsAmount(method);
    int totalInitiators = 0;
    select_level_zero(step, use_migrate_nodes);
    if (use_migrate_nodes) select_level_zero(step, false);
    dprintfx(kFloating, "%s: Step resourceReqCount(%i) (line:%i)\n", sig, step->stepResources().list.size(), 1024);
    machines(totalInitiators);
    dprintfx(kFloating, "%s: Step resourceReqCount(%i) totalInitiators(%i) (line:%i)\n", sig,
             step->stepResources().list.size(), totalInitiators, 1077);
    CvCluster* cluster = CvConfig::this_cluster;
    FloatingReservation reservation(step);
    if (!use_migrate_nodes) {
        apply_task_floating(step, must_change, reservation.get(), cluster, static_cast<unsigned long>(totalInitiators),
                            true, sig);
        step->user_rec->steps_running.increaseRequirement(steps_amount);
        step->user_rec->cur_total_tasks.increaseRequirement(totalInitiators);
        step->group_rec->steps_running.increaseRequirement(steps_amount);
        step->group_rec->cur_total_tasks.increaseRequirement(totalInitiators);
        if (step->uclass_rec) {
            step->uclass_rec->steps_running.increaseRequirement(1);
            step->uclass_rec->cur_total_tasks.increaseRequirement(totalInitiators);
        }
        step->class_rec->steps_running.increaseRequirement(steps_amount);
        step->class_rec->cur_total_tasks.increaseRequirement(totalInitiators);
        // The main cluster of a scale-across setup counts the step's
        // initiators off its class, since no machine of its own does.
        if (cluster && cluster->isScaleAcrossMain()) step->class_rec->num_init_avail.increaseRequirement(totalInitiators);
        if (steps_amount && step->cm_machine) step->cm_machine->steps_scheduled.increaseRequirement(1);
        if (ResourceAmount<int>* instances = step->topDogInstances()) instances->increaseRequirement(1);
        // No step has a Quazel block yet.
    }
    PreemptResourcesTracker::StepResourcesFRAmount(must_change, reservation.get() ? 8 : 4, cluster, 1,
                                                   reservation.get(), step);
    dprintfx(kTracker, "increaseRequirementsOnResourcesBy: Exiting\n");
}

// A node's share of machines as one requirement item of the given kind (it
// owns the two lists); the share's initiators are added to totalInitiators.
template <class Item>
WorkItem* share_item(cmStep* step, Node* node, const std::vector<NodeMachine>& share,
                     PreemptResourcesTracker::JobPreemptMethod_t method, int& totalInitiators) {
    auto* mlist = new std::vector<cmMachine*>;
    auto* nmulist = new std::vector<NodeMachineUsage*>;
    for (const NodeMachine& nm : share) {
        mlist->push_back(nm.machine);
        nmulist->push_back(nm.usage);
        totalInitiators += node->initiatorCount(*nm.usage);
    }
    return new Item(step, mlist, nmulist, method, node);
}

}  // namespace

void PreemptResourcesTracker::increaseRequirementsOnResourcesBy(cmStep* step, Method method, bool use_migrate_nodes,
                                                                const NodeShares& shares) {
    increase_around(step, method, use_migrate_nodes, __PRETTY_FUNCTION__, [&](int& totalInitiators) {
        run_shares(shares, [&](Node* node, const std::vector<NodeMachine>& share) -> WorkItem* {
            return share_item<IncreaseRequirementsByStepWorkItem>(step, node, share, method, totalInitiators);
        });
    });
}

namespace {

// ---- the look-ups a kept collection reuses ----

// What the collection resets on `m` for `step`, as reset_machine_requirements
// walks it (an adapter once per name); its records, resources and adapters
// are appended to the lists of `into`.
MachineFinds find_on_machine(cmMachine* m, cmStep* step, RequirementFinds& into) {
    MachineFinds finds;
    finds.machine = m;
    finds.run_classes.first = into.run_classes.size();
    for (auto& [name, rec] : m->runclasstree) into.run_classes.push_back(rec.get());
    finds.run_classes.count = into.run_classes.size() - finds.run_classes.first;
    // A machine has a handful of adapters: the names already taken are
    // searched among those found on it so far.
    finds.adapters.first = into.adapters.size();
    auto named_already = [&into, &finds](const CvAdapter* a) {
        return std::any_of(into.adapters.begin() + static_cast<long>(finds.adapters.first), into.adapters.end(),
                           [a](const CvAdapter* found) {
                               return std::strcmp(found->adapterName().data(), a->adapterName().data()) == 0;
                           });
    };
    for (CvNetworkUsage* usage : step->networkUsages())
        for (CvAdapter* a : adapters_of_usage(m, *usage))
            if (!named_already(a)) into.adapters.push_back(a);
    finds.adapters.count = into.adapters.size() - finds.adapters.first;
    CvResourceList& list = m->resources().resourceList();
    finds.resources.first = into.resources.size();
    CvResourceList::cursor_t cursor{};
    for (CvResource* r = list.getFirstResource(cursor); r; r = list.getNextResource(cursor))
        into.resources.push_back(r);
    finds.resources.count = into.resources.size() - finds.resources.first;
    if (!step->isNotShared()) {
        finds.cpus = cpu_manager(m);
        finds.mcms = mcm_manager(m);
        finds.cores = core_manager(m);
    }
    return finds;
}

// Room in the lists of `into` for the records and resources of every
// machine of `distinct`, so that they are made once.
void reserve_machine_finds(RequirementFinds& into, const std::vector<cmMachine*>& distinct) {
    size_t run_classes = 0;
    size_t resources = 0;
    for (cmMachine* m : distinct) {
        run_classes += m->runclasstree.size();
        resources += static_cast<size_t>(m->resources().resourceList().resourceCount());
    }
    into.run_classes.reserve(run_classes);
    into.resources.reserve(resources);
}

// The adapters of each of the step's network usages on `m`, in their order,
// without the empty lists at the end: the raise walks the lists by usage
// and stops at the last one, and an empty list raises nothing. A machine
// with no adapter for any usage (the common case) costs no allocation.
void find_usage_adapters(std::vector<std::vector<CvAdapter*>>& lists, cmStep* step, cmMachine* m) {
    size_t empty_before = 0;
    for (CvNetworkUsage* nu : step->networkUsages()) {
        std::vector<CvAdapter*> chosen = adapters_of_usage(m, *nu);
        if (chosen.empty()) {
            ++empty_before;
            continue;
        }
        lists.resize(lists.size() + empty_before);
        empty_before = 0;
        lists.push_back(std::move(chosen));
    }
}

// What IncreaseRequirementsByStepWorkItem looks up for one usage. The
// step's run-class record is made here when missing, as the item makes it.
UsageFinds find_for_usage(cmStep* step, Method method, Node* node, const NodeMachine& nm, size_t machine) {
    UsageFinds finds;
    finds.node = node;
    finds.usage = nm.usage;
    finds.machine = machine;
    if (step->class_rec) finds.run_class = nm.machine->get_runclass(step->class_rec);
    if (PreemptResourcesTracker::updateAdapters(method)) find_usage_adapters(finds.adapters, step, nm.machine);
    CvResourceList& list = nm.machine->resources().resourceList();
    auto find = [&](CvResourceReq* rr) { finds.resources.push_back(list.getResource(rr->name(), 0)); };
    node->resourceReqs().list.traverse(find);
    node->tasks().list.traverse([&](Task* task) { task->resourceReqs().list.traverse(find); });
    return finds;
}

// Each machine's place in a step's distinct machines, asked in the order
// of the usages. The distinct machines are those of the usages in that
// order, each once: a usage's machine is the next one not met yet, or one
// met before (a machine two nodes share), found by a search of the places
// sorted by machine, made at the first such usage.
class MachinePlaces {
public:
    explicit MachinePlaces(const std::vector<cmMachine*>& distinct) : distinct_(distinct) {}
    size_t of(const cmMachine* m) {
        if (met_ < distinct_.size() && distinct_[met_] == m) return met_++;
        if (index_.empty()) sortPlaces();
        auto at = std::lower_bound(index_.begin(), index_.end(), std::make_pair(m, size_t{0}));
        if (at == index_.end() || at->first != m)
            cvexcept("find_requirements: a usage's machine is not among the step's machines.\n");
        return at->second;
    }

private:
    void sortPlaces() {
        index_.reserve(distinct_.size());
        for (size_t i = 0; i < distinct_.size(); ++i) index_.emplace_back(distinct_[i], i);
        std::sort(index_.begin(), index_.end());
    }
    const std::vector<cmMachine*>& distinct_;
    size_t met_ = 0;
    std::vector<std::pair<const cmMachine*, size_t>> index_;
};

// The usages first: a run-class record they make is then among those the
// machines' part resets. The stamps are read last, after any record made.
RequirementFinds find_requirements(cmStep* step, Method method, const StepMachines& nodes,
                                   const std::vector<cmMachine*>& distinct) {
    RequirementFinds finds;
    finds.method = method;
    MachinePlaces places(distinct);
    auto place_of = [&places](const cmMachine* m) { return places.of(m); };
    finds.usages.reserve(usage_count(nodes));
    finds.machines.reserve(distinct.size());
    for (const NodeWithMachines& n : nodes)
        for (const NodeMachine& nm : n.machines)
            finds.usages.push_back(find_for_usage(step, method, n.node, nm, place_of(nm.machine)));
    reserve_machine_finds(finds, distinct);
    for (cmMachine* m : distinct) finds.machines.push_back(find_on_machine(m, step, finds));
    for (MachineFinds& m : finds.machines) m.stamp = m.machine->lookupStamp();
    finds.found = true;
    return finds;
}

bool finds_current(const RequirementFinds& finds, Method method) {
    if (!finds.found || finds.method != method) return false;
    for (const MachineFinds& m : finds.machines)
        if (m.machine->lookupStamp() != m.stamp) return false;
    return true;
}

// reset_machine_requirements over what was found on one machine.
void reset_found(const RequirementFinds& all, const MachineFinds& finds, bool not_shared) {
    cmMachine* m = finds.machine;
    m->steps_running.resetRequirement();
    m->tasks_running.resetRequirement();
    m->dstg_tasks_running.resetRequirement();
    m->exclusive_use.resetRequirement();
    for (RunClassRec* rec : all.runClassesOf(finds)) rec->_count.resetRequirement();
    for (CvAdapter* a : all.adaptersOf(finds)) a->resetRequirement();
    for (CvResource* r : all.resourcesOf(finds)) r->initializeRequirementsOnResources();
    if (!not_shared) {
        if (finds.cpus) finds.cpus->initializeRequirementsOnResources();
        if (finds.mcms) finds.mcms->initializeRequirementsOnResources();
        if (finds.cores) finds.cores->initializeRequirementsOnResources();
    }
}

// What the raise of every usage reads of the step and method alone, read
// once a collection: a step changes only under Queues, which its
// collection's caller holds.
struct StepDemand {
    explicit StepDemand(cmStep* s, Method method)
        : step(s),
          not_shared(s->isNotShared()),
          must_change(PreemptResourcesTracker::mustChangeRes(method)),
          dstg_class(s->class_rec && s->class_rec->data_stage),
          class_counts_dstg(dstg_class && s->isDstgStep()),
          core_request(s->running().core_request) {}
    cmStep* step;
    bool not_shared;
    bool must_change;
    // A data-staging class's initiators go to the data-staging count.
    bool dstg_class;
    // The run class counts them too for a data-staging step of such a class.
    bool class_counts_dstg;
    const PCoreReq& core_request;
};

// The adapters found for each network usage of the step, each raised by
// the usage's demand for `tasks` tasks.
void increase_found_adapters(const UsageFinds& finds, cmStep* step, int tasks) {
    size_t at = 0;
    for (CvNetworkUsage* nu : step->networkUsages()) {
        if (at >= finds.adapters.size()) break;
        AdapterUse req;
        req.network_id = nu->getNetworkId();
        req.windows_per_task = nu->getNumberOfWindows();
        req.user_space = nu->isUS();
        req.exclusive = nu->isExclusive();
        for (CvAdapter* a : finds.adapters[at++]) a->increaseRequirement(req, tasks);
    }
}

// Whether a requirement of the usage found its resource on the machine: a
// usage's requirements are a few, and walking its node's lists costs more.
bool any_found(const std::vector<CvResource*>& resources) {
    return std::any_of(resources.begin(), resources.end(), [](const CvResource* r) { return r != nullptr; });
}

// The node's requirements on the resources found for the usage: its own
// once, its tasks' ones `tasks` times.
void increase_found_resources(const UsageFinds& finds, bool must_change, int tasks) {
    size_t resource = 0;
    finds.node->resourceReqs().list.traverse(
        [&](CvResourceReq* rr) { apply_requirement(rr, must_change, finds.resources[resource++], 1, true); });
    finds.node->tasks().list.traverse([&](Task* task) {
        task->resourceReqs().list.traverse(
            [&](CvResourceReq* rr) { apply_requirement(rr, must_change, finds.resources[resource++], tasks, true); });
    });
}

// IncreaseRequirementsByStepWorkItem's raise of one usage over what was
// found, `per_instance` being its node's initiators per instance; answers
// the usage's initiators (Node::initiatorCount of the usage). The lists of
// a usage with no adapter or resource found are not walked.
int increase_found(const UsageFinds& finds, const MachineFinds& on, const StepDemand& demand, int per_instance) {
    cmMachine* m = on.machine;
    const int cur = finds.usage->count() * per_instance;
    const int task_amount = demand.dstg_class ? 0 : cur;
    const int dstg_amount = demand.dstg_class ? cur : 0;
    m->steps_running.increaseRequirement(1);
    m->tasks_running.increaseRequirement(task_amount);
    m->dstg_tasks_running.increaseRequirement(dstg_amount);
    if (demand.not_shared && m->exclusive_use.getAmountRequirement() <= 0) m->exclusive_use.increaseRequirement(1);
    if (finds.run_class) finds.run_class->_count.increaseRequirement(demand.class_counts_dstg ? dstg_amount : task_amount);
    if (!finds.adapters.empty()) increase_found_adapters(finds, demand.step, cur);
    if (!demand.not_shared) {
        for (CpuUsage* u : finds.usage->affinityUsages())
            if (on.mcms) on.mcms->increaseRequirementsOnResources(u);
        if (on.cores) on.cores->increaseRequirementsOnResources(finds.usage->machineCpuUsage(), demand.core_request);
        if (on.cpus) on.cpus->increaseRequirementsOnResources(finds.usage->machineCpuUsage());
    }
    if (any_found(finds.resources)) increase_found_resources(finds, demand.must_change, cur);
    return cur;
}

// Every usage raised over what was found, in node order; answers their
// initiators. A node's initiators per instance are read once for its run
// of usages.
int increase_found_usages(const RequirementFinds& finds, const StepDemand& demand) {
    int initiators = 0;
    Node* node = nullptr;
    int per_instance = 0;
    for (const UsageFinds& u : finds.usages) {
        if (u.node != node) {
            node = u.node;
            per_instance = node->initiatorCount(0);
        }
        initiators += increase_found(u, finds.machines[u.machine], demand, per_instance);
    }
    return initiators;
}

}  // namespace

void PreemptResourcesTracker::collectRequirementsOnResources(cmStep* step, Method method, PreparedMachines& kept) {
    if (!finds_current(kept.finds, method)) kept.finds = find_requirements(step, method, kept.nodes, kept.distinct);
    const RequirementFinds& finds = kept.finds;
    const bool not_shared = step->isNotShared();
    initialize_around(step, false, [&] {
        for (const MachineFinds& m : finds.machines) reset_found(finds, m, not_shared);
    });
    const StepDemand demand(step, method);
    increase_around(step, method, false, __PRETTY_FUNCTION__,
                    [&](int& totalInitiators) { totalInitiators += increase_found_usages(finds, demand); });
}

void PreemptResourcesTracker::decreaseRequirementsOnResourcesBy(cmStep* step, Method method) {
    dprintfx(kTracker, "decreaseRequirementsOnResourcesBy: Entered\n");
    const bool must_change = mustChangeRes(method);
    int totalInitiators = 0;
    select_level_zero(step, false);
    run_split(step_machines(step), [&](Node* node, const std::vector<NodeMachine>& share) -> WorkItem* {
        return share_item<DecreaseRequirementsByStepWorkItem>(step, node, share, method, totalInitiators);
    });
    CvCluster* cluster = CvConfig::this_cluster;
    FloatingReservation reservation(step);
    apply_task_floating(step, must_change, reservation.get(), cluster, static_cast<unsigned long>(totalInitiators),
                        false, __PRETTY_FUNCTION__);
    // Every record loses the step whatever the method.
    step->user_rec->steps_running.decreaseRequirement(1);
    step->user_rec->cur_total_tasks.decreaseRequirement(totalInitiators);
    step->group_rec->steps_running.decreaseRequirement(1);
    step->group_rec->cur_total_tasks.decreaseRequirement(totalInitiators);
    if (step->uclass_rec) {
        step->uclass_rec->steps_running.decreaseRequirement(1);
        step->uclass_rec->cur_total_tasks.decreaseRequirement(totalInitiators);
    }
    step->class_rec->steps_running.decreaseRequirement(1);
    step->class_rec->cur_total_tasks.decreaseRequirement(totalInitiators);
    if (cluster && cluster->isScaleAcrossMain()) step->class_rec->num_init_avail.decreaseRequirement(totalInitiators);
    if (step->cm_machine)
        step->cm_machine->decreaseRequirementsOnResources(cmMachine::SCHEDD_MACHINE, nullptr, 0, 0, nullptr, 0);
    // No step has a Quazel block before the Quazel machine is built.
    StepResourcesFRAmount(must_change, reservation.get() ? 8 : 4, cluster, -1, reservation.get(), step);
    dprintfx(kTracker, "decreaseRequirementsOnResourcesBy: Exiting\n");
}

void PreemptResourcesTracker::StepResourcesFRAmount(bool must_change, int, CvCluster* cluster, int totalInitiators,
                                                    cmReservation* reservation, cmStep* step) {
    const unsigned long multiplier = totalInitiators < 0 ? -totalInitiators : totalInitiators;
    dprintfx(kFloating, "In PreemptResourcesTracker::StepResourcesFRAmount StepResouceCount=%i\n",
             step->stepResources().list.size());
    step->stepResources().list.traverse([&](CvResourceReq* rr) {
        dprintfx(kFloating, "PreemptResourcesTracker::StepResourcesFRAmount: step_resources resource name: %s. \n",
                 rr->name().data());
        // A step that runs in a reservation with floating resources takes
        // its own requirements from the reservation alone.
        CvResource* res = reservation ? reservation->floatingResources().getResource(rr->name(), 0)
                          : cluster   ? cluster->getResource(rr->name(), 0)
                                      : nullptr;
        if (!res || !(must_change || res->isPreemptable())) return;
        dprintfx(kFloating, "PreemptResourcesTracker::StepResourcesFRAmount: Cluster/Reservation resource name = %s, value =%llu\n",
                 res->name().data(), static_cast<unsigned long long>(res->initial()));
        dprintfx(kFloating, "PreemptResourcesTracker::StepResourcesFRAmount: Step_Resource resource name = %s value=%llu\n",
                 rr->name().data(), static_cast<unsigned long long>(rr->amount()));
        const unsigned long need = multiplier * rr->amount();
        if (totalInitiators > 0) {
            dprintfx(kFloatingChange,
                     "PreemptResourcesTracker::StepResourcesFRAmount: calling increaseRequirementsOnResources for %s "
                     "resources_need=%lu \n",
                     res->name().data(), need);
            res->increaseRequirementsOnResources(need);
        } else {
            dprintfx(kFloatingChange,
                     "PreemptResourcesTracker::StepResourcesFRAmount: calling decreaseRequirementsOnResources for %s "
                     "resources_need=%lu \n",
                     res->name().data(), need);
            res->decreaseRequirementsOnResources(need);
        }
    });
    dprintfx(kFloating, "Leave PreemptResourcesTracker::StepResourcesFRAmount \n");
}

// ---- work items ----

PreemptResourcesTrackerWorkItem::PreemptResourcesTrackerWorkItem(cmStep* step, std::vector<cmMachine*>* mlist,
                                                                 Method pm)
    : cm_step(step), machine_list(mlist), preemptMethod(pm) {
    if (!step) cvexcept("PreemptResourcesTrackerWorkItem received a NULL cmStep pointer.");
    if (!mlist) cvexcept("PreemptResourcesTrackerWorkItem received a NULL mlist pointer.");
    cm_step->get_ref(__PRETTY_FUNCTION__);
}

PreemptResourcesTrackerWorkItem::~PreemptResourcesTrackerWorkItem() {
    if (cm_step) cm_step->rel_ref(__PRETTY_FUNCTION__);
    cm_step = nullptr;
    delete machine_list;
    machine_list = nullptr;
}

ResultItem* InitializeRequirementsWorkItem::do_work() {
    dprintfx(kTracker, "InitializeRequirementsWorkItem::do_work: Entered\n");
    std::set<std::string> mach_adapter_tab;
    for (cmMachine* m : *machine_list) reset_machine_requirements(m, cm_step, mach_adapter_tab);
    dprintfx(kTracker, "InitializeRequirementsWorkItem::do_work: Exiting\n");
    return new ResultItem;
}

IncreaseRequirementsByStepWorkItem::IncreaseRequirementsByStepWorkItem(cmStep* step, std::vector<cmMachine*>* mlist,
                                                                       std::vector<NodeMachineUsage*>* nmulist,
                                                                       Method pm, Node* n)
    : IncreaseRequirementsByStepWorkItem(true, step, mlist, nmulist, pm, n, "IncreaseRequirementsByStepWorkItem") {}

IncreaseRequirementsByStepWorkItem::IncreaseRequirementsByStepWorkItem(bool up, cmStep* step,
                                                                       std::vector<cmMachine*>* mlist,
                                                                       std::vector<NodeMachineUsage*>* nmulist,
                                                                       Method pm, Node* n, const char* name)
    : PreemptResourcesTrackerWorkItem(step, mlist, pm), up_(up), name_(name), machine_usage_list(nmulist), node(n) {
    if (!nmulist) cvexcept("%s received a NULL nmulist pointer.", name);
}

IncreaseRequirementsByStepWorkItem::~IncreaseRequirementsByStepWorkItem() {
    delete machine_usage_list;
    machine_usage_list = nullptr;
}

ResultItem* IncreaseRequirementsByStepWorkItem::do_work() {
    dprintfx(kTracker, up_ ? "%s::do_work: Entered\n" : "%s: Entered\n", name_);
    const bool not_shared = cm_step->isNotShared();
    const bool update_adapters = PreemptResourcesTracker::updateAdapters(preemptMethod);
    const bool must_change = PreemptResourcesTracker::mustChangeRes(preemptMethod);
    // The class decides which initiators a step takes: a data-staging
    // class's go to the data-staging count.
    const bool dstg_class = cm_step->class_rec && cm_step->class_rec->data_stage;
    for (size_t i = 0; i < machine_list->size(); ++i) {
        cmMachine* m = (*machine_list)[i];
        NodeMachineUsage* usage = (*machine_usage_list)[i];
        const int cur = usage->count() * node->initiatorCount(0);
        const int task_amount = dstg_class ? 0 : cur;
        const int dstg_amount = dstg_class ? cur : 0;
        if (up_) {
            m->steps_running.increaseRequirement(1);
            m->tasks_running.increaseRequirement(task_amount);
            m->dstg_tasks_running.increaseRequirement(dstg_amount);
            if (not_shared && m->exclusive_use.getAmountRequirement() <= 0) m->exclusive_use.increaseRequirement(1);
            if (cm_step->class_rec)
                m->get_runclass(cm_step->class_rec)
                    ->_count.increaseRequirement(dstg_class && cm_step->isDstgStep() ? dstg_amount : task_amount);
        } else {
            m->decreaseRequirementsOnResources(cmMachine::EXEC_MACHINE, cm_step, task_amount, not_shared, cm_step,
                                               dstg_amount);
        }
        if (update_adapters)
            for (CvNetworkUsage* nu : cm_step->networkUsages()) {
                AdapterUse req;
                req.network_id = nu->getNetworkId();
                req.windows_per_task = nu->getNumberOfWindows();
                req.user_space = nu->isUS();
                req.exclusive = nu->isExclusive();
                for (CvAdapter* a : adapters_of_usage(m, *nu)) {
                    if (up_)
                        a->increaseRequirement(req, cur);
                    else
                        a->decreaseRequirement(req, cur);
                }
            }
        if (!not_shared) {
            auto* mcms = mcm_manager(m);
            auto* cores = core_manager(m);
            auto* cpus = cpu_manager(m);
            for (CpuUsage* u : usage->affinityUsages())
                if (mcms) up_ ? mcms->increaseRequirementsOnResources(u) : mcms->decreaseRequirementsOnResources(u);
            if (cores)
                up_ ? cores->increaseRequirementsOnResources(usage->machineCpuUsage(), cm_step->running().core_request)
                    : cores->decreaseRequirementsOnResources(usage->machineCpuUsage(), cm_step->running().core_request);
            if (cpus)
                up_ ? cpus->increaseRequirementsOnResources(usage->machineCpuUsage())
                    : cpus->decreaseRequirementsOnResources(usage->machineCpuUsage());
        }
        CvResourceList& list = m->resources().resourceList();
        // The node's own requirements once per machine, its tasks' ones per
        // task instance on the machine.
        node->resourceReqs().list.traverse([&](CvResourceReq* rr) {
            apply_requirement(rr, must_change, list.getResource(rr->name(), 0), 1, up_);
        });
        node->tasks().list.traverse([&](Task* task) {
            task->resourceReqs().list.traverse([&](CvResourceReq* rr) {
                apply_requirement(rr, must_change, list.getResource(rr->name(), 0), cur, up_);
            });
        });
    }
    dprintfx(kTracker, up_ ? "%s::do_work: Exiting\n" : "%s: Exiting\n", name_);
    return new ResultItem;
}
