#ifndef CV_TESTS_THREAD_CONFIGLOCKPROBE_H
#define CV_TESTS_THREAD_CONFIGLOCKPROBE_H

// Test support for the configuration lock rule: a library thread that blocks
// in a library wait while it holds the configuration lock shared must not
// keep a configuration writer out, unless it holds another lock of the lock
// trace, under which it keeps its hold and the writer waits for it.
//
//     expectWriterPassesBlockedWait("event wait", [&] { ev.wait(); }, [&] { ev.post(1); });
//     expectWaitUnderALockKeepsTheHold("event wait", [&] { ev.wait(); }, [&] { ev.post(1); });
//
// `block` runs on a thread started by Thread::start (so it holds the lock
// shared) and must stay blocked until `wake` runs on the test thread.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "thread/ConfigLock.h"
#include "thread/LockTrace.h"
#include "thread/SemaphoreConfig.h"
#include "thread/Thread.h"

namespace probe {

// A hang here means a lost wake-up or a deadlock, never slowness: the limit
// only turns a hang into a failure.
inline constexpr std::chrono::seconds kHangLimit{60};

// The configuration lock the probes install. It lives as long as the
// process, so library threads that are still ending may touch it safely.
inline SemaphoreConfig& configLock() {
    static SemaphoreConfig* lock = new SemaphoreConfig;
    return *lock;
}

// Installs configLock() as the process's configuration lock for a scope.
class ScopedConfigLock {
public:
    ScopedConfigLock() : previous_(config_lock()) { set_config_lock(&configLock()); }
    ~ScopedConfigLock() { set_config_lock(previous_); }
    ScopedConfigLock(const ScopedConfigLock&) = delete;
    ScopedConfigLock& operator=(const ScopedConfigLock&) = delete;

private:
    SemaphoreConfig* previous_;
};

// Runs `body` on a thread started by Thread::start; answers start's result.
inline int startOnLibraryThread(std::function<void()> body, const char* name,
                                int kind = Thread::START_DEFAULT,
                                ThreadAttrs& attrs = Thread::default_attrs) {
    auto* job = new std::function<void()>(std::move(body));
    int rc = Thread::start(
        attrs,
        [](void* p) {
            std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
            (*f)();
        },
        job, kind, name);
    if (rc < 0) delete job;
    return rc;
}

// Waits until the library runs `n` threads (threads end just after their
// bodies return).
inline void waitForRunningThreads(int n) {
    while (Thread::runningThreads() != n) std::this_thread::yield();
}

// A one-way flag another thread can wait for.
class Flag {
public:
    void set() {
        std::lock_guard<std::mutex> g(mtx_);
        set_ = true;
        cv_.notify_all();
    }
    // False when the flag stayed clear for kHangLimit.
    bool waitSet() {
        std::unique_lock<std::mutex> g(mtx_);
        return cv_.wait_for(g, kHangLimit, [&] { return set_; });
    }
    bool isSet() {
        std::lock_guard<std::mutex> g(mtx_);
        return set_;
    }

private:
    std::mutex mtx_;
    std::condition_variable cv_;
    bool set_ = false;
};

// A configuration writer on a thread of its own (holding nothing shared):
// takes the lock exclusively, holds it until release(), then gives it back.
class Writer {
public:
    explicit Writer(SemaphoreConfig& lock) : lock_(lock), thread_([this] { run(); }) {}
    ~Writer() {
        release();
        thread_.join();
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // True once the writer holds the lock; false when it is still kept out.
    bool waitUntilIn() { return in_.waitSet(); }
    bool isIn() { return in_.isSet(); }
    void release() { released_.set(); }

private:
    void run() {
        lock_.p();
        in_.set();
        while (!released_.waitSet()) {
        }
        lock_.v();
    }

    SemaphoreConfig& lock_;
    Flag in_;
    Flag released_;
    std::thread thread_;
};

// What the blocked thread saw of its own shared holds.
struct ProbeState {
    Flag blocking;
    Flag resumed;
    int holds_before = -1;
    int holds_after = -1;
    int readers_after = -1;
};

// `nested` further shared holds are taken before the wait (as a
// configuration read inside a library thread does) and must all be back
// after it.
inline void expectWriterPassesBlockedWait(const char* what, const std::function<void()>& block,
                                          const std::function<void()>& wake, int nested = 0) {
    SCOPED_TRACE(what);
    ScopedConfigLock installed;
    SemaphoreConfig& lock = configLock();
    auto state = std::make_shared<ProbeState>();
    int rc = startOnLibraryThread(
        [state, block, nested, &lock] {
            for (int i = 0; i < nested; ++i) lock.pr();
            state->holds_before = lock.readHolds();
            state->blocking.set();
            block();
            state->holds_after = lock.readHolds();
            state->readers_after = lock.readerCount();
            for (int i = 0; i < nested; ++i) lock.v();
            state->resumed.set();
        },
        "config lock probe");
    ASSERT_GE(rc, 0);
    ASSERT_TRUE(state->blocking.waitSet());
    {
        Writer writer(lock);
        EXPECT_TRUE(writer.waitUntilIn()) << "a writer waits for a thread blocked in " << what;
        wake();
        // Taking the hold back waits for the writer: the thread cannot have
        // resumed while the writer is in.
        EXPECT_FALSE(state->resumed.isSet());
    }
    ASSERT_TRUE(state->resumed.waitSet());
    EXPECT_EQ(state->holds_before, 1 + nested);
    EXPECT_EQ(state->holds_after, 1 + nested);
    EXPECT_EQ(state->readers_after, 1 + nested);
}

// Waits until the writer waits for `lock`, or got it; false when neither
// happened within kHangLimit.
inline bool awaitWriterAsked(SemaphoreConfig& lock, Writer& writer) {
    const auto limit = std::chrono::steady_clock::now() + kHangLimit;
    while (lock.waitingWriters() == 0 && !writer.isIn()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::yield();
    }
    return true;
}

// The blocked thread holds a lock of the lock trace ("probe inner lock")
// besides its configuration hold: the wait keeps the hold, so a writer that
// comes during it gets in only after the thread has resumed, released the
// inner lock and ended.
inline void expectWaitUnderALockKeepsTheHold(const char* what, const std::function<void()>& block,
                                             const std::function<void()>& wake) {
    SCOPED_TRACE(what);
    ScopedConfigLock installed;
    SemaphoreConfig& lock = configLock();
    auto inner = std::make_shared<Semaphore>(1, 0, Semaphore::SEM_DEFAULT);
    auto state = std::make_shared<ProbeState>();
    int rc = startOnLibraryThread(
        [state, block, inner, &lock] {
            LOCK_TRACE(lockNamedWrite, inner.get(), "probe inner lock");
            state->holds_before = lock.readHolds();
            state->blocking.set();
            block();
            state->holds_after = lock.readHolds();
            LOCK_TRACE(unlockNamed, inner.get(), "probe inner lock");
            state->resumed.set();
        },
        "config lock probe");
    ASSERT_GE(rc, 0);
    ASSERT_TRUE(state->blocking.waitSet());
    {
        Writer writer(lock);
        ASSERT_TRUE(awaitWriterAsked(lock, writer));
        EXPECT_FALSE(writer.isIn()) << "the blocked thread gave its hold up under " << what;
        wake();
        EXPECT_TRUE(writer.waitUntilIn());
        EXPECT_TRUE(state->resumed.isSet()) << "the writer got in while the thread was blocked in " << what;
    }
    ASSERT_TRUE(state->resumed.waitSet());
    EXPECT_EQ(state->holds_before, 1);
    EXPECT_EQ(state->holds_after, 1);
}

}  // namespace probe

#endif
