#ifndef CV_THREAD_CONDITION_H
#define CV_THREAD_CONDITION_H

#include "thread/CondInternal.h"
#include "util/Mutex.h"

class BlockingWait;

// A condition variable used with a Mutex. A wait may also return without a
// signal, so callers wait in a loop on their own predicate. While it blocks,
// a wait gives up the calling thread's configuration holds unless it holds
// another lock (BlockingWait.h); when it has to take them back it does so with the mutex released, then
// locks the mutex again.
class Condition {
public:
    Condition() : internal_cnd(new CondInternal) {}
    ~Condition();
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;

    // Called with `m` locked; returns with it locked.
    void wait(Mutex& m);
    // 0 when woken, -1 when `milliseconds` passed first.
    int wait(Mutex& m, int milliseconds);
    void signal() { internal_cnd->signal(); }
    void broadcast() { internal_cnd->broadcast(); }

private:
    static void resumeAfterWait(Mutex& m, BlockingWait& wait);

    CondInternal* internal_cnd;
};

#endif
