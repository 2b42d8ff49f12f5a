/*
 * Checks that Thread turns down signals that cannot be handled and runs an accepted handler on its
 * signal thread, whichever way the signal arrived. The handler writes what it saw into globals
 * under g_seen_mtx and then sets the flag g_handled points to. The test resets those globals
 * before it sends, waits for the flag and reads them back under the same mutex.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <thread>

#include "ConfigLockProbe.h"
#include "thread/Thread.h"

namespace {

std::mutex g_seen_mtx;  // handlers are ordinary code: they may take locks
int g_calls = 0;
bool g_on_signal_thread = false;
probe::Flag* g_handled = nullptr;

void recordingHandler(int) {
    std::lock_guard<std::mutex> g(g_seen_mtx);
    ++g_calls;
    g_on_signal_thread = Thread::onSignalThread();
    g_handled->set();
}

TEST(SignalThreadTest, RefusesSignalsItCannotTake) {
    for (int sig : {0, SIGKILL, SIGSTOP, SIGSEGV, NSIG}) {
        SCOPED_TRACE(sig);
        errno = 0;
        EXPECT_EQ(Thread::register_signal_handler(sig, recordingHandler), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_FALSE(Thread::handles_signal(sig));
    }
}

// A thread started before the registration does not block the signal; what
// reaches it is passed on and handled on the signal thread all the same.
TEST(SignalThreadTest, SignalsReachingAnyThreadRunTheHandlerOnTheSignalThread) {
    probe::Flag go, done;
    std::thread unblocked([&] {
        // Both flags keep this thread alive across the two sends, since pthread_kill needs a
        // thread that has not ended.
        go.waitSet();
        done.waitSet();
    });
    ASSERT_EQ(Thread::register_signal_handler(SIGUSR1, recordingHandler), 0);
    EXPECT_TRUE(Thread::handles_signal(SIGUSR1));
    EXPECT_FALSE(Thread::onSignalThread());
    pthread_t unblocked_id = unblocked.native_handle();
    struct Target {
        const char* what;
        std::function<int()> send;
    };
    const Target targets[] = {
        {"a thread that does not block it", [&] { return pthread_kill(unblocked_id, SIGUSR1); }},
        {"the process", [] { return kill(getpid(), SIGUSR1); }},
    };
    go.set();
    for (const Target& t : targets) {
        SCOPED_TRACE(t.what);
        probe::Flag handled;
        {
            std::lock_guard<std::mutex> g(g_seen_mtx);
            g_calls = 0;
            g_on_signal_thread = false;
            g_handled = &handled;
        }
        ASSERT_EQ(t.send(), 0);
        ASSERT_TRUE(handled.waitSet());
        // The handler sets the flag while it holds this mutex, so getting the lock means it is
        // done with the flag, which goes away at the end of the round.
        std::lock_guard<std::mutex> g(g_seen_mtx);
        EXPECT_EQ(g_calls, 1);
        EXPECT_TRUE(g_on_signal_thread);
    }
    done.set();
    unblocked.join();
}

}  // namespace
