// The order of waiting jobs on the master's cluster (this machine and a
// startd emulating four more): one step at a time on this machine, and
// jobs that need it wait while a blocker runs there. When the blocker
// ends, the job the priorities and favours put first starts first.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "e2e/ClusterFixture.h"
#include "support/OtherUser.h"

namespace {

class QueueOrderTest : public e2e::ClusterFixture {
protected:
    void SetUp() override {
        other = other_test_user();
        SetUpCluster(4,
                     "MACHINE_UPDATE_INTERVAL = 2\nMIN_CM_CYCLE_DELAY = 1\nMAX_CM_CYCLE_DELAY = 2\n"
                     "DEBUGFLAGS = D_CM\n");
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(user.made) << "useradd failed";
        std::string admin = peer_test::readAll(dir + "/Corv_admin");
        const size_t open = admin.find("machine default {");
        ASSERT_NE(open, std::string::npos);
        admin.insert(open + std::string("machine default {").size(), "\n    MAX_STARTERS = 1");
        std::ofstream(dir + "/Corv_admin") << admin;
        for (const std::string& who : {user.name, other}) {
            const std::string home = dir + "/" + who;
            mkdir(home.c_str(), 0755);
            std::system(("chown " + who + ": " + home).c_str());
        }
    }

    // A job of `owner` for this machine; answers its number.
    int submit(const std::string& owner, const std::string& name, const std::string& script) {
        const std::string home = dir + "/" + owner;
        const std::string path = home + "/" + name + ".cmd";
        std::ofstream(path) << "#!/bin/sh\n#@ job_name = " << name << "\n#@ initialdir = " << home
                            << "\n#@ requirements = (Machine == \"" << official_hostname().data()
                            << "\")\n" << e2e::kJobLimit << "#@ output = " << name << ".out\n#@ error = " << name << ".err\n#@ queue\n"
                            << script;
        std::system(("chown " + owner + ": " + path).c_str());
        const e2e::Output out = command(owner, "cvsubmit", name + ".cmd", home);
        const int job = submittedJob(out);
        EXPECT_GT(job, 0) << name << ": " << out.text;
        return job;
    }
    std::string jobId(int job) const { return std::string(official_hostname().data()) + "." + std::to_string(job); }
    // Runs on this machine until the file `go` is in its owner's directory.
    int blocker(const std::string& name) {
        std::remove((dir + "/" + user.name + "/go").c_str());
        const int job = submit(user.name, name, "while [ ! -f go ]; do sleep 0.1; done\n");
        EXPECT_TRUE(waitUntil([&] { return handed(job); })) << logs();
        return job;
    }
    void release() { std::ofstream(dir + "/" + user.name + "/go") << "go\n"; }
    bool handed(int job) { return logHas(dir + "/ScheddLog", "step " + stepId(job) + " handed to the startd on "); }
    // The job of `jobs` whose step the schedd handed to a startd first.
    int startedFirst(const std::vector<int>& jobs) {
        const std::string text = log("ScheddLog");
        int first = -1;
        size_t at = std::string::npos;
        for (int job : jobs) {
            const size_t found = text.find("step " + stepId(job) + " handed to the startd on ");
            if (found < at) at = found, first = job;
        }
        return first;
    }
    bool allEnded(const std::vector<int>& jobs) {
        for (int job : jobs)
            if (history(job).rows != 1) return false;
        return true;
    }
    std::string userPriority(int job) {
        const std::string text = command(user.name, "cvq", "-l " + stepId(job)).text;
        const std::string mark = "User Priority: ";
        const size_t at = text.find(mark);
        return at == std::string::npos ? "" : text.substr(at + mark.size(), text.find('\n', at) - at - mark.size());
    }

