#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "ConfigLockProbe.h"
#include "TimerTestSupport.h"
#include "thread/IntervalTimer.h"
#include "thread/Timer.h"

namespace {

// Records the clock's time at every run; a run may choose the next wait.
class RecordingTimer : public IntervalTimer {
public:
    ~RecordingTimer() override { stop(); }

    void IntervalAction() override {
        {
            std::lock_guard<std::mutex> g(mtx);
            runs.push_back(Clock::current()->now().tv_sec * 1000 + Clock::current()->now().tv_usec / 1000);
            if (next_wait > 0) set_next_interval(next_wait);
        }
        count.raise();
    }

    std::vector<int64_t> runTimes() {
        std::lock_guard<std::mutex> g(mtx);
        return runs;
    }

    Counter count;
    std::atomic<int> next_wait{0};

private:
    std::mutex mtx;
    std::vector<int64_t> runs;
};

class IntervalTimerTest : public ManualClockTest {
protected:
    int64_t nowMs() { return clock.now().tv_sec * 1000 + clock.now().tv_usec / 1000; }

    // Lets one period pass and waits for its run and the re-arming after it.
    void runOnePeriod(RecordingTimer& t, int64_t ms, int runsSoFar) {
        clock.awaitArmed(1);
        clock.advance(ms);
        t.count.awaitAtLeast(runsSoFar + 1);
    }
};

TEST_F(IntervalTimerTest, RunsOncePerPeriod) {
    RecordingTimer t;
    const int64_t start = nowMs();
    t.update_interval(100);
    EXPECT_EQ(t.interval(), 100);
    for (int i = 0; i < 3; ++i) runOnePeriod(t, 100, i);
    EXPECT_EQ(t.runTimes(), (std::vector<int64_t>{start + 100, start + 200, start + 300}));
}

TEST_F(IntervalTimerTest, NewPeriodCountsFromItsUpdate) {
    RecordingTimer t;
    const int64_t start = nowMs();
    t.update_interval(100);
    clock.advance(50);
    t.update_interval(250);
    clock.advance(100);   // the old period's time: nothing is armed for it now
    runOnePeriod(t, 150, 0);
    EXPECT_EQ(t.runTimes(), (std::vector<int64_t>{start + 300}));
}

TEST_F(IntervalTimerTest, PeriodZeroStopsAndKeepsInactive) {
    RecordingTimer t;
    t.update_interval(0);   // never started
    t.update_interval(100);
    runOnePeriod(t, 100, 0);
    clock.awaitArmed(1);
    t.update_interval(0);
    EXPECT_EQ(t.interval(), 0);
    clock.advance(100000);
    t.wait_till_inactive();
    EXPECT_EQ(t.count.value(), 1);
    t.update_interval(100);   // starts again
    runOnePeriod(t, 100, 1);
}

TEST_F(IntervalTimerTest, WakeupRunsTheActionNow) {
    RecordingTimer t;
    const int64_t start = nowMs();
    t.wakeup();   // an inactive timer runs once and stays inactive
    t.count.awaitAtLeast(1);
    t.update_interval(1000);
    clock.advance(400);
    t.wakeup();
    t.count.awaitAtLeast(2);
    EXPECT_EQ(t.runTimes(), (std::vector<int64_t>{start, start + 400}));
}

TEST_F(IntervalTimerTest, ActionChoosesTheNextWait) {
    RecordingTimer t;
    const int64_t start = nowMs();
    t.next_wait = 30;
    t.update_interval(100);
    runOnePeriod(t, 100, 0);
    runOnePeriod(t, 30, 1);
    t.next_wait = 0;   // back to the period
    runOnePeriod(t, 30, 2);
    runOnePeriod(t, 100, 3);
    EXPECT_EQ(t.runTimes(), (std::vector<int64_t>{start + 100, start + 130, start + 160, start + 260}));
}

// The action blocks until released; the object is destroyed meanwhile and
// the destructor must not return before the action has.
class BlockingTimer : public IntervalTimer {
public:
    explicit BlockingTimer(std::atomic<bool>& finished) : finished_(finished) {}
    ~BlockingTimer() override { stop(); }
    void IntervalAction() override {
        entered.set();
        release.waitSet();
        runs++;   // touches the timer: a destructor that did not wait has freed it
        finished_ = true;
    }

    probe::Flag entered;
    probe::Flag release;

private:
    std::atomic<bool>& finished_;
    int runs = 0;
};

TEST_F(IntervalTimerTest, DestructorWaitsForARunningAction) {
    std::atomic<bool> finished{false};
    auto* t = new BlockingTimer(finished);
    t->update_interval(100);
    t->wakeup();
    ASSERT_TRUE(t->entered.waitSet());
    probe::Flag destroying;
    bool finishedWhenDestroyed = false;
    std::thread destroyer([&] {
        destroying.set();
        delete t;
        finishedWhenDestroyed = finished;
    });
    ASSERT_TRUE(destroying.waitSet());
    t->release.set();
    destroyer.join();
    EXPECT_TRUE(finishedWhenDestroyed);
}

// The timer's thread blocks in the wait for its period holding the
// configuration lock shared; a writer must get in all the same.
TEST(IntervalTimerConfigLockTest, TimerWaitDoesNotKeepAWriterOut) {
    probe::ScopedConfigLock installed;
    RecordingTimer t;
    t.wakeup();
    t.count.awaitAtLeast(1);
    t.wait_till_inactive();
    // t's thread now waits for its next turn.
    {
        probe::Writer writer(probe::configLock());
        EXPECT_TRUE(writer.waitUntilIn()) << "a writer waits for an idle interval timer";
        t.wakeup();
    }
    t.count.awaitAtLeast(2);
}

TEST(IntervalTimerConfigLockTest, WaitTillInactiveDoesNotKeepAWriterOut) {
    std::atomic<bool> finished{false};
    BlockingTimer t(finished);   // its thread starts before the lock is installed: it holds none
    t.wakeup();
    ASSERT_TRUE(t.entered.waitSet());
    probe::expectWriterPassesBlockedWait(
        "wait until an interval timer is inactive", [&] { t.wait_till_inactive(); }, [&] { t.release.set(); });
    EXPECT_TRUE(finished);
}

}  // namespace
