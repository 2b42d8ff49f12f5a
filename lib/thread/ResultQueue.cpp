/*
 * Collects finished results under one mutex; add() takes a reference before publishing the result,
 * and clear(), which the destructor also runs, gives it back.
 */
#include "thread/ResultQueue.h"

#include "thread/ResultItem.h"

namespace {

const char* const kAddLabel = "void ResultQueue::add(ResultItem*)";
const char* const kClearLabel = "void ResultQueue::clear()";

}  // namespace

ResultQueue::~ResultQueue() { clear(); }

int ResultQueue::get_ref(const char*) { return refs.increment(); }

int ResultQueue::rel_ref(const char* label) { return silent_rel_ref(this, refs, "ResultQueue", label); }

void ResultQueue::add(ResultItem* result) {
    result->get_ref(kAddLabel);
    mtx.lock();
    results.push_back(result);
    added.broadcast();
    mtx.unlock();
}

void ResultQueue::waitForResults(int n) {
    // The size is tested again after every wake-up, since add() broadcasts for each result,
    // whatever n a waiter needs.
    mtx.lock();
    while (static_cast<int>(results.size()) < n) added.wait(mtx);
    mtx.unlock();
}

int ResultQueue::count() {
    mtx.lock();
    int n = static_cast<int>(results.size());
    mtx.unlock();
    return n;
}

ResultItem* ResultQueue::result(int i) {
    mtx.lock();
    ResultItem* r = results.at(static_cast<size_t>(i));
    mtx.unlock();
    // No reference is taken for the caller: after clear() the pointer may dangle.
    return r;
}

void ResultQueue::clear() {
    mtx.lock();
    for (ResultItem* r : results) r->rel_ref(kClearLabel);
    results.clear();
    mtx.unlock();
}
