#include "thread/ServiceGroup.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "ConfigLockProbe.h"
#include "thread/Event.h"

namespace {

// Bodies that block until their owner's stop hook wakes them; join waits
// for every one, and a stopped group starts nothing.
TEST(ServiceGroupTest, StopRunsTheHooksThatWakeTheBodiesAndJoinWaitsForThemAll) {
    auto group = std::make_unique<ServiceGroup>("test services");
    Event wake;
    probe::Flag started[3];
    std::atomic<int> finished{0};
    for (probe::Flag& f : started) {
        ASSERT_GE(group->start(
                      [&] {
                          f.set();
                          wake.wait();
                          ++finished;
                      },
                      "blocked body"),
                  0);
    }
    for (probe::Flag& f : started) ASSERT_TRUE(f.waitSet());
    EXPECT_EQ(group->live(), 3);
    int hook_runs = 0, removed_runs = 0;
    EXPECT_GT(group->addStopHook([&] {
        ++hook_runs;
        wake.post(1);
    }), 0);
    const int removed = group->addStopHook([&] { ++removed_runs; });
    group->removeStopHook(removed);

    group->stop();
    group->join();
    EXPECT_EQ(finished, 3);
    EXPECT_EQ(group->live(), 0);
    EXPECT_EQ(hook_runs, 1);
    EXPECT_EQ(removed_runs, 0);

    bool ran = false;
    EXPECT_EQ(group->start([&] { ran = true; }, "too late"), -ESHUTDOWN);
    EXPECT_EQ(group->addStopHook([] {}), 0);
    group->stop();   // a second stop runs nothing again
    EXPECT_EQ(hook_runs, 1);
    group.reset();
    EXPECT_FALSE(ran);
}

// What a body captured is gone by the time join returns.
TEST(ServiceGroupTest, ABodysCapturesAreReleasedBeforeJoinReturns) {
    auto held = std::make_shared<int>(7);
    {
        ServiceGroup group("test services");
        ASSERT_GE(group.start([held] { EXPECT_EQ(*held, 7); }, "capturing body"), 0);
        group.join();
        EXPECT_EQ(held.use_count(), 1);
    }
}

// A join is a blocking wait: a configuration writer is not kept out by the
// thread that waits for the group.
TEST(ServiceGroupTest, JoiningGivesTheConfigurationHoldUp) {
    ServiceGroup group("test services");
    Event release;
    ASSERT_GE(group.start([&] { release.wait(); }, "blocked body"), 0);
    // The body's thread gives its own shared hold back just after it left
    // the group, which is all join waits for: the probe counts the readers
    // once that thread is gone.
    auto joinAndAwaitTheBodysHold = [&] {
        group.join();
        const auto limit = std::chrono::steady_clock::now() + probe::kHangLimit;
        while (probe::configLock().readerCount() > probe::configLock().readHolds() &&
               std::chrono::steady_clock::now() < limit)
            std::this_thread::yield();
    };
    probe::expectWriterPassesBlockedWait("ServiceGroup::join", joinAndAwaitTheBodysHold, [&] { release.post(1); });
}

}  // namespace
