#include <gtest/gtest.h>

#include <functional>

#include "ConfigLockProbe.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fwork/ListenInfo.h"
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

// The timer and accept waits are checked with their own classes, through
// the same probe.
TEST(BlockingWaitTest, AThreadBlockedInALibraryWaitDoesNotKeepAConfigurationWriterOut) {
    const WaitCase cases[] = {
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
    int baseline = Thread::runningThreads();
    for (const WaitCase& c : cases) {
        Event event;
        Gate gate;
        Thread::gainControl();   // the control row waits for it; the others ignore it
        probe::expectWriterPassesBlockedWait(
            c.what, [&] { c.block(event, gate); }, [&] { c.wake(event, gate); }, c.nested);
        Thread::loseControl();
        probe::waitForRunningThreads(baseline);   // the thread is done with event and gate
    }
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
    EXPECT_EQ(blockingWaitBegin(), 0);
    blockingWaitEnd(0);
    EXPECT_EQ(probe::configLock().readHolds(), 1);
    probe::configLock().v();
}

}  // namespace
