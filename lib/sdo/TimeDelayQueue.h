#ifndef CV_SDO_TIMEDELAYQUEUE_H
#define CV_SDO_TIMEDELAYQUEUE_H

#include <cstdint>

#include "thread/IntervalTimer.h"
#include "util/BTree.h"

class Context;

// A timed queue: contexts kept in the order of the queue's comparator until
// the time that get_timestamp gives for them, then handed to process on the
// queue's timer thread. The queue holds a reference on every queued context.
//
// The queue's lock is the timer's own lock (lock_needed answers 1, so the
// thread holds it when the action starts). The default action collects the
// due contexts, each with a reference, gives the lock up and only then hands
// them to process: process may dequeue from this queue, and may take locks
// that other threads hold while they call enqueue or dequeue. It takes the
// lock back before it arms the timer for the next due context.
//
// Keys are seconds since the epoch in 32 bits, read as unsigned so that they
// order correctly past 2038.
class TimeDelayQueue : public IntervalTimer {
public:
    // compare(a, b) orders two queued contexts: negative, 0 or positive.
    explicit TimeDelayQueue(BTree::CompareFn compare);
    // Stops the timer before the tree goes, and gives back the queue's
    // references.
    ~TimeDelayQueue() override;

    int lock_needed() override { return 1; }
    void IntervalAction() override;

    // Stamps the context (set_timestamp) and files it; 0 when it is queued
    // already (its stamp is left alone).
    int enqueue(Context* ctx);
    // Non-zero when the context was queued and has been removed.
    int dequeue(Context* ctx);
    // Whether the context is queued, found under the key it has now: a
    // caller that changes a context's key asks before it does.
    bool queued(Context* ctx);
    // The first context in order, or null. Called holding the queue's lock
    // (from an action, or between lock_timer and unlock_timer).
    Context* first();
    // Calls fn(ctx, vector, extra) for every queued context in order, under
    // the queue's lock; fn must not enqueue or dequeue.
    void scan(void (*fn)(Context*, void*, void*), void* vector, void* extra);

    // The delay, in seconds, that set_timestamp adds: written under the
    // queue's lock, and read under it (set_timestamp runs under it).
    void update_delay_time(int seconds);
    int delay_time() const { return delay; }

    virtual void set_timestamp(Context* ctx) = 0;
    // The context's due time, seconds since the epoch.
    virtual int get_timestamp(Context* ctx) = 0;
    virtual int process(Context* ctx) = 0;

    // A stored key as a time that orders past 2038.
    static int64_t key_seconds(int stamp) { return static_cast<uint32_t>(stamp); }
    // The wait, in milliseconds, until `stamp` from `now` (milliseconds since
    // the epoch): 0 when
    // due, at most one day (a later context is looked at again then).
    static int milliseconds_until(int stamp, int64_t now);
    // How soon a context that process left queued although due is handed
    // to it again.
    static constexpr int kRetryMilliseconds = 1000;

private:
    // Leaves the cursor on ctx and answers it, or null when not queued.
    Context* locate(Context* ctx);
    void armFor(Context* ctx, int64_t now);
    void releaseAll();

    BTree tree;
    BT_Path::Cursor_t cursor;
    BT_Path* path;   // owned
    int delay = 0;
};

#endif
