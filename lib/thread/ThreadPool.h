#ifndef CV_THREAD_THREADPOOL_H
#define CV_THREAD_THREADPOOL_H

#include <deque>

#include "thread/Condition.h"
#include "util/Mutex.h"
#include "util/UiList.h"

class ResultQueue;
class WorkItem;

// A fixed set of library threads that run work items. A pool thread holds
// the configuration lock shared only while it runs an item: idle, it holds
// nothing. An item handed over by a thread that holds the lock shared runs
// on a hold that joins the handing thread's (SemaphoreConfig::prJoin): that
// thread may wait for the results under another lock, keeping its hold
// (BlockingWait.h), and a configuration writer that waits for it must not
// keep the pool from producing them.
class ThreadPool {
public:
    // A pool has at least one thread: a smaller size is refused with an
    // error line and one thread is made.
    explicit ThreadPool(int threads);
    // Lets the threads finish the work already handed over, then waits
    // until all of them have ended.
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    int getNumThreads() const { return threads_; }

    // Runs every item of `work` on the pool and puts exactly one result per
    // item on `results` (a plain ResultItem when do_work answers none). The
    // pool holds a reference on each item and on the queue until that
    // item's result is in; the list and the caller's references are left as
    // they are. Returns at once; waitForResults(work.size()) waits.
    void processWork(UiList<WorkItem>& work, ResultQueue* results);
    // Runs the items and returns when all are done, their results dropped.
    // An item nobody else holds a reference on is deleted once done.
    void processWorkAndWait(UiList<WorkItem>& work);
    // processWorkAndWait for a caller that holds locks the pool's other
    // work may wait for: the items are queued, and every one of them that no
    // pool thread has taken yet is run by the caller itself, so they never
    // wait behind blocked work. Returns when all are done.
    void processWorkAndHelp(UiList<WorkItem>& work);
    // The same with the results kept: returns when every item's result is
    // on `results`, which the caller drains and clears.
    void processWorkAndHelp(UiList<WorkItem>& work, ResultQueue* results);

private:
    struct Task {
        WorkItem* item;
        ResultQueue* results;
        bool joins_hold;   // handed over by a thread holding the configuration lock shared
    };

    static void worker(void* pool);
    void serve();
    static void runTask(const Task& task);
    static void runTaskHeld(const Task& task);
    // Takes back a queued task of `results`; false when none is left.
    bool takeBack(ResultQueue* results, Task& task);

    Mutex mtx_;
    Condition changed_;   // work arrived, stop asked, or a thread ended
    std::deque<Task> tasks_;
    bool stopping_ = false;
    int threads_ = 0;   // requested size, at least 1
    int live_ = 0;      // threads running serve()
};

#endif
