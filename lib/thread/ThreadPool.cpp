#include "thread/ThreadPool.h"

#include "thread/ConfigLock.h"
#include "thread/ResultItem.h"
#include "thread/ResultQueue.h"
#include "thread/SemaphoreConfig.h"
#include "thread/Thread.h"
#include "thread/WorkItem.h"
#include "util/Printer.h"

namespace {

const char* const kPoolLabel = "void ThreadPool::processWork(UiList<WorkItem>&, ResultQueue*)";

}  // namespace

ThreadPool::ThreadPool(int threads) : threads_(threads) {
    if (threads_ < 1) {
        dprintfx(D_ALWAYS, "ThreadPool: a pool of %d threads cannot work; making 1 thread\n", threads);
        threads_ = 1;
    }
    mtx_.lock();
    for (int i = 0; i < threads_; ++i)
        if (Thread::start(Thread::default_attrs, &ThreadPool::worker, this, Thread::START_WITHOUT_CONFIG_HOLD,
                          "ThreadPool worker") >= 0)
            ++live_;
    mtx_.unlock();
}

ThreadPool::~ThreadPool() {
    mtx_.lock();
    stopping_ = true;
    changed_.broadcast();
    while (live_ > 0) changed_.wait(mtx_);
    mtx_.unlock();
}

void ThreadPool::worker(void* pool) { static_cast<ThreadPool*>(pool)->serve(); }

void ThreadPool::serve() {
    mtx_.lock();
    for (;;) {
        while (tasks_.empty() && !stopping_) changed_.wait(mtx_);
        if (tasks_.empty()) break;
        Task task = tasks_.front();
        tasks_.pop_front();
        mtx_.unlock();
        runTaskHeld(task);
        mtx_.lock();
    }
    --live_;
    changed_.broadcast();
    mtx_.unlock();
}

// The item's reference goes before its result is added, so a caller that
// has seen all results holds the only references left.
void ThreadPool::runTask(const Task& task) {
    ResultItem* result = task.item->do_work();
    if (!result) result = new ResultItem;
    task.item->rel_ref(kPoolLabel);
    task.results->add(result);
    task.results->rel_ref(kPoolLabel);
}

// The lock is read once, so the hold goes back to the lock it was taken on.
void ThreadPool::runTaskHeld(const Task& task) {
    SemaphoreConfig* config = config_lock();
    if (config) {
        if (task.joins_hold)
            config->prJoin();
        else
            config->pr();
    }
    runTask(task);
    if (config) config->v();
}

void ThreadPool::processWork(UiList<WorkItem>& work, ResultQueue* results) {
    const SemaphoreConfig* config = config_lock();
    const bool joins_hold = config && config->readHolds() > 0;
    for (WorkItem* item : work) {
        item->get_ref(kPoolLabel);
        results->get_ref(kPoolLabel);
    }
    mtx_.lock();
    bool served = live_ > 0;
    if (served) {
        for (WorkItem* item : work) tasks_.push_back(Task{item, results, joins_hold});
        changed_.broadcast();
    }
    mtx_.unlock();
    // Without a single thread (none could be started) the caller does the
    // work, rather than wait for results that never come.
    if (!served)
        for (WorkItem* item : work) runTask(Task{item, results, false});
}

void ThreadPool::processWorkAndWait(UiList<WorkItem>& work) {
    const char* label = "void ThreadPool::processWorkAndWait(UiList<WorkItem>&)";
    auto* results = new ResultQueue;
    results->get_ref(label);
    processWork(work, results);
    results->waitForResults(work.size());
    results->clear();
    results->rel_ref(label);
}

bool ThreadPool::takeBack(ResultQueue* results, Task& task) {
    mtx_.lock();
    for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
        if (it->results != results) continue;
        task = *it;
        tasks_.erase(it);
        mtx_.unlock();
        return true;
    }
    mtx_.unlock();
    return false;
}

void ThreadPool::processWorkAndHelp(UiList<WorkItem>& work) {
    const char* label = "void ThreadPool::processWorkAndHelp(UiList<WorkItem>&)";
    auto* results = new ResultQueue;
    results->get_ref(label);
    processWorkAndHelp(work, results);
    results->clear();
    results->rel_ref(label);
}

void ThreadPool::processWorkAndHelp(UiList<WorkItem>& work, ResultQueue* results) {
    processWork(work, results);
    Task task{};
    while (takeBack(results, task)) runTask(task);
    results->waitForResults(work.size());
}
