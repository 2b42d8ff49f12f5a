#include <gtest/gtest.h>

#include "TimerTestSupport.h"
#include "thread/Event.h"
#include "thread/Timer.h"

namespace {

using TimerTest = ManualClockTest;

TEST_F(TimerTest, EnableRefusesWhatCannotBeArmed) {
    Timer t;
    Event e;
    EXPECT_EQ(t.status(), Timer::NOTSET);
    EXPECT_EQ(t.enable(100, nullptr), -1);
    EXPECT_EQ(t.enable(-1, &e), -1);
    EXPECT_EQ(t.status(), Timer::NOTSET);
    EXPECT_EQ(t.cancel(), 0);
}

// The clock does not move by itself, so the status after each advance is
// exactly what the armed time says.
TEST_F(TimerTest, ExpiresWhenItsTimeHasCome) {
    Timer t;
    Event e;
    EXPECT_GT(t.enable(100, &e), 0);
    EXPECT_EQ(t.status(), Timer::TIMER_ACTIVE);
    clock.advance(99);
    EXPECT_EQ(t.status(), Timer::TIMER_ACTIVE);
    clock.advance(1);
    EXPECT_EQ(t.status(), Timer::EXPIRED);
    EXPECT_EQ(e.wait(), 0);   // the timer posts with post_ready
}

TEST_F(TimerTest, RearmingReplacesTheEarlierTime) {
    Timer t;
    Event e;
    t.enable(50, &e);
    t.enable(200, &e);
    clock.advance(100);
    EXPECT_EQ(t.status(), Timer::TIMER_ACTIVE);
    clock.advance(100);
    EXPECT_EQ(t.status(), Timer::EXPIRED);
}

TEST_F(TimerTest, CancelledTimerNeverPosts) {
    Timer t;
    Event e;
    t.enable(100, &e);
    EXPECT_EQ(t.cancel(), 1);
    EXPECT_EQ(t.status(), Timer::CANCELED);
    EXPECT_EQ(t.cancel(), 0);
    clock.advance(1000);
    e.post(7);
    EXPECT_EQ(e.wait(), 7);   // no post of 0 came first
}

TEST_F(TimerTest, EachTimerFiresAtItsOwnTime) {
    Timer early, late;
    Event e1, e2;
    late.enable(300, &e2);
    early.enable(100, &e1);
    clock.advance(200);
    EXPECT_EQ(early.status(), Timer::EXPIRED);
    EXPECT_EQ(late.status(), Timer::TIMER_ACTIVE);
    clock.advance(100);
    EXPECT_EQ(late.status(), Timer::EXPIRED);
}

// A destroyed timer leaves the process-wide tree: advancing past its time
// must not post an event that is gone.
TEST_F(TimerTest, DestroyedTimerLeavesThePendingTree) {
    auto* e = new Event;
    {
        Timer t;
        t.enable(100, e);
    }
    delete e;
    clock.advance(1000);
    clock.awaitArmed(0);
}

}  // namespace
