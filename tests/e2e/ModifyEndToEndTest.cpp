// cvmodify on the master's one-machine cluster: the user's changes of his
// waiting step reach the central manager's scheduling and the schedd's
// queue, another user's are refused, and an administrator's extension of a
// running step's wall clock limit keeps it from being ended at the old one.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/ClusterFixture.h"
#include "support/OtherUser.h"

namespace {

class ModifyEndToEndTest : public e2e::ClusterFixture {
protected:
    void SetUp() override {
        SetUpCluster(1, "MACHINE_UPDATE_INTERVAL = 2\nMIN_CM_CYCLE_DELAY = 1\nMAX_CM_CYCLE_DELAY = 2\n");
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(user.made) << "useradd failed";
        // This machine has two CPUs to give and runs a second class, which
        // steps may move to.
        std::string admin = peer_test::readAll(dir + "/Corv_admin");
        const size_t local = admin.find("machine @local {");
        ASSERT_NE(local, std::string::npos);
        admin.insert(local + std::string("machine @local {").size(),
                     "\n    RESOURCES = ConsumableCpus(2)\n    CLASS = No_Class short");
        admin += "\nclass short {\n}\n";
        std::ofstream(dir + "/Corv_admin") << admin;
        home = dir + "/" + user.name;
        mkdir(home.c_str(), 0755);
        std::system(("chown " + user.name + ": " + home).c_str());
    }

    int submit(const std::string& name, const std::string& keywords, const std::string& script) {
        const std::string path = home + "/" + name + ".cmd";
        std::ofstream(path) << "#!/bin/sh\n#@ job_name = " << name << "\n#@ initialdir = " << home << "\n"
                            << e2e::limited(keywords) << "#@ output = " << name << ".out\n#@ error = " << name << ".err\n#@ queue\n"
                            << script;
        std::system(("chown " + user.name + ": " + path).c_str());
        const e2e::Output out = command(user.name, "cvsubmit", name + ".cmd", home);
        const int job = submittedJob(out);
        EXPECT_GT(job, 0) << name << ": " << out.text;
        return job;
    }

    // The words of the step's line in cvq's standard listing: id, owner,
    // submitted (date, time), ST, PRI, Class, ...; empty when it is not there.
    std::vector<std::string> cvqLine(int job) {
        std::istringstream in(command(user.name, "cvq", "").text);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(stepId(job) + " ", 0) != 0) continue;
            std::istringstream words(line);
            std::vector<std::string> w;
            for (std::string word; words >> word;) w.push_back(word);
            return w;
        }
        return {};
    }
    bool cvqShows(int job, const std::string& state, const std::string& cls = "") {
        return waitUntil([&] {
            const std::vector<std::string> w = cvqLine(job);
            return w.size() > 6 && w[4] == state && (cls.empty() || w[6] == cls);
        });
    }
    int keptChanges(int job) {
        const std::string sql = "SELECT COUNT(*) FROM changes WHERE job = " + std::to_string(job);
        return countOf(sql.c_str());
    }

    peer_test::TestUser user;
    std::string home;
};

// The step asks for more CPUs than the machine has: it waits. Moved to the
// other class and given two CPUs by its owner, it runs; another user's
// change of it is refused and changes nothing.
TEST_F(ModifyEndToEndTest, TheOwnersChangesReachTheQueueAndAnotherUsersAreRefused) {
    startMaster();
    ASSERT_FALSE(HasFatalFailure());
    const int job = submit("wide", "#@ resources = ConsumableCpus(3)\n", "true\n");
    ASSERT_TRUE(cvqShows(job, "I")) << command(user.name, "cvq", "").text << logs();
    const std::string step = std::to_string(job) + ".0";

    const e2e::Output other = command(other_test_user(), "cvmodify", "-k class=short " + step);
    EXPECT_EQ(other.status, 1) << other.text;
    EXPECT_NE(other.text.find("Only the owner of step " + stepId(job)), std::string::npos) << other.text;
    EXPECT_NE(other.text.find("cvmodify: request has not been sent to Corvane."), std::string::npos) << other.text;
    const std::vector<std::string> before = cvqLine(job);
    ASSERT_GT(before.size(), 6u);
    EXPECT_NE(before[6], "short");

    const e2e::Output cls = command(user.name, "cvmodify", "-k class=short " + step);
    EXPECT_EQ(cls.status, 0) << cls.text;
    EXPECT_NE(cls.text.find("cvmodify: request has been sent to Corvane."), std::string::npos) << cls.text;
    EXPECT_TRUE(cvqShows(job, "I", "short")) << command(user.name, "cvq", "").text;
    // The other user's request reached nothing: the schedd keeps the
    // owner's change alone.
    EXPECT_TRUE(waitUntil([&] { return keptChanges(job) == 1; })) << log("ScheddLog");

    const e2e::Output cpus = command(user.name, "cvmodify", "-c 2 " + step);
    EXPECT_EQ(cpus.status, 0) << cpus.text;
    ASSERT_TRUE(waitUntil([&] { return history(job).rows == 1; })) << command(user.name, "cvq", "").text << logs();
    EXPECT_EQ(history(job).how, "completed");
}

// A running step's hard limit of 40 seconds is raised by ten minutes by an
// administrator: its sleep of 50 seconds completes instead of being ended.
// (The extension must come before the old limit: on a loaded machine the
// listing and the two requests before it take several seconds each.)
TEST_F(ModifyEndToEndTest, AnAdministratorsExtensionKeepsARunningStepPastItsOldLimit) {
    startMaster();
    ASSERT_FALSE(HasFatalFailure());
    const int job = submit("long", "#@ wall_clock_limit = 0:00:40\n", "sleep 50\n");
    ASSERT_TRUE(cvqShows(job, "R")) << command(user.name, "cvq", "").text << logs();
    const e2e::Output by_owner = command(user.name, "cvmodify", "-W 10 " + std::to_string(job) + ".0");
    EXPECT_EQ(by_owner.status, 1) << by_owner.text;
    EXPECT_NE(by_owner.text.find("Only a Corvane administrator may modify"), std::string::npos) << by_owner.text;
    const e2e::Output extended = command("", "cvmodify", "-W 10 " + std::to_string(job) + ".0");
    ASSERT_EQ(extended.status, 0) << extended.text;
    EXPECT_TRUE(waitUntil([&] {
        return logHas(dir + "/NegotiatorLog", "added Step " + stepId(job) + " with end_time of");
    })) << log("NegotiatorLog");
    ASSERT_TRUE(waitUntil([&] { return history(job).rows == 1; })) << logs();
    EXPECT_EQ(history(job).how, "completed") << logs();
    EXPECT_FALSE(logHas(dir + "/NegotiatorLog", "Step " + stepId(job) + " exceeded the hard wallclock limit"))
        << log("NegotiatorLog");
}

}  // namespace
