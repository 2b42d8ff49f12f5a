#ifndef CV_THREAD_TIMER_H
#define CV_THREAD_TIMER_H

#include <sys/time.h>

#include <cstdint>

#include "thread/BTreePath.h"
#include "thread/SynchronizationEvent.h"

// A one-shot timer: armed for a number of milliseconds on a
// SynchronizationEvent, whose post_ready it calls once the time has come.
// The pending timers of the process live in one tree ordered by expiry and
// are fired by one library thread, measured on the installed Clock.
//
// post_ready is called with the timers' own lock held, so that once
// cancel() (or the destructor) returns no post of that timer is under way or
// still to come. A post_ready must therefore be short and must not arm or
// cancel timers itself; the events, semaphores and interval timers of the
// library qualify.
class Timer {
public:
    enum Status {
        NOTSET = -1,
        EXPIRED = 0,
        TIMER_ACTIVE = 1,
        CANCELED = 2,
        SUSPENDED = 3,
    };

    Timer() = default;
    ~Timer() { cancel(); }
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Arms the timer to post `sync` after `milliseconds` (0: at once),
    // replacing an earlier arming. Answers 1 when armed; -1 for a null event
    // or a negative time, 0 when the timer thread cannot be started.
    int enable(int64_t milliseconds, SynchronizationEvent* sync);
    // Disarms a pending timer; answers 1 when one was pending.
    int cancel();
    Status status() const;

    // Let the timer thread measure again after the installed clock changed,
    // and return once the timers due by the new time have been posted.
    static void clockChanged();
    // Blocks until at least `count` timers are armed.
    static void awaitArmed(int count);

    static timeval window_time;
    static timeval default_time;
    static timeval select_time;
    static timeval* select_timer;
    static timeval tod;   // the time of day, as last fetched by the timer thread
    // Never destroyed: the timer thread may use them while the process exits.
    static BTree* time_tree;
    static BTreePath<Timer, Timer>* time_path;

private:
    friend class TimerService;

    timeval tod_value{};
    Timer* next = nullptr;
    SynchronizationEvent* sync = nullptr;
    Status flag = NOTSET;
};

// Hooks around the timer thread's work. The defaults keep no state of their
// own: the timers' lock guards the tree.
class TimerMgr {
public:
    enum timer_mgr_type {
        SINGLE_TIMER_MGR = 0,
        MULTI_TIMER_MGR = 1,
    };

    virtual ~TimerMgr() = default;
    virtual void init() {}
    virtual void lock() {}
    virtual void unlock() {}
    // Sets the seconds of the select timer from the window time.
    virtual void ready();
    // Stores the installed clock's time of day in Timer::tod.
    virtual void refetchTod();
    virtual void cancelPost() {}

    // The manager the timer thread calls.
    static TimerMgr* current();

    int did_init = 0;
};

#endif
