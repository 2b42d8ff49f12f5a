#include "thread/Timer.h"

#include "thread/Clock.h"
#include "thread/Condition.h"
#include "thread/Thread.h"
#include "util/Mutex.h"

timeval Timer::window_time{};
timeval Timer::default_time{};
timeval Timer::select_time{};
timeval* Timer::select_timer = &Timer::select_time;
timeval Timer::tod{};
BTree* Timer::time_tree = nullptr;
BTreePath<Timer, Timer>* Timer::time_path = nullptr;

namespace {

int64_t toMicros(const timeval& tv) { return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec; }

timeval fromMicros(int64_t us) {
    timeval tv;
    tv.tv_sec = us / 1000000;
    tv.tv_usec = us % 1000000;
    return tv;
}

}  // namespace

// The timers' lock, the tree of pending timers and the thread that fires
// them. Built once and never destroyed: the thread runs until the process
// ends.
class TimerService {
public:
    static TimerService& get() {
        static TimerService* service = new TimerService;
        return *service;
    }
    static int64_t expiry(const Timer* t) { return toMicros(t->tod_value); }
    // Pending timers by expiry; timers of the same expiry by address, so
    // that each has a place of its own and can be found again to be cancelled.
    static int compareTimers(void* element, void* key);

    int arm(Timer* t, int64_t milliseconds, SynchronizationEvent* sync);
    int disarm(Timer* t);
    Timer::Status status(const Timer* t) {
        Guard g(mtx);
        return t->flag;
    }
    void clockChanged();
    void awaitArmed(int count);

private:
    struct Guard {
        explicit Guard(Mutex& m) : m_(m) { m_.lock(); }
        ~Guard() { m_.unlock(); }
        Mutex& m_;
    };

    TimerService() {
        Timer::time_tree = new BTree(16, compareTimers);
        Timer::time_path = new BTreePath<Timer, Timer>(Timer::time_tree);
    }

    static void threadMain(void*) { get().run(); }
    void run();
    bool ensureThread();
    void unlink(Timer* t);
    Timer* takeDue(int64_t now);
    int64_t millisecondsToFirst(int64_t now);

    Mutex mtx;
    Condition wake;        // the timer thread waits here
    Condition changed;     // armed count and finished passes are announced here
    bool thread_started = false;
    int armed = 0;
    uint64_t requested_pass = 0;   // raised when the clock changes
    uint64_t finished_pass = 0;    // the last request the thread has served
};

int TimerService::compareTimers(void* element, void* key) {
    const Timer* a = static_cast<const Timer*>(element);
    const Timer* b = static_cast<const Timer*>(key);
    int64_t ta = expiry(a);
    int64_t tb = expiry(b);
    if (ta != tb) return ta < tb ? -1 : 1;
    if (a == b) return 0;
    return reinterpret_cast<uintptr_t>(a) < reinterpret_cast<uintptr_t>(b) ? -1 : 1;
}

// Called with mtx held.
bool TimerService::ensureThread() {
    if (thread_started) return true;
    if (Thread::start(Thread::default_attrs, threadMain, nullptr, "timer thread") < 0) return false;
    thread_started = true;
    return true;
}

// Called with mtx held, for a timer that is pending.
void TimerService::unlink(Timer* t) {
    if (Timer::time_path->locate_value(t, compareTimers) == t) Timer::time_path->delete_element();
    --armed;
}

int TimerService::arm(Timer* t, int64_t milliseconds, SynchronizationEvent* sync) {
    if (!sync || milliseconds < 0) return -1;
    Guard g(mtx);
    if (!ensureThread()) return 0;
    TimerMgr::current()->lock();
    if (t->flag == Timer::TIMER_ACTIVE) unlink(t);
    t->tod_value = fromMicros(toMicros(Clock::current()->now()) + milliseconds * 1000);
    t->sync = sync;
    t->flag = Timer::TIMER_ACTIVE;
    Timer::time_path->locate_value(t, compareTimers);
    Timer::time_path->insert_element(t);
    ++armed;
    TimerMgr::current()->unlock();
    wake.signal();
    changed.broadcast();
    return 1;
}

int TimerService::disarm(Timer* t) {
    Guard g(mtx);
    if (t->flag != Timer::TIMER_ACTIVE) return 0;
    TimerMgr::current()->lock();
    unlink(t);
    t->flag = Timer::CANCELED;
    TimerMgr::current()->unlock();
    TimerMgr::current()->cancelPost();
    changed.broadcast();
    return 1;
}

// Called with mtx held: takes every timer due by `now` out of the tree,
// chained in expiry order.
Timer* TimerService::takeDue(int64_t now) {
    Timer* head = nullptr;
    Timer** tail = &head;
    for (Timer* t = Timer::time_path->locate_first(); t && expiry(t) <= now; t = Timer::time_path->locate_first()) {
        Timer::time_path->delete_element();
        --armed;
        t->flag = Timer::EXPIRED;
        t->next = nullptr;
        *tail = t;
        tail = &t->next;
    }
    return head;
}

int64_t TimerService::millisecondsToFirst(int64_t now) {
    Timer* first = Timer::time_path->locate_first();
    if (!first) return -1;
    return (expiry(first) - now + 999) / 1000;
}

void TimerService::run() {
    Guard g(mtx);
    for (;;) {
        TimerMgr* mgr = TimerMgr::current();
        uint64_t serving = requested_pass;
        mgr->refetchTod();
        int64_t now = toMicros(Timer::tod);
        mgr->lock();
        Timer* due = takeDue(now);
        mgr->unlock();
        for (Timer* t = due; t;) {
            Timer* following = t->next;   // post_ready may let the owner re-arm t
            t->next = nullptr;
            t->sync->post_ready();
            t = following;
        }
        finished_pass = serving;
        changed.broadcast();
        if (requested_pass != serving) continue;
        mgr->ready();
        Clock::current()->wait(wake, mtx, millisecondsToFirst(now));
    }
}

void TimerService::clockChanged() {
    Guard g(mtx);
    if (!thread_started) return;
    uint64_t request = ++requested_pass;
    wake.signal();
    while (finished_pass < request) changed.wait(mtx);
}

void TimerService::awaitArmed(int count) {
    Guard g(mtx);
    while (armed < count) changed.wait(mtx);
}

int Timer::enable(int64_t milliseconds, SynchronizationEvent* s) {
    return TimerService::get().arm(this, milliseconds, s);
}

int Timer::cancel() {
    return TimerService::get().disarm(this);
}

Timer::Status Timer::status() const {
    return TimerService::get().status(this);
}

void Timer::clockChanged() { TimerService::get().clockChanged(); }

void Timer::awaitArmed(int count) { TimerService::get().awaitArmed(count); }

void TimerMgr::ready() { Timer::select_timer->tv_sec = Timer::window_time.tv_sec; }

void TimerMgr::refetchTod() { Timer::tod = Clock::current()->now(); }

TimerMgr* TimerMgr::current() {
    static TimerMgr* mgr = new TimerMgr;
    return mgr;
}
