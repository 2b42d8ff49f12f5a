/*
 * Checks which code an event's waiters get from a post, a reset or the event's destruction, and a
 * condition's signal and timeout. Where threads must already be blocked, the test spins until the
 * event's own list holds them and only then acts, so the result doesn't hang on thread timing.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "thread/Condition.h"
#include "thread/Event.h"
#include "util/Mutex.h"

namespace {

// Lets a test see how many threads are blocked in wait().
class WatchedEvent : public Event {
public:
    // A snapshot: the count may be out of date once event_sem is given back.
    int waiters() {
        event_sem.p();
        int n = 0;
        for (EventElement* e = waiting; e; e = e->link) ++n;
        event_sem.v();
        return n;
    }
};

// Has no time limit, so a count that never equals n hangs the test.
void waitForWaiters(WatchedEvent& e, int n) {
    while (e.waiters() != n) std::this_thread::yield();
}

TEST(EventTest, PostStaysUntilReset) {
    Event e;
    e.post(5);
    EXPECT_EQ(e.wait(), 5);
    e.post(7);           // already posted: the code stays
    e.post_ready();
    // The first wait did not use up the post, so this one returns too.
    EXPECT_EQ(e.wait(), 5);
}

TEST(EventTest, PostWakesEveryWaiter) {
    WatchedEvent e;
    std::vector<int> codes(3, -99);
    std::vector<std::thread> waiters;
    // Each thread writes only its own element, and codes is read after the joins, so it needs no
    // lock.
    for (int i = 0; i < 3; ++i) waiters.emplace_back([&, i] { codes[i] = e.wait(); });
    waitForWaiters(e, 3);
    e.post(1);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(codes, (std::vector<int>{1, 1, 1}));
}

TEST(EventTest, ResetMakesTheNextWaitBlock) {
    WatchedEvent e;
    e.post(4);
    e.reset();
    int code = -99;
    std::thread waiter([&] { code = e.wait(); });
    waitForWaiters(e, 1);   // blocks: the reset cleared the mark
    e.post(3);
    waiter.join();
    EXPECT_EQ(code, 3);

    // Reset of an unposted event wakes its waiters with 0.
    e.reset();
    std::thread waiter2([&] { code = e.wait(); });
    waitForWaiters(e, 1);
    e.reset();
    waiter2.join();
    EXPECT_EQ(code, 0);
}

TEST(EventTest, DestroyingAnUnpostedEventWakesWaitersWithMinusOne) {
    auto* e = new WatchedEvent;
    std::vector<int> codes(2, -99);
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) waiters.emplace_back([&, i] { codes[i] = e->wait(); });
    waitForWaiters(*e, 2);
    // Both threads must be in the list by now; one calling wait() later would touch freed memory.
    delete e;
    for (auto& t : waiters) t.join();
    EXPECT_EQ(codes, (std::vector<int>{-1, -1}));
}

TEST(ConditionTest, SignalAndTimeOut) {
    Mutex m;
    Condition c;
    bool ready = false;
    std::thread setter([&] {
        m.lock();
        ready = true;
        c.signal();
        m.unlock();
    });
    // If the setter ran first, ready is already true and the loop is skipped, so an early signal
    // does no harm.
    m.lock();
    while (!ready) c.wait(m);
    m.unlock();
    setter.join();

    m.lock();
    EXPECT_EQ(c.wait(m, 1), -1);   // nobody signals
    m.unlock();
}

}  // namespace
