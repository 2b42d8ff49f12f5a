// The run-scheduler request through the central manager's own listener,
// from child processes running as an administrator (root) or not (nobody).
// No negotiator thread runs: whether a cycle was requested is read from the
// negotiation event, which a post leaves posted with its first code.
#include <gtest/gtest.h>

#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "job/CmdParms.h"
#include "JobControlFixture.h"
#include "support/Eventually.h"

namespace {

class RunSchedulerFixture : public job_control::JobControlFixture {
protected:
    virtual int interval() = 0;
    std::string extraConfig() override {
        return "ADMINISTRATOR_LIST = root\nMAX_CM_CYCLE_DELAY = " + std::to_string(interval()) + "\n";
    }
    void SetUp() override {
        JobControlFixture::SetUp();
        printer.setFlags(printer.flags() | D_SCHED);   // the posting's trace
    }
    int runScheduler(const char* user) {
        CmdParms parms(CMD_FROM_USER);
        return ask(user, RunSchedulerCmd, parms);
    }
    // The code the event was posted with: 1 from a request, 7 when nothing
    // had posted it. The event is clear again afterwards.
    int postedCode() {
        daemon->cm_event.post(7);
        const int code = daemon->cm_event.wait();
        daemon->cm_event.reset();
        return code;
    }
};

class RunSchedulerRequestTest : public RunSchedulerFixture {
protected:
    int interval() override { return 0; }
};

class RunSchedulerOnTimerTest : public RunSchedulerFixture {
protected:
    int interval() override { return 60; }
};

// An administrator's requests before the cycle starts make one cycle; a
// user who is no administrator is refused and requests none.
TEST_F(RunSchedulerRequestTest, OneCycleForRequestsBeforeItStarts) {
    ASSERT_EQ(CvConfig::this_cluster->get_max_cm_cycle_delay(), 0);
    EXPECT_EQ(runScheduler("nobody"), -7);
    served("nobody has no permissions to issue RunScheduler command");
    EXPECT_EQ(postedCode(), 7);

    EXPECT_EQ(runScheduler("root"), 0);
    EXPECT_EQ(runScheduler("root"), 0);
    // Each request posts its cycle after its answer went out: the two
    // posts leave the event posted once, with the request's code (a second
    // post of a posted event changes nothing).
    EXPECT_TRUE(eventually([&] { return sink.count("Posting event to do negotiation.") == 2; })) << sink.text();
    EXPECT_EQ(daemon->cm_event.wait(), 1);
    daemon->cm_event.reset();
}

TEST_F(RunSchedulerOnTimerTest, RefusedWhileCyclesRunOnATimer) {
    EXPECT_EQ(runScheduler("root"), -4);
    served("Negotiator interval must be zero to issue RunScheduler command");
    EXPECT_EQ(postedCode(), 7);
    EXPECT_EQ(sink.count("Posting event to do negotiation."), 0);
}

}  // namespace
