/*
 * Reads time through one atomic pointer to the installed clock and falls back to the real clock
 * while it is null. Installing a clock or advancing a ManualClock stores the new state first and
 * calls Timer::clockChanged after, so that timers measure against the new time.
 */
#include "thread/Clock.h"

#include <climits>

#include "thread/Condition.h"
#include "thread/Timer.h"

namespace {

std::atomic<Clock*> installed{nullptr};

// Never destroyed: timer threads may still read it while the process exits.
Clock* realClock() {
    static Clock* real = new RealClock;
    return real;
}

}  // namespace

Clock* Clock::current() {
    Clock* c = installed.load(std::memory_order_acquire);
    return c ? c : realClock();
}

int64_t Clock::nowMilliseconds() {
    const timeval tv = current()->now();
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

void Clock::install(Clock* clock) {
    installed.store(clock, std::memory_order_release);
    Timer::clockChanged();
}

timeval RealClock::now() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return tv;
}

void RealClock::wait(Condition& cond, Mutex& m, int64_t milliseconds) {
    if (milliseconds < 0)
        cond.wait(m);
    else
        cond.wait(m, milliseconds > INT_MAX ? INT_MAX : static_cast<int>(milliseconds));
}

timeval ManualClock::now() {
    int64_t us = usec_.load(std::memory_order_acquire);
    timeval tv;
    tv.tv_sec = us / 1000000;
    tv.tv_usec = us % 1000000;
    return tv;
}

void ManualClock::wait(Condition& cond, Mutex& m, int64_t) { cond.wait(m); }

void ManualClock::advance(int64_t milliseconds) {
    usec_.fetch_add(milliseconds * 1000, std::memory_order_acq_rel);
    Timer::clockChanged();
}

void ManualClock::awaitArmed(int count) { Timer::awaitArmed(count); }
