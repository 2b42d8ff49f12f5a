// The master's pieces that need no process of their own: the restart limit's
// derived values, the daemons' argument vectors and environment, and who may
// send the central manager's start-up notice.
#include <gtest/gtest.h>

#include <cstdlib>

#include "CMnotifyCommand.h"
#include "DaemonProcess.h"
#include "Master.h"

namespace {

TEST(MasterParameters, RestartLimitAndTimerPeriod) {
    struct Case {
        int configured, limit, period_ms;
    };
    const Case cases[] = {{200, 120, 30000}, {500, 120, 30000}, {60, 60, 60000}, {3, 3, 1200000}, {0, 0, 32767}};
    for (const Case& c : cases) {
        const int limit = Master::cappedRestartsPerHour(c.configured);
        EXPECT_EQ(limit, c.limit) << c.configured;
        EXPECT_EQ(Master::restartIntervalFor(limit), c.period_ms) << c.configured;
    }
}

TEST(CMnotifyVerdict, OnlyTheLocalOrAConfiguredCentralManager) {
    Vector<string> list;
    list.insert(string("cm1.example.com"));
    list.insert(string("cm2"));
    struct Case {
        const char* sender;
        CMnotifyVerdict verdict;
    };
    const Case cases[] = {
        {"here.example.com", CMNOTIFY_LOCAL},
        {"HERE", CMNOTIFY_LOCAL},
        {"cm1", CMNOTIFY_CONFIGURED},
        {"cm2.example.com", CMNOTIFY_CONFIGURED},
        {"other.example.com", CMNOTIFY_REFUSED},
        {"cm", CMNOTIFY_REFUSED},
        {"", CMNOTIFY_REFUSED},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cmnotify_verdict(c.sender, "here.example.com", list), c.verdict) << c.sender;
}

TEST(DaemonEnvironment, OnlyTheConfigurationPathIsPassedOn) {
    setenv("CORV_CONFIG", "/etc/x/Corv_config", 1);
    setenv("SOMETHING_ELSE", "y", 1);
    const auto env = DaemonProcess::childEnvironment();
    ASSERT_EQ(env.size(), 1u);
    EXPECT_EQ(env[0], "CORV_CONFIG=/etc/x/Corv_config");
    unsetenv("CORV_CONFIG");
    EXPECT_TRUE(DaemonProcess::childEnvironment().empty());
}

}  // namespace
