/*
 * Uses the pool only when both the daemon and its thread pool exist; otherwise the items run in
 * list order, each finished before the next starts.
 */
#include "WorkerPool.h"

#include "thread/ResultItem.h"
#include "thread/ResultQueue.h"
#include "thread/ThreadPool.h"
#include "thread/WorkItem.h"
#include "util/UiList.h"

void base::runWorkItems(UiList<WorkItem>& work, ResultQueue* results) {
    WorkerPool* workers = workerPool();
    if (ThreadPool* pool = workers ? workers->cm_thread_pool : nullptr) {
        pool->processWorkAndHelp(work, results);
        return;
    }
    for (WorkItem* item : work) {
        ResultItem* r = item->do_work();
        results->add(r ? r : new ResultItem);
    }
}
