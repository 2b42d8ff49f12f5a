// Virtual assignment: a candidate placement written into its step (machine
// list, the nodes' machine usages with their task counts and CPU usages, the
// network usages), and taken out again; and the two checks made just before
// a placed step starts: its machines still on the server path, and the
// completion of its CPU and adapter data on the pool. Nothing here books:
// the tracker books a placed step on the time line, and says so where it
// does.
#include <atomic>
#include <vector>

#include "CompleteUsageWorkItem.h"
#include "Hard.h"
#include "SchedStructs.h"
#include "base/NotYetBuilt.h"
#include "base/WorkerPool.h"
#include "booking/MachineChunks.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "job/CvNetworkUsage.h"
#include "job/Node.h"
#include "machines/cmMachine.h"
#include "steps/cmJob.h"
#include "steps/cmStep.h"
#include "thread/LockTrace.h"
#include "thread/ResultQueue.h"
#include "thread/ThreadPool.h"
#include "util/Printer.h"
#include "util/VirtualSpaces.h"

namespace {

constexpr uint64_t kAssign = D_CM;
constexpr uint64_t kServerPath = D_SCHED;

NotYetBuilt quazel_block_assignment{"Quazel block assignment"};
NotYetBuilt quazel_block_release{"Quazel block release"};

// The allocations of a placement over all its run lists: as many as its
// machines at most, so the room made once for them is never outgrown.
size_t allocation_count(Accumulator* acc) {
    size_t allocations = 0;
    for (UiList<Machine_Allocation>& list : acc->run_list) allocations += static_cast<size_t>(list.size());
    return allocations;
}

// The machines of a placement in node and run-list order, each once even
// when two nodes (or two entries of one run list) name it: taking a
// machine's lock twice would wait for ever. The tracker's transient mark
// finds the repeats, as it does for a booked step's machines, and is taken
// off again before the answer.
std::vector<cmMachine*> distinct_machines(Accumulator* acc) {
    std::vector<cmMachine*> machines;
    machines.reserve(allocation_count(acc));
    for (UiList<Machine_Allocation>& list : acc->run_list)
        for (Machine_Allocation* ma : list) {
            cmMachine* m = ma ? ma->cm_machine : nullptr;
            if (!m || m->markedRequirementsOnResources()) continue;
            m->markRequirementsOnResources();
            machines.push_back(m);
        }
    for (cmMachine* m : machines) m->unmarkRequirementsOnResources();
    return machines;
}

void lock_machines(const std::vector<cmMachine*>& machines, const char* fn) {
    for (cmMachine* m : machines) lockMachineWrite(m->machine_lock(), m->name.data(), fn, __LINE__);
}

// Innermost first: each release then ends the thread's innermost hold,
// which the lock trace drops at once (a release in taking order would end
// the outermost of the machines and move all later holds down, for each
// machine). The machines are distinct and held for write, so the order
// changes nothing but the order of their release lines.
void unlock_machines(const std::vector<cmMachine*>& machines, const char* fn) {
    for (auto m = machines.rbegin(); m != machines.rend(); ++m)
        unlockMachine((*m)->machine_lock(), (*m)->name.data(), fn, __LINE__);
}

// The run list of the step's node number `n`, or null when the placement
// has fewer slots than the step has nodes.
UiList<Machine_Allocation>* run_list_of(Accumulator* acc, size_t n) {
    return n < acc->run_list.size() ? &acc->run_list[n] : nullptr;
}

bool takes_cpu_usages(cmStep* step) {
    return step->nodeUsage() != Step::NOT_SHARED && step->nodeUsage() != Step::SLICE_NOT_SHARED;
}

// One allocation of node `node` written into the step; the caller holds the
// step for write and the machine's lock.
void assign_allocation(cmStep* step, Node* node, Machine_Allocation* ma) {
    cmMachine* m = ma->cm_machine;
    step->setRunMachine(step->num_nodes, m);
    if (step->num_nodes == 0) step->first_run_mach = m;
    ++step->num_nodes;
    NodeMachineUsage* usage = node->addMachine(m->name);
    usage->keepMachine(m);   // the bookings and the top dog's record ask for it by name
    usage->count(ma->num_tasks);
    if (takes_cpu_usages(step)) usage->assignAffinityUsages(ma->cpuUsages());
}

// The step asks for particular CPUs, cores or modules.
bool asks_resource_set(cmStep* step) {
    return step->rsetReq().rsetType != RSET_NONE || step->rsetReq().pcoreReq.coreType != 0;
}

// The allocation lacks what the start needs: its CPUs (unless neither the
// machine nor the step deals in resource sets), or its adapters when the
// step asks for some.
bool needs_completion(cmStep* step, Machine_Allocation* ma) {
    const bool cpus_matter =
        ma->cm_machine->get_rset_support_type_const() != RSET_NONE || asks_resource_set(step);
    if (cpus_matter && ma->cpuUsages().empty()) return true;
    return step->adapterReqCount() > 0 && ma->adapterAllocationCount() == 0;
}

// The completion items of one node: its allocations that need completion,
// `batch` to an item.
void add_completion_items(cmStep* step, Node* node, UiList<Machine_Allocation>& list, int batch,
                          std::atomic<bool>& go_on, UiList<WorkItem>& work) {
    auto* pending = new std::vector<Machine_Allocation*>;
    auto flush = [&] {
        if (pending->empty()) return;
        WorkItem* item = new CompleteUsageWorkItem(step, pending, node, go_on);
        item->get_ref(__PRETTY_FUNCTION__);
        work.insert_last(item);
        pending = new std::vector<Machine_Allocation*>;
    };
    for (Machine_Allocation* ma : list) {
        if (!ma || !ma->cm_machine || !needs_completion(step, ma)) continue;
        pending->push_back(ma);
        if (static_cast<int>(pending->size()) >= batch) flush();
    }
    flush();
    delete pending;
}

// Runs the items (the calling thread takes those no pool thread has, since
// it holds the machines' locks) and answers the first failure among their
// results, 0 when there is none.
int run_completion_items(UiList<WorkItem>& work) {
    auto* results = new ResultQueue;
    results->get_ref(__PRETTY_FUNCTION__);
    base::runWorkItems(work, results);
    int rc = CompleteUsageResultItem::COMPLETE;
    for (int i = 0; i < results->count() && rc == CompleteUsageResultItem::COMPLETE; ++i)
        if (auto* r = dynamic_cast<CompleteUsageResultItem*>(results->result(i))) rc = r->return_code;
    results->clear();
    results->rel_ref(__PRETTY_FUNCTION__);
    for (WorkItem* item : work) item->rel_ref(__PRETTY_FUNCTION__);
    work.destroy();
    return rc;
}

}  // namespace

