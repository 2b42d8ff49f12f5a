#include <gtest/gtest.h>

#include "daemon/cm.h"
#include "config/CvConfig.h"
#include "support/LogCapture.h"
#include "thread/Clock.h"

namespace {

class IntervalTimersTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        printer.setFlags(printer.flags() | D_FUNC_ENTRY);
        CvConfig::clear_configuration();
        Clock::install(&clock);
        daemon = new cm;
    }
    void TearDown() override {
        delete daemon;
        Clock::install(nullptr);
        LogCaptureTest::TearDown();
    }
    // One period passes; returns once the action ran and the timer re-armed.
    void passPeriod(int milliseconds) {
        clock.awaitArmed(1);
        clock.advance(milliseconds);
        clock.awaitArmed(1);
    }

    // The timer thread may still read an uninstalled clock for a moment, so
    // the clock outlives every test.
    static ManualClock& sharedClock() {
        static ManualClock* c = new ManualClock;
        return *c;
    }
    ManualClock& clock = sharedClock();
    cm* daemon = nullptr;
};

TEST_F(IntervalTimersTest, TimersActOncePerPeriodAndStopAtZero) {
    struct Case {
        IntervalTimer* timer;
        const char* action;
    } cases[] = {
        {&daemon->monitor_thread, "MonitorMachines::IntervalAction"},
        {&daemon->rebalance_thread, "Rebalance::IntervalAction"},
        {&daemon->display_thread_count, "ShowThreadCount::IntervalAction"},
        {&daemon->clean_qz_blocks_thread, "CleanQzBlocks::IntervalAction"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        sink.clear();
        const std::string entered = std::string(c.action) + ": Entered";
        const std::string exiting = std::string(c.action) + ": Exiting";
        c.timer->update_interval(90000);
        passPeriod(90000);
        passPeriod(90000);
        EXPECT_EQ(sink.count(entered.c_str()), 2);
        EXPECT_EQ(sink.count(exiting.c_str()), 2);

        c.timer->update_interval(0);
        clock.advance(10 * 90000);
        c.timer->wait_till_inactive();
        EXPECT_EQ(sink.count(entered.c_str()), 2);
    }
}

TEST_F(IntervalTimersTest, RebalanceReportsItsIntervalInSeconds) {
    printer.setFlags(printer.flags() | D_CM);
    daemon->rebalance_thread.update_interval(120000);
    passPeriod(120000);
    EXPECT_TRUE(sink.contains("Entering Rebalancing waiting jobs interval - 120 secs "));
}

TEST_F(IntervalTimersTest, ThreadCountLinesOnlyUnderTheirCategory) {
    daemon->display_thread_count.update_interval(300000);
    passPeriod(300000);
    EXPECT_EQ(sink.count("Total Connections"), 0);

    printer.setFlags(printer.flags() | D_THREAD_COUNT);
    passPeriod(300000);
    const char* lines[] = {"Total Connections = 0.",       "Failed Connections = 0.",
                           "Total Out Transactions = 0.",  "Failed Out Transactions = 0.",
                           "Total In Transactions = 0.",   "Failed In Transactions = 0."};
    std::vector<std::string> got;
    for (const std::string& line : sink.lines())
        for (const char* l : lines)
            if (line.find(l) != std::string::npos) got.push_back(l);
    EXPECT_EQ(got, std::vector<std::string>(std::begin(lines), std::end(lines)));
}

}  // namespace
