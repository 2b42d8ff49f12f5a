#include "thread/IntervalTimer.h"

#include "thread/BlockingWait.h"
#include "thread/LockHistory.h"
#include "thread/LockTrace.h"
#include "thread/Thread.h"

namespace {

const char* const kSynchName = "interval timer synch";
const char* const kTimerLockName = "interval timer";

struct Locked {
    explicit Locked(Mutex& m) : m_(m) { m_.lock(); }
    ~Locked() { m_.unlock(); }
    Mutex& m_;
};

}  // namespace

void IntervalTimerAction::run() { timer_->IntervalAction(); }

// synch starts taken: the thread's first wait blocks until the first period
// ends or somebody wakes the timer.
IntervalTimer::IntervalTimer()
    : timer_sem(1, 0, Semaphore::SEM_DEFAULT), synch(0, 0, Semaphore::SEM_DEFAULT), action(new IntervalTimerAction(this)) {}

IntervalTimer::~IntervalTimer() { stop(); }

// From the moment `stopped` is set no action starts and nothing arms the
// timer again.
void IntervalTimer::stop() {
    {
        Locked l(state_mtx);
        if (stopped) return;
        period = next_period = 0;
        timer.cancel();
        stopped = true;
    }
    wait_till_inactive();
    retireAction();
    unlockNamed(&synch, kSynchName, __PRETTY_FUNCTION__, __LINE__, LOCK_ACCESS_TIMER_RELEASE);
    awaitThreadEnd();
    timer.cancel();
}

// A wake after this finds no action and ends the thread.
void IntervalTimer::retireAction() {
    Locked l(state_mtx);
    while (running) state_cnd.wait(state_mtx);
    delete action;
    action = nullptr;
}

void IntervalTimer::awaitThreadEnd() {
    Locked l(state_mtx);
    while (thread_started && !thread_ended) state_cnd.wait(state_mtx);
}

void IntervalTimer::post_ready() { unlockNamed(&synch, kSynchName, __PRETTY_FUNCTION__, __LINE__, LOCK_ACCESS_TIMER_RELEASE); }

void IntervalTimer::update_interval(int milliseconds) {
    Locked l(state_mtx);
    if (stopped) return;
    period = next_period = milliseconds > 0 ? milliseconds : 0;
    timer.cancel();
    if (period > 0 && startThread()) timer.enable(period, this);
}

int IntervalTimer::arm(int milliseconds) {
    Locked l(state_mtx);
    if (stopped || !startThread()) return 0;
    return timer.enable(milliseconds, this);
}

void IntervalTimer::wakeup() {
    {
        Locked l(state_mtx);
        if (stopped || !startThread()) return;
    }
    post_ready();
}

void IntervalTimer::wait_till_inactive() {
    Locked l(state_mtx);
    while (running) state_cnd.wait(state_mtx);
}

int IntervalTimer::interval() {
    Locked l(state_mtx);
    return period;
}

void IntervalTimer::set_next_interval(int milliseconds) {
    Locked l(state_mtx);
    if (!stopped) next_period = milliseconds;
}

void IntervalTimer::lock_timer() { LOCK_TRACE(lockNamedWrite, &timer_sem, kTimerLockName); }

void IntervalTimer::unlock_timer() { LOCK_TRACE(unlockNamed, &timer_sem, kTimerLockName); }

bool IntervalTimer::startThread() {
    if (thread_started) return true;
    if (Thread::start(Thread::default_attrs, threadMain, this, "interval timer") < 0) return false;
    thread_started = true;
    return true;
}

void IntervalTimer::threadMain(void* self) { static_cast<IntervalTimer*>(self)->runThread(); }

// Virtual calls happen only between a turn that found the action and the end
// of the run, so a destructor that has retired the action races with none.
void IntervalTimer::runThread() {
    while (awaitTurn()) {
        const bool hold = lock_needed() != 0;
        if (hold) lock_timer();
        action->run();
        // Re-armed before the lock is given up, so that an enqueue that
        // arms for a sooner time after it is not overridden.
        finishRun();
        if (hold) unlock_timer();
    }
}

bool IntervalTimer::awaitTurn() {
    {
        BlockingWait wait("interval timer wait");
        LOCK_TRACE(awaitNamedSignal, &synch, kSynchName);
    }
    Locked l(state_mtx);
    if (!action || stopped) {
        thread_ended = true;   // the last touch of this timer by the thread
        state_cnd.broadcast();
        return false;
    }
    running = true;
    return true;
}

void IntervalTimer::finishRun() {
    Locked l(state_mtx);
    if (!stopped && next_period > 0) timer.enable(next_period, this);
    next_period = period;
    running = false;
    state_cnd.broadcast();
}
