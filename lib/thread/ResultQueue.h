#ifndef CV_THREAD_RESULTQUEUE_H
#define CV_THREAD_RESULTQUEUE_H

#include <vector>

#include "thread/Condition.h"
#include "thread/RefCount.h"
#include "util/Mutex.h"

class ResultItem;

// The results of a batch handed to the thread pool, in the order the work
// finished. Holds one reference on each result until clear(). Reference
// counted: the creator and the pool each hold one while they use it, and the
// last release deletes it.
class ResultQueue {
public:
    ResultQueue() = default;
    ~ResultQueue();
    ResultQueue(const ResultQueue&) = delete;
    ResultQueue& operator=(const ResultQueue&) = delete;

    int get_ref(const char* label);
    int rel_ref(const char* label);
    int display_ref() const { return refs.value(); }

    // Adds a result (taking a reference on it) and wakes the waiters.
    void add(ResultItem* result);
    // Blocks until at least `n` results are in.
    void waitForResults(int n);
    int count();
    // The i-th result, 0 <= i < count(); the queue keeps its reference.
    ResultItem* result(int i);
    // Removes every result, releasing each.
    void clear();

private:
    Mutex mtx;
    Condition added;
    std::vector<ResultItem*> results;
    RefCount refs;
};

#endif
