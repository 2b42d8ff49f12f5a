// An administrator drains the cluster with `cvctl -g drain`: the startd
// shows drained and a job submitted meanwhile waits; `cvctl -g resume`
// resumes it and the job runs.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/ClusterFixture.h"

namespace {

class CvctlCluster : public e2e::ClusterFixture {
protected:
    void SetUp() override {
        SetUpCluster(1, "MACHINE_UPDATE_INTERVAL = 2\nMIN_CM_CYCLE_DELAY = 1\nMAX_CM_CYCLE_DELAY = 2\n");
        if (IsSkipped() || HasFatalFailure()) return;
        // The cluster is this machine alone: -g reaches every master of it.
        std::ifstream admin(etc + "/Corv_admin");
        std::ofstream(dir + "/Corv_admin") << admin.rdbuf();
        ASSERT_TRUE(user.made) << "useradd failed";
        home = dir + "/" + user.name;
        mkdir(home.c_str(), 0755);
        std::system(("chown " + user.name + ": " + home).c_str());
    }

    std::string startdState() {
        const std::vector<std::string> w = machineRow(user.name);
        return w.empty() ? "" : w[4];
    }

    int submit(const std::string& name) {
        const std::string path = home + "/" + name + ".cmd";
        std::ofstream(path) << "#!/bin/sh\n#@ job_name = " << name << "\n#@ initialdir = " << home
                            << "\n#@ output = " << name << ".out\n#@ error = " << name << ".err\n#@ queue\ntrue\n";
        std::system(("chown " + user.name + ": " + path).c_str());
        const e2e::Output out = command(user.name, "cvsubmit", name + ".cmd", home);
        const int job = submittedJob(out);
        EXPECT_GT(job, 0) << out.text;
        return job;
    }

    std::string cvqState(int job) {
        const std::string id = stepId(job);
        std::istringstream in(command(user.name, "cvq", "").text);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(id + " ", 0) != 0) continue;
            std::istringstream words(line);
            std::vector<std::string> w;
            for (std::string word; words >> word;) w.push_back(word);
            return w.size() > 4 ? w[4] : "";
        }
        return "";
    }

    int drainedReports() { return countIn(dir + "/StartdLog", "Drained."); }

    peer_test::TestUser user;
    std::string home;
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
