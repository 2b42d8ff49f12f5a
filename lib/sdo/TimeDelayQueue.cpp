/*
 * Keeps contexts in a tree and works through them from one timer. Enqueue stamps a context, files
 * it, takes a reference and re-arms the timer when the newcomer is first; the timer's action hands
 * due contexts to process and sets the wait for the next. The action removes nothing itself, so a
 * context stays queued until dequeue. One cursor serves every lookup and walk, so these must not
 * overlap between threads.
 */
#include "sdo/TimeDelayQueue.h"

#include <algorithm>

#include "sdo/Context.h"
#include "thread/Clock.h"
#include "util/SimpleVector.h"

namespace {

constexpr int64_t kOneDayMilliseconds = 86400000;

int64_t nowMilliseconds() {
    timeval tv = Clock::current()->now();
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

}  // namespace

TimeDelayQueue::TimeDelayQueue(BTree::CompareFn compare) : tree(64, compare), path(new BT_Path(&tree)) {}

TimeDelayQueue::~TimeDelayQueue() {
    stop();
    releaseAll();
    delete path;
    path = nullptr;
    cursor.clear();
    tree.destroy();
}

// Only the destructor runs here, when no other thread uses the queue.
void TimeDelayQueue::releaseAll() {
    // Gathered first and released last: a release may delete a context, which the walk and the
    // tree still need.
    SimpleVector<Context*> held(0, 16);
    for (Context* c = static_cast<Context*>(path->locate_first(cursor)); c;
         c = static_cast<Context*>(path->locate_next(cursor)))
        held.insert(c);
    tree.destroy();
    for (int i = 0; i < held.size(); ++i) held[i]->rel_ref(__PRETTY_FUNCTION__);
}

int TimeDelayQueue::milliseconds_until(int stamp, int64_t now) {
    // For a stamp of 100, a now of 98500 gives 1500 and a now of 100200 gives 0.
    return static_cast<int>(std::clamp<int64_t>(key_seconds(stamp) * 1000 - now, 0, kOneDayMilliseconds));
}

Context* TimeDelayQueue::locate(Context* ctx) {
    // Contexts that compare equal lie side by side, so the run is walked until the pointer itself
    // matches.
    for (void* e = path->locate_value(cursor, ctx, nullptr); e && tree.compare_values(e, ctx) == 0;
         e = path->locate_next(cursor))
        if (e == ctx) return ctx;
    return nullptr;
}

// Under the lock: an arrival that is now the first in order may be due
// sooner than the timer was armed for.
void TimeDelayQueue::armFor(Context* ctx, int64_t now) {
    if (first() == ctx) arm(milliseconds_until(get_timestamp(ctx), now));
}

int TimeDelayQueue::enqueue(Context* ctx) {
    if (!ctx) return 0;
    lock_timer();
    int queued = 0;
    if (!locate(ctx)) {
        set_timestamp(ctx);
        // The search is repeated because the new stamp may have changed the context's place in the
        // order.
        path->locate_value(cursor, ctx, nullptr);
        path->insert_element(cursor, ctx);
        ctx->get_ref(__PRETTY_FUNCTION__);
        armFor(ctx, nowMilliseconds());
        queued = 1;
    }
    unlock_timer();
    return queued;
}

int TimeDelayQueue::dequeue(Context* ctx) {
    if (!ctx) return 0;
    lock_timer();
    int removed = locate(ctx) ? path->delete_element(cursor) : 0;
    unlock_timer();
    // After the lock: the last reference deletes the context.
    if (removed) ctx->rel_ref(__PRETTY_FUNCTION__);
    return removed;
}

bool TimeDelayQueue::queued(Context* ctx) {
    if (!ctx) return false;
    lock_timer();
    const bool found = locate(ctx) != nullptr;
    unlock_timer();
    return found;
}

Context* TimeDelayQueue::first() { return static_cast<Context*>(path->locate_first(cursor)); }

void TimeDelayQueue::scan(void (*fn)(Context*, void*, void*), void* vector, void* extra) {
    lock_timer();
    for (Context* c = first(); c; c = static_cast<Context*>(path->locate_next(cursor))) fn(c, vector, extra);
    unlock_timer();
}

void TimeDelayQueue::update_delay_time(int seconds) {
    lock_timer();
    delay = seconds;
    unlock_timer();
}

// Entered and left holding the queue's lock.
void TimeDelayQueue::IntervalAction() {
    const int64_t now = nowMilliseconds() / 1000;
    SimpleVector<Context*> due(0, 16);
    // The walk ends at the first context not yet due, so the comparator must put earlier due times
    // first.
    for (Context* c = first(); c && key_seconds(get_timestamp(c)) <= now;
         c = static_cast<Context*>(path->locate_next(cursor))) {
        // Keeps the context alive if another thread dequeues it once the lock is given up.
        c->get_ref(__PRETTY_FUNCTION__);
        due.insert(c);
    }
    unlock_timer();
    for (int i = 0; i < due.size(); ++i) {
        process(due[i]);
        due[i]->rel_ref(__PRETTY_FUNCTION__);
    }
    lock_timer();
    Context* next = first();
    if (!next) return;
    int wait = milliseconds_until(get_timestamp(next), nowMilliseconds());
    // A wait of 0 means the first context is due but still queued; the pause keeps the action from
    // running in a tight loop.
    set_next_interval(wait > 0 ? wait : kRetryMilliseconds);
}
