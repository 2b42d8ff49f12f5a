// The administrator's controls on the master's cluster (this machine and a
// startd emulating four more) whose cycles run only on request: a job
// waits until an administrator's cvrunscheduler, and an ordinary user's
// cvrunscheduler and cvpreempt are refused and change nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "e2e/ClusterFixture.h"

namespace {

class RunSchedulerClusterTest : public e2e::ClusterFixture {
protected:
    void SetUp() override {
        SetUpCluster(4, "MACHINE_UPDATE_INTERVAL = 2\nMIN_CM_CYCLE_DELAY = 1\nMAX_CM_CYCLE_DELAY = 0\n"
                        "DEBUGFLAGS = D_CM\n");
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(user.made) << "useradd failed";
        home = dir + "/" + user.name;
        mkdir(home.c_str(), 0755);
        std::system(("chown " + user.name + ": " + home).c_str());
    }
    int submit(const std::string& name) {
        const std::string path = home + "/" + name + ".cmd";
        std::ofstream(path) << "#!/bin/sh\n#@ job_name = " << name << "\n#@ initialdir = " << home
                            << "\n#@ requirements = (Machine == \"" << official_hostname().data()
                            << "\")\n" << e2e::kJobLimit << "#@ output = " << name << ".out\n#@ queue\necho ran\n";
        std::system(("chown " + user.name + ": " + path).c_str());
        const e2e::Output out = command(user.name, "cvsubmit", name + ".cmd", home);
        const int job = submittedJob(out);
        EXPECT_GT(job, 0) << out.text;
        return job;
    }
    bool handed(int job) { return logHas(dir + "/ScheddLog", "step " + stepId(job) + " handed to the startd on "); }

    peer_test::TestUser user;
    std::string home;
};

TEST_F(RunSchedulerClusterTest, AJobWaitsForTheAdministratorsRequest) {
    startMaster();
    ASSERT_FALSE(HasFatalFailure());
    // The central manager knows this machine's startd before the one cycle.
    ASSERT_TRUE(waitUntil([&] {
        const std::vector<std::string> row = machineRow(user.name);
        return row.size() > 4 && row[4] == "Idle";
    })) << logs();
    const int job = submit("waiting");
    ASSERT_TRUE(waitUntil([&] { return logHas(dir + "/NegotiatorLog", "Got JobNew"); })) << logs();

    // An ordinary user may neither run the scheduler nor preempt.
    e2e::Output r = command(user.name, "cvrunscheduler", "");
    EXPECT_EQ(r.status, 1) << r.text;
    EXPECT_NE(r.text.find("cvrunscheduler: 2512-025 Only the Corvane administrator is permitted to issue this "
                          "command."),
              std::string::npos)
        << r.text;
    EXPECT_NE(r.text.find("cvrunscheduler: request has not been sent to Corvane."), std::string::npos) << r.text;
    r = command(user.name, "cvpreempt", "-m su " + stepId(job));
    EXPECT_EQ(r.status, 255) << r.text;
    EXPECT_NE(r.text.find("cvpreempt: 2512-025"), std::string::npos) << r.text;
    EXPECT_TRUE(waitUntil([&] {
        return logHas(dir + "/NegotiatorLog", "Corvane administrator must issue PREEMPT command");
    })) << log("NegotiatorLog");
    // No cycle ran for the job: no request of an administrator came yet.
    EXPECT_FALSE(handed(job)) << log("ScheddLog");

    r = command("", "cvrunscheduler", "");
    EXPECT_EQ(r.status, 0) << r.text;
    EXPECT_EQ(r.text, "cvrunscheduler: request has been sent to Corvane.\n");
    EXPECT_TRUE(waitUntil([&] { return handed(job); })) << logs();
    EXPECT_TRUE(waitUntil([&] { return history(job).rows == 1; })) << logs();
}

}  // namespace
