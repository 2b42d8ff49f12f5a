#ifndef CM_WORKERPOOL_H
#define CM_WORKERPOOL_H

class ThreadPool;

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
}  // namespace base

#endif
