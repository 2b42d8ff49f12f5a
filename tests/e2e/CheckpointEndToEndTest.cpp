// cvckpt on the master's one-machine cluster: the owner's checkpoint of his
// running step goes through the schedd, the startd and the master to a
// stand-in checkpoint tool, which runs as the owner; the step goes on, or
// ends with -k; another user's request is refused and runs no tool.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/ClusterFixture.h"
#include "support/OtherUser.h"

namespace {

class CheckpointEndToEndTest : public e2e::ClusterFixture {
protected:
    void SetUp() override {
        SetUpCluster(1, "MACHINE_UPDATE_INTERVAL = 2\nMIN_CM_CYCLE_DELAY = 1\nMAX_CM_CYCLE_DELAY = 2\n");
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(user.made) << "useradd failed";
        home = dir + "/" + user.name;
        mkdir(home.c_str(), 0755);
        std::system(("chown " + user.name + ": " + home).c_str());
        // The checkpoint product's tool lives beside the starter: the
        // starter is linked into the test's directory, with the stand-in.
        tool = dir + "/tool";
        mkdir(tool.c_str(), 0777);
        chmod(tool.c_str(), 0777);
        ASSERT_EQ(symlink(program("peers/starter/Corv_starter").c_str(), (dir + "/bin/Corv_starter").c_str()), 0);
        writeScript(dir + "/bin/cv_kesto-checkpoint",
                    "echo \"$(id -u) $*\" >> " + tool + "/calls\n"
                    "[ -f " + tool + "/stderr ] && cat " + tool + "/stderr >&2\n"
                    "[ -f " + tool + "/sleep ] && sleep $(cat " + tool + "/sleep)\n"
                    "exit $(cat " + tool + "/exitcode 2>/dev/null || echo 0)\n");
        setKeywords({{"STARTER", dir + "/bin/Corv_starter"}, {"DEBUGFLAGS", "D_CM D_CKPT"}});
    }

    // The configuration file with each keyword of `changes` set to its value.
    void setKeywords(const std::map<std::string, std::string>& changes) {
        std::istringstream in(peer_test::readAll(config()));
        std::ostringstream out;
        for (std::string line; std::getline(in, line);)
            if (!changes.count(line.substr(0, line.find_first_of(" =")))) out << line << "\n";
        for (const auto& [keyword, value] : changes) out << keyword << " = " << value << "\n";
        std::ofstream(config()) << out.str();
    }

    int submit(const std::string& name, const std::string& script, const std::string& keywords = "") {
        const std::string path = home + "/" + name + ".cmd";
        std::ofstream(path) << "#!/bin/sh\n" << e2e::limited(keywords) << "#@ job_name = " << name << "\n#@ initialdir = " << home
                            << "\n#@ ckpt_dir = ckpt\n#@ output = " << name << ".out\n#@ error = " << name
                            << ".err\n#@ queue\n"
                            << script;
        std::system(("chown " + user.name + ": " + path).c_str());
        const e2e::Output out = command(user.name, "cvsubmit", name + ".cmd", home);
        const int job = submittedJob(out);
        EXPECT_GT(job, 0) << name << ": " << out.text;
        return job;
    }
    // The ST column of the step's line in cvq's listing, "" when not listed.
    std::string cvqState(int job) {
        std::istringstream in(command(user.name, "cvq", "").text);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(stepId(job) + " ", 0) != 0) continue;
            std::istringstream words(line);
            std::vector<std::string> w;
            for (std::string word; words >> word;) w.push_back(word);
            return w.size() > 4 ? w[4] : "";
        }
        return "";
    }
    std::vector<std::string> calls() {
        std::vector<std::string> v;
        std::istringstream in(peer_test::readAll(tool + "/calls"));
        for (std::string line; std::getline(in, line);) v.push_back(line);
        return v;
    }
    static std::string uidOf(const std::string& name) {
        const passwd* pw = getpwnam(name.c_str());
        return pw ? std::to_string(pw->pw_uid) : "?";
    }

    peer_test::TestUser user;
    std::string home, tool;
};

