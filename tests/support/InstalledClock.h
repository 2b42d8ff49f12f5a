#ifndef CORV_TESTS_SUPPORT_INSTALLEDCLOCK_H
#define CORV_TESTS_SUPPORT_INSTALLEDCLOCK_H

// A manual clock installed for as long as the object lives, the real clock
// again after it. Its time lies years away from the time of day (by default
// 2001), so that code which reads the time of day where it should read the
// installed clock gives the wrong answer every time, not only when two
// reads fall in different seconds.

#include <cstdint>

#include "thread/Clock.h"

namespace test_support {

class InstalledClock {
public:
    explicit InstalledClock(int64_t start_seconds = 1000000000) : clock_(start_seconds) { Clock::install(&clock_); }
    ~InstalledClock() { Clock::install(nullptr); }
    InstalledClock(const InstalledClock&) = delete;
    InstalledClock& operator=(const InstalledClock&) = delete;

    int64_t seconds() { return clock_.now().tv_sec; }
    void advanceSeconds(int64_t seconds) { clock_.advance(seconds * 1000); }

private:
    ManualClock clock_;
};

}  // namespace test_support

#endif
