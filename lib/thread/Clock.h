#ifndef CV_THREAD_CLOCK_H
#define CV_THREAD_CLOCK_H

#include <sys/time.h>

#include <atomic>
#include <cstdint>

class Condition;
class Mutex;

// The time source of timers and timed queues. The process uses the real
// time of day unless another clock is installed; tests install a
// ManualClock so that periods of hours pass at once and in a known order.
class Clock {
public:
    virtual ~Clock() = default;

    virtual timeval now() = 0;
    // Waits on `cond` with `m` locked until woken or until `milliseconds` of
    // this clock have passed (a negative value: no limit). May return early;
    // callers wait in a loop.
    virtual void wait(Condition& cond, Mutex& m, int64_t milliseconds) = 0;

    // The installed clock (the real one when none was installed).
    static Clock* current();
    // The installed clock's time in milliseconds since the epoch.
    static int64_t nowMilliseconds();
    // Installs `clock` (null: the real clock) and lets the pending timers
    // measure against it. The clock must outlive its installation.
    static void install(Clock* clock);
};

class RealClock : public Clock {
public:
    timeval now() override;
    void wait(Condition& cond, Mutex& m, int64_t milliseconds) override;
};

// A clock that stands still until advanced. Advancing fires every timer that
// has fallen due before it returns; waits measured on it never time out by
// themselves.
class ManualClock : public Clock {
public:
    explicit ManualClock(int64_t startSeconds = 1000000000) : usec_(startSeconds * 1000000) {}

    timeval now() override;
    void wait(Condition& cond, Mutex& m, int64_t milliseconds) override;

    // Moves the time forward and returns once the timers due by then have
    // been posted.
    void advance(int64_t milliseconds);
    // Blocks until at least `count` timers are armed, so that a test knows
    // that a timer thread has re-armed before it advances again.
    void awaitArmed(int count);

private:
    std::atomic<int64_t> usec_;
};

#endif
