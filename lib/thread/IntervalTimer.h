#ifndef CV_THREAD_INTERVALTIMER_H
#define CV_THREAD_INTERVALTIMER_H

#include "thread/Condition.h"
#include "thread/Semaphore.h"
#include "thread/SynchronizationEvent.h"
#include "thread/Timer.h"
#include "util/Mutex.h"

class IntervalTimer;

// What the timer's thread runs each period: the timer's IntervalAction.
// While the timer owns one, its thread keeps running; the destructor deletes
// it to let the thread end.
class IntervalTimerAction {
public:
    explicit IntervalTimerAction(IntervalTimer* timer) : timer_(timer) {}
    void run();

private:
    IntervalTimer* timer_;
};

// A repeating timer with a thread of its own that calls IntervalAction once
// per period. A timer is built inactive (period 0); update_interval gives it
// a period in milliseconds and starts it, 0 stops it. The action may choose
// the length of the next wait (set_next_interval).
//
// When lock_needed() answers non-zero the thread holds the timer's own lock
// (lock_timer) while the action runs.
//
// The destructor stops the timer and waits for a running action, but a
// subclass's members and overrides are gone by then: a subclass whose action
// uses them stops the timer first in its own destructor (stop()).
class IntervalTimer : public SynchronizationEvent {
public:
    IntervalTimer();
    ~IntervalTimer() override;

    // Lets the thread run the action: releases "interval timer synch". The
    // timer calls it at the end of each period.
    void post_ready() override;
    // Sets the period (and the next wait) to `milliseconds` and restarts the
    // wait from now; 0 stops the timer, and a stopped timer's action does
    // not run until it is given a period or woken.
    virtual void update_interval(int milliseconds);
    virtual int lock_needed() { return 0; }
    virtual void IntervalAction() = 0;

    // Runs the action now, whatever the period.
    void wakeup();
    // Blocks until the action is not running.
    void wait_till_inactive();

    int interval();
    // For the action: the wait before the next run, in place of the period
    // (also on a timer whose period is 0). Ignored once stop() has begun.
    void set_next_interval(int milliseconds);

    // The timer's own lock ("interval timer").
    void lock_timer();
    void unlock_timer();

    // Stops the timer, waits for a running action and ends the thread. Safe
    // to call more than once; the destructor calls it. An owner whose other
    // members the action uses calls it before they go.
    void stop();

protected:
    // Arms the timer to run the action in `milliseconds`, starting the thread
    // when needed; answers what Timer::enable answered (0 once stopped).
    int arm(int milliseconds);

private:
    friend class IntervalTimerAction;

    static void threadMain(void* self);
    void runThread();
    bool awaitTurn();      // false when the thread is to end
    void finishRun();
    bool startThread();    // under state_mtx
    void retireAction();
    void awaitThreadEnd();

    Semaphore timer_sem;   // the timer's own lock
    Timer timer;
    Semaphore synch;       // "interval timer synch": the thread waits on it
    IntervalTimerAction* action;

    Mutex state_mtx;         // guards the fields below
    int period = 0;
    int next_period = 0;
    Condition state_cnd;
    bool running = false;
    bool thread_started = false;
    bool thread_ended = false;
    bool stopped = false;
};

#endif
