// An administrator drains the cluster with `cvctl -g drain`: the startd
// shows drained and a job submitted meanwhile waits; `cvctl -g resume`
// resumes it and the job runs.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/DrainClusterFixture.h"

namespace {

class CvctlCluster : public e2e::DrainClusterFixture {
protected:
    void SetUp() override {
        DrainClusterFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The cluster is this machine alone: -g reaches every master of it.
        std::ifstream admin(etc + "/Corv_admin");
        std::ofstream(dir + "/Corv_admin") << admin.rdbuf();
    }
};

TEST_F(CvctlCluster, DrainEveryStartdThenResumeAndTheWaitingJobRuns) {
    startMaster();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitUntil([&] { return startdState() == "Idle"; })) << startdState() << logs();
    const std::string sent = "command to host " + std::string(official_hostname().data()) + "\n";

    // An ordinary user is refused before anything is sent.
    e2e::Output out = command(user.name, "cvctl", "-g drain");
    EXPECT_EQ(out.status, 1);
    EXPECT_NE(out.text.find("2512-025"), std::string::npos) << out.text;

    out = command("", "cvctl", "-g drain");
    ASSERT_EQ(out.status, 0) << out.text;
    EXPECT_EQ(out.text, "cvctl: Sent drain " + sent);
    ASSERT_TRUE(waitUntil([&] { return startdState() == "Drned"; })) << startdState() << logs();
    const int job = submit("waits");
    ASSERT_TRUE(waitUntil([&] { return cvqState(job) == "I"; })) << command(user.name, "cvq", "").text;
    // Two more reports of the drained machine and the cycles after them:
    // the job still waits.
    const int reports = drainedReports();
    ASSERT_TRUE(waitUntil([&] { return drainedReports() >= reports + 2; })) << logs();
    EXPECT_EQ(cvqState(job), "I") << command(user.name, "cvq", "").text;

    out = command("", "cvctl", "-g resume");
    ASSERT_EQ(out.status, 0) << out.text;
    EXPECT_EQ(out.text, "cvctl: Sent resume " + sent);
    ASSERT_TRUE(waitUntil([&] { return history(job).rows > 0; })) << command(user.name, "cvq", "").text << logs();
    EXPECT_EQ(history(job).how, "completed");
    EXPECT_TRUE(waitUntil([&] { return startdState() == "Idle" || startdState() == "Busy"; })) << startdState();
}

}  // namespace
