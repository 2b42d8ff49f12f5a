#ifndef CV_TESTS_THREAD_TIMERTESTSUPPORT_H
#define CV_TESTS_THREAD_TIMERTESTSUPPORT_H

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "thread/Clock.h"

// Installs a manual clock for the test and the real one afterwards.
class ManualClockTest : public ::testing::Test {
protected:
    void SetUp() override { Clock::install(&clock); }
    void TearDown() override { Clock::install(nullptr); }

    int64_t nowSeconds() { return clock.now().tv_sec; }

    ManualClock clock;
};

// A count another thread raises and the test waits on.
class Counter {
public:
    void raise() {
        std::lock_guard<std::mutex> g(mtx_);
        ++n_;
        cv_.notify_all();
    }
    void awaitAtLeast(int n) {
        std::unique_lock<std::mutex> g(mtx_);
        cv_.wait(g, [&] { return n_ >= n; });
    }
    int value() {
        std::lock_guard<std::mutex> g(mtx_);
        return n_;
    }

private:
    std::mutex mtx_;
    std::condition_variable cv_;
    int n_ = 0;
};

#endif
