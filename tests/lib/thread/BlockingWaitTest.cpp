#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <vector>

#include "ConfigLockProbe.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "util/FileDesc.h"
#include "thread/BlockingWait.h"
#include "thread/Condition.h"
#include "thread/CountedMutex.h"
#include "thread/Event.h"
#include "thread/LockTrace.h"
#include "util/Mutex.h"
#include "thread/Thread.h"
#include "fwork/ConnectionStream.h"
#include "process/ListenInfo.h"
#include "support/LogCapture.h"

namespace {

// A predicate guarded by a Mutex, waited for through a Condition.
struct Gate {
    Mutex mtx;
    Condition cv;
    bool open = false;

    void waitOpen() {
        mtx.lock();
        while (!open) cv.wait(mtx);
        mtx.unlock();
    }
    void waitOpenTimed() {
        mtx.lock();
        while (!open) cv.wait(mtx, 3600 * 1000);
        mtx.unlock();
    }
    void openUp() {
        mtx.lock();
        open = true;
        cv.signal();
        mtx.unlock();
    }
};

struct WaitCase {
    const char* what;
    int nested;   // shared holds taken on top of the thread's own
    std::function<void(Event&, Gate&)> block;
    std::function<void(Event&, Gate&)> wake;
};

std::vector<WaitCase> waitCases() {
    return {
        {"event wait", 0, [](Event& e, Gate&) { e.wait(); }, [](Event& e, Gate&) { e.post(1); }},
        {"event wait, nested holds", 2, [](Event& e, Gate&) { e.wait(); }, [](Event& e, Gate&) { e.post(1); }},
        {"condition wait", 0, [](Event&, Gate& g) { g.waitOpen(); }, [](Event&, Gate& g) { g.openUp(); }},
        {"condition wait, nested holds", 1, [](Event&, Gate& g) { g.waitOpen(); },
         [](Event&, Gate& g) { g.openUp(); }},
        {"timed condition wait", 0, [](Event&, Gate& g) { g.waitOpenTimed(); }, [](Event&, Gate& g) { g.openUp(); }},
        {"wait for the process control", 0,
         [](Event&, Gate&) {
             Thread::gainControl();
             Thread::loseControl();
         },
         [](Event&, Gate&) { Thread::loseControl(); }},
    };
}

// The timer and accept waits are checked with their own classes, through
// the same probe.
TEST(BlockingWaitTest, AThreadBlockedInALibraryWaitDoesNotKeepAConfigurationWriterOut) {
    int baseline = Thread::runningThreads();
    for (const WaitCase& c : waitCases()) {
        Event event;
        Gate gate;
        Thread::gainControl();   // the control row waits for it; the others ignore it
        probe::expectWriterPassesBlockedWait(
            c.what, [&] { c.block(event, gate); }, [&] { c.wake(event, gate); }, c.nested);
        Thread::loseControl();
        probe::waitForRunningThreads(baseline);   // the thread is done with event and gate
    }
}

// Under the server-path lock, say, a thread that gave its hold up would take
// it back out of the lock order: it keeps it, and a writer waits.
TEST(BlockingWaitTest, AWaitUnderAnotherLockKeepsTheConfigurationHold) {
    int baseline = Thread::runningThreads();
    for (const WaitCase& c : waitCases()) {
        if (c.nested > 0) continue;
        Event event;
        Gate gate;
        Thread::gainControl();
        probe::expectWaitUnderALockKeepsTheHold(c.what, [&] { c.block(event, gate); },
                                                [&] { c.wake(event, gate); });
        Thread::loseControl();
        probe::waitForRunningThreads(baseline);
    }
}

// A library thread's own hold stays on the lock it was taken on when the
// process uninstalls that lock (its process object ends) or installs
// another. A wait begun then still gives that hold up: kept, it would keep
// a writer of that lock out for the whole wait, also once a later process
// object installs the same lock again.
TEST(BlockingWaitTest, AWaitGivesUpTheThreadsOwnHoldAfterItsLockWasUninstalledOrReplaced) {
    static SemaphoreConfig* other = new SemaphoreConfig;
    const struct {
        const char* what;
        SemaphoreConfig* installed_at_the_wait;
    } cases[] = {{"no lock installed", nullptr}, {"another lock installed", other}};
    int baseline = Thread::runningThreads();
    for (const auto& c : cases) {
        Gate gate;
        probe::expectWriterPassesBlockedWait(
            c.what,
            [&] {
                set_config_lock(c.installed_at_the_wait);
                gate.waitOpen();
            },
            [&] { gate.openUp(); });
        probe::waitForRunningThreads(baseline);
    }
}

class BlockingWaitReportTest : public LogCaptureTest {
protected:
    void TearDown() override {
#ifdef NDEBUG
        BlockingWait::reportLongWaitsOver(-1);
#else
        BlockingWait::reportLongWaitsOver(1000);
#endif
        LogCaptureTest::TearDown();
    }
};

// With every wait counting as long, a wait under another lock names the
// wait and the locks held; a wait that gave its hold up is not reported.
TEST_F(BlockingWaitReportTest, AWaitThatKeptTheHoldUnderALockIsReported) {
    probe::ScopedConfigLock installed;
    BlockingWait::reportLongWaitsOver(0);
    probe::configLock().pr();
    { BlockingWait dropped("a wait under no lock"); }
    Semaphore serverpath(1, 0, Semaphore::SEM_DEFAULT);
    Semaphore queues(1, 0, Semaphore::SEM_DEFAULT);
    LOCK_TRACE(lockNamedRead, &serverpath, "serverpath");
    LOCK_TRACE(lockNamedWrite, &queues, "Queues lock in test");
    {
        BlockingWait kept("a wait for the pool");
        EXPECT_EQ(kept.dropped(), 0);
        EXPECT_EQ(probe::configLock().readHolds(), 1);
    }
    LOCK_TRACE(unlockNamed, &queues, "Queues lock in test");
    LOCK_TRACE(unlockNamed, &serverpath, "serverpath");
    probe::configLock().v();
    EXPECT_EQ(sink.count("BLOCKING WAIT: "), 1);
    EXPECT_TRUE(sink.contains("BLOCKING WAIT: a wait for the pool took "));
    EXPECT_TRUE(sink.contains(" ms holding serverpath, Queues lock in test; the configuration hold was kept\n"));
}

// A mutex held across a stream wait is seen by the rule once it is counted:
// the wait keeps the configuration hold and is reported with the mutex's
// name, like one under a lock of the trace.
TEST_F(BlockingWaitReportTest, AStreamWaitUnderACountedMutexKeepsTheHoldAndIsReported) {
    probe::ScopedConfigLock installed;
    BlockingWait::reportLongWaitsOver(0);
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    FileDesc ours(ends[0]);
    ConnectionStream stream(&ours);
    stream.set_timeout(50);  // the peer sends nothing: the wait ends at its time-out
    CountedMutex steps("steps in test");
    probe::configLock().pr();
    {
        std::lock_guard<CountedMutex> hold(steps);
        EXPECT_EQ(heldNamedLockCount(), 1);
        EXPECT_EQ(stream.wait_for_record(), -1);
        EXPECT_EQ(probe::configLock().readHolds(), 1);
    }
    EXPECT_EQ(heldNamedLockCount(), 0);
    EXPECT_EQ(stream.wait_for_record(), -1);  // under no lock: not reported
    probe::configLock().v();
    close(ends[1]);
    EXPECT_EQ(sink.count("BLOCKING WAIT: "), 1) << sink.text();
    EXPECT_TRUE(sink.contains("BLOCKING WAIT: stream read took ")) << sink.text();
    EXPECT_TRUE(sink.contains(" ms holding steps in test; the configuration hold was kept\n")) << sink.text();
}

// A debug build stops a wait that would give the hold up, or take it back,
// while the thread holds a plain mutex the rule cannot see; a condition
// wait releases its own mutex and passes.
TEST(BlockingWaitDeathTest, ADebugBuildStopsAHoldGivenUpOrRetakenUnderAPlainMutex) {
#ifdef NDEBUG
    GTEST_SKIP() << "only debug builds count the plain mutexes";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* what;
        std::function<void(Mutex&)> wait;
        const char* line;
    };
    const Case cases[] = {
        {"given up",
         [](Mutex& m) {
             m.lock();
             BlockingWait wait("a wait under a plain mutex");
         },
         "a wait under a plain mutex gives up the configuration hold under 1 untraced lock"},
        {"taken back",
         [](Mutex& m) {
             BlockingWait wait("a wait that took a plain mutex");
             m.lock();
         },
         "a wait that took a plain mutex takes back the configuration hold under 1 untraced lock"},
        {"a condition wait under another mutex",
         [](Mutex& m) {
             Mutex inner;
             Condition never;
             m.lock();
             inner.lock();
             never.wait(inner, 10);
         },
         "timed condition wait gives up the configuration hold under 1 untraced lock"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DEATH(
            {
                probe::ScopedConfigLock installed;
                probe::configLock().pr();
                Mutex m;
                c.wait(m);
            },
            c.line);
    }
    probe::ScopedConfigLock installed;
    probe::configLock().pr();
    Gate gate;
    gate.mtx.lock();
    EXPECT_EQ(gate.cv.wait(gate.mtx, 10), -1);  // its own mutex: no stop
    gate.mtx.unlock();
    probe::configLock().v();
#endif
}

TEST(BlockingWaitTest, AListenerBlockedInAcceptDoesNotKeepAConfigurationWriterOut) {
    InetListenInfo listener("127.0.0.1", 0);
    ASSERT_EQ(listener.open(), 0);
    int client = -1;
    probe::expectWriterPassesBlockedWait(
        "accept", [&] { delete listener.acceptConnection(); },
        [&] {
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<uint16_t>(listener.port));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            client = socket(AF_INET, SOCK_STREAM, 0);
            ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        });
    close(client);
}

TEST(BlockingWaitTest, WithoutAConfigurationLockNothingIsDropped) {
    probe::ScopedConfigLock installed;
    set_config_lock(nullptr);
    probe::configLock().pr();
    {
        BlockingWait wait("test");
        EXPECT_EQ(wait.dropped(), 0);
    }
    EXPECT_EQ(probe::configLock().readHolds(), 1);
    probe::configLock().v();
}

}  // namespace
