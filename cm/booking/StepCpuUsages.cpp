// Concrete CPUs for a step that holds its machines: the machines of its
// nodes are cut into pool items per node, each item books what it chose on
// its machines under their locks, and the step's booking records it for the
// release once every item is done. The bookings change the real amounts
// alone: they take a real-only argument instead of lowering the time line's
// last interfering space, which other threads read meanwhile.
#include <utility>

#include "util/Printer.h"
#include "thread/ResultItem.h"
#include "thread/ResultQueue.h"
#include "thread/ThreadPool.h"
#include "config/CpuUsage.h"
#include "AssignCpuUsagesWorkItem.h"
#include "MachineChunks.h"
#include "base/WorkerPool.h"
#include "steps/cmStep.h"

namespace {

constexpr uint64_t kCounts = 0x100000;

bool holds_machines(Step::state_code s) {
    return s == Step::STATE_PENDING || s == Step::STATE_STARTING || s == Step::STATE_RUNNING ||
           s == Step::STATE_RESUME_PENDING;
}

}  // namespace

int cmStep::assignCpuUsages(bool use_migrate_nodes) {
    const char* fn = __PRETTY_FUNCTION__;
    dprintfx(kCounts, "%s: Assigning CPU usages for machines of step %s.\n", fn, id().data());
    if (!holds_machines(state())) return 0;
    WorkerPool* workers = base::workerPool();
    ThreadPool* pool = workers ? workers->cm_thread_pool : nullptr;
    const int threads = pool ? pool->getNumThreads() : 1;
    const int minimum = workers ? workers->min_machines_per_thread : 1;
    std::vector<std::pair<Node*, std::vector<NodeMachineUsage*>>> nodes;
    int machines = 0;
    UiLink<Node>* link = nullptr;
    for (Node* node = cmGetFirstNode(link, use_migrate_nodes); node; node = cmGetNextNode(link, use_migrate_nodes)) {
        // The machines the release cuts the same way: those in the table.
        std::vector<NodeMachineUsage*> usages;
        for (const NodeMachine& nm : node_machines(node)) usages.push_back(nm.usage);
        machines += static_cast<int>(usages.size());
        nodes.emplace_back(node, std::move(usages));
    }
    const int chunk = machines_per_item(machines, threads, minimum);
    std::vector<AssignCpuUsagesWorkItem*> items;
    UiList<WorkItem> work;
    for (auto& [node, usages] : nodes) {
        size_t at = 0;
        for (int size : node_chunks(static_cast<int>(usages.size()), chunk)) {
            auto* list = new std::vector<NodeMachineUsage*>(usages.begin() + at, usages.begin() + at + size);
            at += size;
            auto* item = new AssignCpuUsagesWorkItem(this, list, node);
            item->get_ref(fn);
            items.push_back(item);
            work.insert_last(item);
        }
    }
    if (items.empty()) return 0;
    // The caller holds the step: every item not yet taken by a pool thread
    // runs here, so none waits behind pool work blocked on this step.
    if (pool) {
        auto* results = new ResultQueue;
        results->get_ref(fn);
        pool->processWorkAndHelp(work, results);
        results->clear();
        results->rel_ref(fn);
    } else {
        for (WorkItem* item : work) delete item->do_work();
    }
    for (AssignCpuUsagesWorkItem* item : items) {
        // The CPUs belong to the step's booking, so its release gives them
        // back even when nothing else of the step was booked.
        if (!item->booked().empty() && !resourcesBooked()) {
            bookingForWrite().resources_booked = true;
            ++booking_generation;
        }
        for (AssignCpuUsagesWorkItem::Booked& b : item->booked()) {
            MachineBooking& record = bookingForWrite().machine_bookings[b.machine];
            record.module_cpus.insert(record.module_cpus.end(), b.module_cpus.begin(), b.module_cpus.end());
            if (b.machine_cpus) record.machine_cpus.push_back(b.machine_cpus);
        }
        item->booked().clear();
        item->rel_ref(fn);
    }
    work.destroy();
    return static_cast<int>(items.size());
}
