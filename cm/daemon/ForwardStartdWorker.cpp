// The daemon's forwarded-startd worker: the records the collector forwards
// are queued here and handed to the thread pool in batches; and the refetch
// request a schedd is sent for a cluster.
#include <vector>

#include "cm.h"
#include "inbound/ForwardStartdInfo.h"
#include "outbound/RefetchJobsOutboundTx.h"
#include "config/CvMCluster.h"
#include "thread/LockTrace.h"
#include "thread/ResultQueue.h"
#include "thread/ThreadPool.h"
#include "util/UiList.h"

namespace {

const char* const kWorkerLabel = "static void cm::process_forward_startd_info_work_items()";

}  // namespace

// ---- the daemon's worker ----

void cm::queue_forward_startd_info(ForwardStartdInfoWorkItem* item) {
    item->get_ref(__PRETTY_FUNCTION__);
    LOCK_TRACE(lockNamedWrite, &forward_startd_info_work_item_lock, "forward_startd_info_work_item_list");
    forward_startd_info_work_item_list.push_back(item);
    LOCK_TRACE(unlockNamed, &forward_startd_info_work_item_lock, "forward_startd_info_work_item_list");
    forward_startd_info_event.post(0);
}

bool cm::forward_startd_info_waiting() {
    LOCK_TRACE(lockNamedWrite, &forward_startd_info_work_item_lock, "forward_startd_info_work_item_list");
    const bool waiting = !forward_startd_info_work_item_list.empty();
    LOCK_TRACE(unlockNamed, &forward_startd_info_work_item_lock, "forward_startd_info_work_item_list");
    return waiting;
}

// The server path is held for read while the batch runs, so the machine
// list does not change under the reports; producers meet the worker only
// at the item lock, which is held just for the swap.
int cm::apply_forward_startd_info_batch() {
    std::vector<ForwardStartdInfoWorkItem*> taken;
    LOCK_TRACE(lockNamedRead, &serverpath.lock, "serverpath");
    LOCK_TRACE(lockNamedWrite, &forward_startd_info_work_item_lock, "forward_startd_info_work_item_list");
    taken.swap(forward_startd_info_work_item_list);
    LOCK_TRACE(unlockNamed, &forward_startd_info_work_item_lock, "forward_startd_info_work_item_list");
    const int n = static_cast<int>(taken.size());

    UiList<WorkItem> work;
    for (ForwardStartdInfoWorkItem* item : taken) work.insert_last(item);
    auto* results = new ResultQueue;
    results->get_ref(kWorkerLabel);
    if (n > 0) {
        cm_thread_pool->processWork(work, results);
        results->waitForResults(n);
    }
    LOCK_TRACE(unlockNamed, &serverpath.lock, "serverpath");

    work.destroy();
    for (ForwardStartdInfoWorkItem* item : taken) item->rel_ref(kWorkerLabel);
    results->clear();
    results->rel_ref(kWorkerLabel);
    return n;
}

// A post between the look and the wait is not lost: the event stays posted
// until the reset, and the look comes after the reset.
void cm::forward_startd_info_pass() {
    if (forward_startd_info_waiting()) {
        apply_forward_startd_info_batch();
        return;
    }
    forward_startd_info_event.wait();
    forward_startd_info_event.reset();
}

void cm::process_forward_startd_info_work_items() {
    cm* self = thecm;
    while (!self->services().stopping()) self->forward_startd_info_pass();
}

// ---- refetch requests ----

int cm::sendRefetchTx(cmMachine* machine, void* cluster) {
    if (machine->schedd_state != 0) return 1;
    auto* request = new RefetchJobsOutboundTx(machine);
    request->cluster_list.insert(static_cast<CvMCluster*>(cluster)->name());
    machine->queueSchedd(request);
    return 1;
}
