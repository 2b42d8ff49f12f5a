#ifndef CM_WORKERPOOL_H
#define CM_WORKERPOOL_H

class ResultQueue;
class ThreadPool;
class WorkItem;
template <class T>
class UiList;

// The daemon's pool of worker threads, which the machine-by-machine work of
// a booking or a batch of reports is shared out on, and the fewest machines
// one worker takes. The daemon object holds it; a file below the daemon
// reaches it through base::workerPool().
struct WorkerPool {
    ThreadPool* cm_thread_pool = nullptr;
    int min_machines_per_thread = 1;
};

namespace base {
// The running daemon's worker pool; null when there is no daemon.
WorkerPool* workerPool();
// Runs every item of `work` and puts each result (an empty one for an item
// that has none) on `results`: shared out on the daemon's pool, the calling
// thread taking every item no pool thread has (so a caller holding the
// items' locks never waits behind them), or all here when there is no pool.
void runWorkItems(UiList<WorkItem>& work, ResultQueue* results);
}  // namespace base

#endif