void Hard::virtual_assign_single_step(cmStep* step, Accumulator* acc) {
    const char* fn = __PRETTY_FUNCTION__;
    const char* id = step->id().data();
    dprintfx(kAssign, "BF PR: virtual_assign_single_step(%s)\n", id);
    if (!acc) {
        dprintfx(D_ALWAYS, "BF PR: virtual_assign_single_step(%s): no placement to assign.\n", id);
        return;
    }
    VirtualSpaces& vs = virtual_spaces();
    const int saved_last = vs.getLastInterferingVirtualSpace();
    vs.setLastInterferingVirtualSpace(computeLastInterferingVirtualSpace(step));

    // The step before its machines: promoting under a machine lock would
    // wait for a reader of the step that may itself wait for that machine.
    lockStepPromote(&step->stepLock(), id, fn, __LINE__);
    const std::vector<cmMachine*> machines = distinct_machines(acc);
    lock_machines(machines, fn);
    step->num_nodes = 0;
    UiLink<Node>* link = nullptr;
    size_t n = 0;
    for (Node* node = step->cmGetFirstNode(link); node; node = step->cmGetNextNode(link), ++n) {
        UiList<Machine_Allocation>* list = run_list_of(acc, n);
        if (!list) break;
        for (Machine_Allocation* ma : *list)
            if (ma && ma->cm_machine) assign_allocation(step, node, ma);
    }
    virtual_assign_adapters(step, acc->fabric);
    unlock_machines(machines, fn);

    if (step->mode() == Step::QUAZEL) {
        if (!acc->qz_block)
            dprintfx(D_ALWAYS,
                     "QZ: ERROR in %s: Accumulator object for Quazel step %s does not contain a pointer to block. "
                     "Data integrity error.\n",
                     fn, id);
        else
            note_not_yet_built(quazel_block_assignment);
    }
    lockStepDemote(&step->stepLock(), id, fn, __LINE__);
    vs.setLastInterferingVirtualSpace(saved_last);
}

void Hard::virtual_assign_adapters(cmStep* step, uint64_t fabric) {
    dprintfx(kAssign, "BF PR: virtual_assign_adapters(): step %s\n", step->id().data());
    step->clearNetworkUsages();
    Vector<CvNetworkUsage*> built(0, 5);
    cmStep::buildNetworkUsage(step, built, fabric);
    // The builder takes no reference; the step's list holds one on each.
    for (int i = 0; i < built.size(); ++i) {
        built[i]->get_ref(__PRETTY_FUNCTION__);
        step->runningForWrite().network_usages.push_back(built[i]);
    }
    dprintfx(kAssign, "virtual_assign_adapters: network usage size:%d\n",
             static_cast<int>(step->networkUsages().size()));
}

void Hard::virtual_assign_step(cmStep* step, Accumulator* acc) {
    if (!step->stepVars().coschedule() || !step->cm_job) {
        virtual_assign_single_step(step, acc);
        return;
    }
    const char* fn = __PRETTY_FUNCTION__;
    unlockStep(&step->stepLock(), step->id().data(), fn, __LINE__);
    Accumulator* placement = acc;
    UiLink<JobStep>* link = nullptr;
    for (cmStep* s = step->cm_job->getFirstCoscheduleStep(link); s; s = step->cm_job->getNextCoscheduleStep(link)) {
        if (!placement) {
            dprintfx(D_ALWAYS, "BF PR: virtual_assign_step(%s): no placement left for coscheduled step %s.\n",
                     step->id().data(), s->id().data());
            break;
        }
        lockStepReadToPromote(&s->stepLock(), s->id().data(), fn, __LINE__);
        virtual_assign_single_step(s, placement);
        unlockStep(&s->stepLock(), s->id().data(), fn, __LINE__);
        placement = placement->nextAccumulator();
    }
    lockStepReadToPromote(&step->stepLock(), step->id().data(), fn, __LINE__);
}