// The owner's checkpoint runs the tool as the owner into the step's
// checkpoint directory, the step goes on running and the central manager
// hears the checkpoint's start and end; another user is refused and no tool
// runs; a checkpoint with -k ends the step after it.
TEST_F(CheckpointEndToEndTest, TheOwnersCheckpointRunsTheToolAndTheStepGoesOnOrEnds) {
    startMaster();
    ASSERT_FALSE(HasFatalFailure());
    const int job = submit("long", "sleep 300\n");
    ASSERT_TRUE(waitUntil([&] { return cvqState(job) == "R"; })) << command(user.name, "cvq", "").text << logs();
    const std::string step = std::to_string(job) + ".0";

    const e2e::Output other = command(other_test_user(), "cvckpt", step);
    EXPECT_EQ(other.status, 255) << other.text;
    EXPECT_NE(other.text.find("2512-754 Checkpoint FAILED for job step " + step), std::string::npos) << other.text;
    EXPECT_NE(other.text.find("only its owner or an administrator may"), std::string::npos) << other.text;
    EXPECT_TRUE(calls().empty());

    const e2e::Output done = command(user.name, "cvckpt", step);
    EXPECT_EQ(done.status, 0) << done.text << logs();
    EXPECT_NE(done.text.find("cvckpt: Checkpoint of job step " + step + " completed successfully."), std::string::npos)
        << done.text;
    ASSERT_EQ(calls().size(), 1u) << logs();
    EXPECT_EQ(calls()[0], uidOf(user.name) + " " + stepId(job) + " " + home + "/ckpt/ckpt_1");
    EXPECT_TRUE(waitUntil([&] {
        return logHas(dir + "/NegotiatorLog", "CkptUpdate: the checkpoint of step " + stepId(job) + " ended after");
    })) << log("NegotiatorLog");
    // The start comes through the startd, the end from the master: either
    // order reaches the central manager.
    EXPECT_TRUE(waitUntil([&] {
        return logHas(dir + "/NegotiatorLog", "CkptUpdate: the checkpoint of step " + stepId(job) + " started") ||
               logHas(dir + "/NegotiatorLog",
                      "CkptUpdate: the start of the checkpoint of step " + stepId(job) + " came after its end");
    })) << log("NegotiatorLog");
    EXPECT_EQ(cvqState(job), "R");
    EXPECT_EQ(history(job).rows, 0);

    // A failing tool: its exit code and standard error reach the command;
    // the step goes on.
    std::ofstream(tool + "/exitcode") << "3\n";
    std::ofstream(tool + "/stderr") << "the job cannot be frozen\n";
    chmod((tool + "/exitcode").c_str(), 0644);
    chmod((tool + "/stderr").c_str(), 0644);
    const e2e::Output failed = command(user.name, "cvckpt", "-k " + step);
    EXPECT_EQ(failed.status, 255) << failed.text;
    EXPECT_NE(failed.text.find("2512-754 Checkpoint FAILED for job step " + step +
                               ", with the following error:\nthe job cannot be frozen"),
              std::string::npos)
        << failed.text;
    EXPECT_EQ(calls().size(), 2u);
    EXPECT_EQ(cvqState(job), "R");

    unlink((tool + "/exitcode").c_str());
    unlink((tool + "/stderr").c_str());
    const e2e::Output ended = command(user.name, "cvckpt", "-k " + step);
    EXPECT_EQ(ended.status, 0) << ended.text << logs();
    ASSERT_EQ(calls().size(), 3u);
    EXPECT_NE(calls()[2].find(" -k"), std::string::npos) << calls()[2];
    ASSERT_TRUE(waitUntil([&] { return history(job).rows == 1; })) << logs();
    EXPECT_EQ(history(job).how, "removed");
}

// An administrator may checkpoint any step; the tool still runs as its
// owner. With -u the step is put on user hold after the checkpoint and
// vacated: it waits held, and runs again once released.
TEST_F(CheckpointEndToEndTest, AnAdministratorsCheckpointWithHoldLeavesTheStepHeld) {
    startMaster();
    ASSERT_FALSE(HasFatalFailure());
    const int job = submit("held", "sleep 300\n");
    ASSERT_TRUE(waitUntil([&] { return cvqState(job) == "R"; })) << command(user.name, "cvq", "").text << logs();
    const std::string step = std::to_string(job) + ".0";
    const e2e::Output held = command("", "cvckpt", "-u " + step);
    EXPECT_EQ(held.status, 0) << held.text << logs();
    ASSERT_EQ(calls().size(), 1u) << logs();
    EXPECT_EQ(calls()[0], uidOf(user.name) + " " + stepId(job) + " " + home + "/ckpt/ckpt_1 -k");
    EXPECT_TRUE(waitUntil([&] { return cvqState(job) == "H"; })) << command(user.name, "cvq", "").text << logs();
    EXPECT_EQ(history(job).rows, 0);
    const e2e::Output released = command(user.name, "cvhold", "-r " + step);
    EXPECT_EQ(released.status, 0) << released.text;
    EXPECT_TRUE(waitUntil([&] { return cvqState(job) == "R"; })) << command(user.name, "cvq", "").text << logs();
}

// The checkpoint's time does not count against the step's wall-clock
// limit: a step of 50 s with a hard limit of 30 s is checkpointed for 40 s
// right after it started, and completes, since its limit stood still while
// the tool ran and moved 40 s later after it.
TEST_F(CheckpointEndToEndTest, TheCheckpointsTimeDoesNotCountAgainstTheWallClockLimit) {
    startMaster();
    ASSERT_FALSE(HasFatalFailure());
    const int job = submit("limited", "sleep 50\n", "#@ wall_clock_limit = 0:00:30\n");
    ASSERT_TRUE(waitUntil([&] { return cvqState(job) == "R"; })) << command(user.name, "cvq", "").text << logs();
    std::ofstream(tool + "/sleep") << "40\n";
    chmod((tool + "/sleep").c_str(), 0644);
    const e2e::Output done = command(user.name, "cvckpt", std::to_string(job) + ".0");
    EXPECT_EQ(done.status, 0) << done.text << logs();
    EXPECT_TRUE(logHas(dir + "/NegotiatorLog", "CkptUpdate: the checkpoint of step " + stepId(job) + " started"))
        << log("NegotiatorLog");
    ASSERT_TRUE(waitUntil([&] { return history(job).rows == 1; })) << logs();
    EXPECT_EQ(history(job).how, "completed") << logs();
    EXPECT_FALSE(logHas(dir + "/NegotiatorLog", "Step " + stepId(job) + " exceeded the hard wallclock limit"))
        << log("NegotiatorLog");
}

}  // namespace
