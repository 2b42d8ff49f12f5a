#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "ConfigLockProbe.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fwork/ListenInfo.h"
#include "support/LogCapture.h"
#include "thread/LockTrace.h"
#include "util/FileDesc.h"
#include "thread/BlockingWait.h"
#include "thread/Condition.h"
#include "thread/Event.h"
#include "thread/Mutex.h"
#include "thread/Thread.h"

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