void Hard::virtual_unassign_single_step(cmStep* step) {
    dprintfx(kAssign, "BF PR: virtual_unassign_step(%s)\n", step->id().data());
    // What the step uses of the cluster's, a reservation's and its machines'
    // resources lives in its booking and in the tracker's amounts, never in
    // the resources themselves: there is nothing to take out of them here.
    // Taking the machines off the nodes destroys their usage records, which
    // give back their CPU usages as they go.
    step->clearNetworkUsages();
    step->removeMachines();
    step->clearRunMachines();
    step->first_run_mach = nullptr;
    step->num_nodes = 0;
    if (step->mode() == Step::QUAZEL && step->holds_quazel_resources) {
        note_not_yet_built(quazel_block_release);
        step->holds_quazel_resources = false;
        step->_block_initializing = false;
    }
}

void Hard::virtual_unassign_step(cmStep* step) {
    if (!step->stepVars().coschedule() || !step->cm_job) {
        virtual_unassign_single_step(step);
        return;
    }
    const char* fn = __PRETTY_FUNCTION__;
    unlockStep(&step->stepLock(), step->id().data(), fn, __LINE__);
    UiLink<JobStep>* link = nullptr;
    for (cmStep* s = step->cm_job->getFirstCoscheduleStep(link); s; s = step->cm_job->getNextCoscheduleStep(link)) {
        lockStepWrite(&s->stepLock(), s->id().data(), fn, __LINE__);
        virtual_unassign_single_step(s);
        unlockStep(&s->stepLock(), s->id().data(), fn, __LINE__);
    }
    lockStepReadToPromote(&step->stepLock(), step->id().data(), fn, __LINE__);
    lockStepPromote(&step->stepLock(), step->id().data(), fn, __LINE__);
}

bool Hard::verify_assigned_resources(cmStep* step) {
    CvCluster* cluster = CvConfig::this_cluster;
    if (cluster && cluster->isScaleAcrossMain()) return true;
    UiLink<Node>* link = nullptr;
    for (Node* node = step->cmGetFirstNode(link); node; node = step->cmGetNextNode(link))
        for (const NodeMachine& nm : node_machines(node))
            if (!nm.machine->flagIsSet(cmMachine::ON_SERVERPATH)) {
                dprintfx(kServerPath, "BF PR: verify_assigned_resources: machine %s is not on server path\n",
                         nm.machine->name.data());
                return false;
            }
    return true;
}

int Hard::completeUsageDataForJobStart(cmStep* step) {
    const char* fn = __PRETTY_FUNCTION__;
    dprintfx(kAssign, "complete usage data for step %s\n", step->id().data());
    Accumulator* acc = step->accForJobStart();
    if (!acc) return -1;

    VirtualSpaces& vs = virtual_spaces();
    const int saved_current = vs.getCurrentVirtualSpace();
    const int saved_last = vs.getLastInterferingVirtualSpace();
    vs.setCurrentVirtualSpace(0);
    vs.setLastInterferingVirtualSpace(computeLastInterferingVirtualSpace(step));

    const int allocations = static_cast<int>(allocation_count(acc));
    WorkerPool* workers = base::workerPool();
    ThreadPool* pool = workers ? workers->cm_thread_pool : nullptr;
    const int batch = machines_per_item(allocations, pool ? pool->getNumThreads() : 1,
                                        workers ? workers->min_machines_per_thread : 1);

    const std::vector<cmMachine*> machines = distinct_machines(acc);
    lock_machines(machines, fn);
    std::atomic<bool> go_on{true};
    UiList<WorkItem> work;
    UiLink<Node>* link = nullptr;
    size_t n = 0;
    for (Node* node = step->cmGetFirstNode(link); node; node = step->cmGetNextNode(link), ++n)
        if (UiList<Machine_Allocation>* list = run_list_of(acc, n))
            add_completion_items(step, node, *list, batch, go_on, work);
    const int rc = work.size() > 0 ? run_completion_items(work) : 0;
    unlock_machines(machines, fn);

    vs.setCurrentVirtualSpace(saved_current);
    vs.setLastInterferingVirtualSpace(saved_last);
    return rc;
}

void Hard::keepPlacementForStart(cmStep* step, Accumulator* acc) {
    if (acc) acc->get_ref(__PRETTY_FUNCTION__);
    if (step->accForJobStart()) step->accForJobStart()->rel_ref(__PRETTY_FUNCTION__);
    step->accForJobStart(acc);
}