    peer_test::TestUser user;
    std::string other;
};

TEST_F(QueueOrderTest, PriorityAndFavourDecideWhichWaitingJobStartsFirst) {
    startMaster();
    ASSERT_FALSE(HasFatalFailure());

    // The last of three jobs raised to 90 starts first; another user's
    // cvprio on it is refused and changes nothing.
    const int first_blocker = blocker("blocker1");
    std::vector<int> three;
    for (const char* name : {"one", "two", "three"}) three.push_back(submit(user.name, name, "true\n"));
    for (int job : three) ASSERT_TRUE(waitUntil([&] { return userPriority(job) == "50"; })) << job << logs();
    e2e::Output r = command(user.name, "cvprio", "-p 90 " + std::to_string(three.back()));
    EXPECT_EQ(r.status, 0) << r.text;
    EXPECT_EQ(r.text, "cvprio: Priority command has been sent to the central manager.\n");
    ASSERT_TRUE(waitUntil([&] { return userPriority(three.back()) == "90"; })) << logs();
    r = command(other, "cvprio", "-p 10 " + jobId(three.back()));
    EXPECT_EQ(r.status, 1) << r.text;
    EXPECT_NE(r.text.find("cvprio: You are not authorized to issue this command. Only the owner of the job or the "
                          "Corvane administrator may issue the cvprio command."),
              std::string::npos)
        << r.text;
    EXPECT_TRUE(waitUntil([&] {
        return logHas(dir + "/NegotiatorLog",
                      "User " + other + " cannot change priority of step " + stepId(three.back()));
    })) << log("NegotiatorLog");
    EXPECT_EQ(userPriority(three.back()), "90");
    release();
    ASSERT_TRUE(waitUntil([&] { return allEnded(three) && history(first_blocker).rows == 1; })) << logs();
    EXPECT_EQ(startedFirst(three), three.back()) << log("ScheddLog");

    // A second user's later job goes first once an administrator favours
    // that user.
    const int second_blocker = blocker("blocker2");
    const int mine = submit(user.name, "mine", "true\n");
    const int theirs = submit(other, "theirs", "true\n");
    for (int job : {mine, theirs}) ASSERT_TRUE(waitUntil([&] { return !userPriority(job).empty(); })) << logs();
    r = command("", "cvfavoruser", other);
    EXPECT_EQ(r.status, 0) << r.text;
    EXPECT_EQ(r.text, "cvfavoruser: Favoruser command has been sent to the central manager.\n");
    ASSERT_TRUE(waitUntil([&] { return logHas(dir + "/NegotiatorLog", "Ordered user " + other); }))
        << log("NegotiatorLog");
    release();
    ASSERT_TRUE(waitUntil([&] { return allEnded({mine, theirs, second_blocker}); })) << logs();
    EXPECT_EQ(startedFirst({mine, theirs}), theirs) << log("ScheddLog");
}

// The schedd keeps what the central manager set for its steps: after the
// central manager is killed and restarted by the master, the jobs it learns
// again from the schedd carry their priority and favour mark, and the
// favoured job goes ahead of the one of a higher priority.
TEST_F(QueueOrderTest, PrioritiesAndFavourSurviveARestartOfTheCentralManager) {
    startMaster();
    ASSERT_FALSE(HasFatalFailure());
    const int blocking = blocker("blocker");
    const int high = submit(user.name, "high", "true\n");
    const int favoured = submit(user.name, "favoured", "true\n");
    for (int job : {high, favoured}) ASSERT_TRUE(waitUntil([&] { return userPriority(job) == "50"; })) << logs();
    EXPECT_EQ(command(user.name, "cvprio", "-p 100 " + std::to_string(high)).status, 0);
    EXPECT_EQ(command("", "cvfavorjob", jobId(favoured)).status, 0);
    ASSERT_TRUE(waitUntil([&] {
        return logHas(dir + "/ScheddLog", "step " + stepId(high) + " has priority 100.") &&
               logHas(dir + "/ScheddLog", "step " + stepId(favoured) + " is favoured.");
    })) << log("ScheddLog");

    const pid_t old_cm = daemonPid("Corv_negotiator");
    ASSERT_EQ(kill(old_cm, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] {
        const pid_t now = daemonPid("Corv_negotiator");
        return now > 0 && now != old_cm;
    })) << log("MasterLog");
    ASSERT_TRUE(waitUntil([&] { return userPriority(high) == "100" && userPriority(favoured) == "50"; }))
        << command(user.name, "cvq", "-l").text << logs();
    release();
    ASSERT_TRUE(waitUntil([&] { return allEnded({blocking, high, favoured}); })) << logs();
    EXPECT_EQ(startedFirst({high, favoured}), favoured) << log("ScheddLog");
}

}  // namespace
