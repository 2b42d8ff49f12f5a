// The configuration-hold rule of blocking waits, in one place: a wait gives
// the calling thread's shared configuration holds up unless the thread holds
// another lock of the lock trace, and takes them back afterwards. The holds
// are dropped and taken with the plain SemaphoreConfig operations: giving a
// hold up for a wait is no lock event of its own, so nothing is logged or
// recorded for it.

#include "thread/BlockingWait.h"

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "thread/ConfigLock.h"
#include "thread/LockTrace.h"
#include "thread/SemaphoreConfig.h"
#include "thread/Thread.h"
#include "util/Printer.h"

namespace {

#ifdef NDEBUG
constexpr int kDefaultReportMs = -1;
#else
constexpr int kDefaultReportMs = 1000;
#endif

std::atomic<int> g_report_ms{kDefaultReportMs};

long long monotonic_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The lock whose holds a wait gives up. A library thread's own hold stays
// on the lock it was taken on when the process uninstalls that lock or
// installs another: waiting with it kept would keep a writer of that lock
// out for the whole wait, also after the same lock is installed again.
SemaphoreConfig* lock_of_caller() {
    SemaphoreConfig* own = Thread::ownConfigLock();
    if (own && own->readHolds() > 0) return own;
    return config_lock();
}

// The holds of the calling thread, when it has any.
int holds_of_caller(SemaphoreConfig* lock) { return lock ? lock->readHolds() : 0; }

int give_up(SemaphoreConfig* lock, int holds) {
    for (int i = 0; i < holds; ++i) lock->v();
    return holds;
}

void take_back(SemaphoreConfig* lock, int dropped) {
    if (!lock) return;
    for (int i = 0; i < dropped; ++i) lock->pr();
}

// A hold given up or taken back while the thread holds a plain mutex
// (util/Mutex.h) breaks the lock order where the rule cannot see it; a
// debug build stops there, so that the test that got there fails.
void check_no_untraced_lock([[maybe_unused]] const char* what, [[maybe_unused]] const char* doing) {
#ifndef NDEBUG
    const int untraced = heldUntracedLockCount();
    if (untraced <= 0) return;
    dprintfx(D_ALWAYS,
             "BLOCKING WAIT: %s %s the configuration hold under %d untraced lock(s); such a lock must be a "
             "CountedMutex, or the wait moved out from under it\n",
             what, doing, untraced);
    abort();
#endif
}

}  // namespace

BlockingWait::BlockingWait(const char* what) : lock_(lock_of_caller()), what_(what) {
    const int holds = holds_of_caller(lock_);
    if (holds == 0) return;
    if (heldNamedLockCount() == 0) {
        check_no_untraced_lock(what_, "gives up");
        dropped_ = give_up(lock_, holds);
        return;
    }
    kept_ = holds;
    if (g_report_ms.load(std::memory_order_relaxed) >= 0) started_ms_ = monotonic_ms();
}

void BlockingWait::resume() {
    if (dropped_ > 0) {
        check_no_untraced_lock(what_, "takes back");
        take_back(lock_, dropped_);
        dropped_ = 0;
        return;
    }
    if (kept_ == 0) return;
    kept_ = 0;
    const int report_ms = g_report_ms.load(std::memory_order_relaxed);
    if (report_ms < 0 || started_ms_ == 0) return;
    const long long waited = monotonic_ms() - started_ms_;
    if (waited >= report_ms)
        dprintfx(D_ALWAYS, "BLOCKING WAIT: %s took %lld ms holding %s; the configuration hold was kept\n", what_,
                 waited, heldNamedLockNames().data());
}

void BlockingWait::reportLongWaitsOver(int ms) {
    g_report_ms.store(ms, std::memory_order_relaxed);
    keepHeldLockNames(ms >= 0);
}
