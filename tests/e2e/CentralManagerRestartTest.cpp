#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/ClusterFixture.h"

namespace {

// The master's one-machine cluster with the machine update interval at 300
// seconds: a central manager killed under the master and restarted by it
// learns the schedd's jobs and the machine from their daemons at once, on
// the master's notice, not at their next update.
class CentralManagerRestartTest : public e2e::ClusterFixture {
protected:
    // Far below the update interval, with room for the sanitizer builds.
    static constexpr int kResyncBoundSeconds = 60;

    void SetUp() override {
        // The end-to-end run of the hold-and-defer scheduler: a plain job,
        // without a wall-clock limit, runs to its end.
        SetUpCluster(1, "MACHINE_UPDATE_INTERVAL = 300\nMIN_CM_CYCLE_DELAY = 1\nMAX_CM_CYCLE_DELAY = 2\n"
                        "SCHEDULER_TYPE = HOLD_AND_DEFER\n");
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(user.made) << "useradd failed";
        home = dir + "/" + user.name;
        mkdir(home.c_str(), 0755);
        std::system(("chown " + user.name + ": " + home).c_str());
    }

    int submit(const std::string& name, const std::string& keywords, const std::string& script) {
        const std::string path = home + "/" + name + ".cmd";
        std::ofstream(path) << "#!/bin/sh\n#@ job_name = " << name << "\n#@ initialdir = " << home << "\n"
                            << keywords << "#@ output = " << name << ".out\n#@ error = " << name << ".err\n#@ queue\n"
                            << script;
        std::system(("chown " + user.name + ": " + path).c_str());
        const e2e::Output out = command(user.name, "cvsubmit", name + ".cmd", home);
        const int job = submittedJob(out);
        EXPECT_GT(job, 0) << name << ": " << out.text;
        return job;
    }

    // The state column of the step's line in cvq's standard listing, or "".
    std::string cvqState(const std::string& listing, int job) {
        std::istringstream in(listing);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(stepId(job) + " ", 0) != 0) continue;
            std::istringstream words(line);
            std::vector<std::string> w;
            for (std::string word; words >> word;) w.push_back(word);
            return w.size() > 4 ? w[4] : "";  // id, owner, submitted (date, time), ST
        }
        return "";
    }
    bool cvqShows(const std::vector<std::pair<int, std::string>>& states, int seconds, std::string& listing) {
        return waitUntil(
            [&] {
                listing = command(user.name, "cvq", "").text;
                for (const auto& [job, state] : states)
                    if (cvqState(listing, job) != state) return false;
                return true;
            },
            seconds);
    }

    peer_test::TestUser user;
    std::string home;
};

TEST_F(CentralManagerRestartTest, CvqShowsTheWholeQueueSoonAfterTheCentralManagerRestarts) {
    startMaster();
    ASSERT_FALSE(HasFatalFailure());
    // One job runs on this machine until it is told to end; one waits for a
    // machine that nothing is.
    const int running =
        submit("running", "#@ requirements = (Machine == \"" + std::string(official_hostname().data()) + "\")\n",
               "while [ ! -f go ]; do sleep 0.1; done\n");
    const int waiting = submit("waiting", "#@ requirements = (Memory > 1000000000)\n", "true\n");
    std::string listing;
    ASSERT_TRUE(cvqShows({{running, "R"}, {waiting, "I"}}, kWaitSeconds, listing)) << listing << logs();

    const pid_t old_cm = daemonPid("Corv_negotiator");
    ASSERT_EQ(kill(old_cm, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] {
        const pid_t now = daemonPid("Corv_negotiator");
        return now > 0 && now != old_cm;
    })) << log("MasterLog");
    const auto restarted = std::chrono::steady_clock::now();
    EXPECT_TRUE(cvqShows({{running, "R"}, {waiting, "I"}}, kResyncBoundSeconds, listing)) << listing << logs();
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - restarted).count();
    RecordProperty("resync_seconds", static_cast<int>(seconds));
    EXPECT_TRUE(logHas(dir + "/ScheddLog", "The master says the central manager is ")) << log("ScheddLog");
    EXPECT_TRUE(logHas(dir + "/StartdLog", "The master says the central manager is ")) << log("StartdLog");

    // The restarted central manager follows the job to its end.
    std::ofstream(home + "/go") << "go\n";
    ASSERT_TRUE(waitUntil([&] { return history(running).rows == 1; })) << logs();
    EXPECT_EQ(history(running).how, "completed");
    const e2e::Output cancel = command(user.name, "cvcancel", std::to_string(waiting));
    EXPECT_EQ(cancel.status, 0) << cancel.text;
    ASSERT_TRUE(waitUntil([&] { return history(waiting).rows == 1; })) << logs();
}

}  // namespace
