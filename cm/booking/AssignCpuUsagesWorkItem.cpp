/*
 * Picks and books CPUs for one node of a step, machine by machine. The constructor reads what it
 * needs from the step, do_work resolves each usage record to a machine, and assignOn chooses CPUs,
 * lowers the managers' real amounts and appends to booked_. The creator reads that list after the
 * run; the destructor releases what is left in it.
 */
#include "AssignCpuUsagesWorkItem.h"

#include "MachineManagers.h"
#include "util/Printer.h"
#include "thread/LockTrace.h"
#include "thread/ResultItem.h"
#include "config/CpuUsage.h"
#include "config/RSetReq.h"
#include "job/CvResourceReq.h"
#include "job/Task.h"
#include "machines/cmCpuManager.h"
#include "machines/cmMachine.h"
#include "machines/cmMcmManager.h"
#include "steps/cmStep.h"

namespace {

constexpr uint64_t kCounts = 0x100000;

// The ConsumableCpus a task of the node asks for (the largest when its tasks
// differ), 0 when none does.
int consumable_cpus_per_task(Node* node) {
    // Amounts are cut to whole CPUs before they are compared; tasks asking for 2 and 4 give 4.
    int most = 0;
    node->tasks().list.traverse([&](Task* task) {
        if (CvResourceReq* rr = task->getResourceReq(string("ConsumableCpus"))) {
            const auto amount = static_cast<int>(rr->amount());
            if (amount > most) most = amount;
        }
    });
    return most;
}

// The node's CPUs on a machine as a whole: every CPU of its tasks.
CpuUsage* union_of(const std::vector<CpuUsage*>& usages) {
    // The sets are or-ed, so a CPU two tasks share counts once: {0,1} and {1,2} give {0,1,2}.
    auto* all = new CpuUsage;
    for (const CpuUsage* u : usages) all->cpuBArray |= u->cpuBArray;
    return all;
}

}  // namespace

AssignCpuUsagesWorkItem::AssignCpuUsagesWorkItem(cmStep* step, std::vector<NodeMachineUsage*>* nmulist, Node* n)
    : nmu_list(nmulist), node(n) {
    if (!step) {
        dprintfx(D_ALWAYS, "AssignCpuUsagesWorkItem received a NULL cmStep pointer.\n");
        return;
    }
    if (!nmulist) {
        dprintfx(D_ALWAYS, "AssignCpuUsagesWorkItem received a NULL mlist pointer.\n");
        return;
    }
    // Set only after both checks, so a null cm_step tells do_work and the destructor that the item
    // is unusable.
    cm_step = step;
    cm_step->get_ref(__PRETTY_FUNCTION__);
    node_init_count = node ? node->initiatorCount(0) : 0;
    cpus_per_task = node ? consumable_cpus_per_task(node) : 0;
    core_request_ = step->running().core_request;
}

AssignCpuUsagesWorkItem::~AssignCpuUsagesWorkItem() {
    // Drops the references of entries the creator did not take; the CPUs themselves are not given
    // back to the managers here.
    for (Booked& b : booked_) {
        for (CpuUsage* u : b.module_cpus) u->rel_ref();
        if (b.machine_cpus) b.machine_cpus->rel_ref();
    }
    if (cm_step) cm_step->rel_ref(__PRETTY_FUNCTION__);
    delete nmu_list;
}

ResultItem* AssignCpuUsagesWorkItem::do_work() {
    if (!cm_step || !node) return new ResultItem;
    for (NodeMachineUsage* usage : *nmu_list) {
        Machine* found = Machine::find_machine(usage->machineName().data());
        if (!found) continue;
        auto* m = dynamic_cast<cmMachine*>(found);
        if (m) assignOn(m, usage);
        // Released even when the cast fails. The entry in booked_ keeps a plain pointer, with no
        // machine reference of its own.
        found->rel_ref(__PRETTY_FUNCTION__);
    }
    return new ResultItem;
}

void AssignCpuUsagesWorkItem::assignOn(cmMachine* m, NodeMachineUsage* u) {
    const char* fn = __PRETTY_FUNCTION__;
    lockMachineWrite(m->machine_lock(), m->name.data(), fn, __LINE__);
    // Such a machine gets no entry, so booked_ can be shorter than the usage list.
    if (!m->flagIsSet(cmMachine::STARTD_REPORTED)) {
        unlockMachine(m->machine_lock(), m->name.data(), fn, __LINE__);
        return;
    }
    dprintfx(kCounts, "AssignCpuUsages is looking at mach %s\n", m->name.data());
    auto* cpus = cpu_manager(m);
    auto* mcms = mcm_manager(m);
    Booked b{m, {}, nullptr};
    if (u->affinityUsages().empty() && cpus) {
        const PCoreManager* cores = m->getPCoreManager();
        // The tasks' request in the step's resource-set form; a step that
        // names no CPUs still gets one per task.
        RSetReq request;
        request.cpusPerTask = cpus_per_task;
        request.pcoreReq = core_request_;
        int per_task = request.cpuReq(cores ? cores->getSiblingCnt() : 0);
        if (per_task < 1) per_task = 1;
        // With 4 initiators and a usage count of 2, 8 tasks are asked for.
        const int tasks = node_init_count * u->count();
        std::vector<CpuUsage*> chosen;
        cpus->check_usage(per_task, 1, tasks, chosen, nullptr, CvAdapter::NOW);
        u->assignAffinityUsages(chosen);
        // The choice's references pass to the booking record.
        b.module_cpus = chosen;
    } else {
        // Also reached without a CPU manager, when the list may be empty.
        b.module_cpus = u->affinityUsages();
        // The usage record keeps its own references, so the booking needs one more for each set.
        for (CpuUsage* usage : b.module_cpus) usage->get_ref();
    }
    for (auto it = b.module_cpus.rbegin(); it != b.module_cpus.rend(); ++it)
        if (mcms) mcms->decreaseRealResources(*it, true);
    // A whole-node set already on the usage is kept, not rebuilt.
    if (!u->machineCpuUsage() && !b.module_cpus.empty()) u->machineCpuUsage(union_of(b.module_cpus));
    b.machine_cpus = u->machineCpuUsage();
    if (b.machine_cpus) {
        b.machine_cpus->get_ref();
        if (cpus) cpus->decreaseRealResources(b.machine_cpus, true);
    }
    booked_.push_back(std::move(b));
    unlockMachine(m->machine_lock(), m->name.data(), fn, __LINE__);
}
