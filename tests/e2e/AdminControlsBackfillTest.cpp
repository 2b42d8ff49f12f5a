// The administrator's controls on a backfill cluster of four emulated
// machines of one starter each, with fair share on: an administrator's
// suspension frees a running step's machine for a waiting job and its
// resumption lets it complete; an ordinary user's preempt request is refused
// and changes nothing; cvfs lists the two users' used shares once their
// jobs ran, and a saved table comes back after a reset.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/BackfillClusterFixture.h"
#include "support/OtherUser.h"

namespace {


class AdminControlsBackfillTest : public e2e::BackfillClusterFixture {
protected:
    // One step at a time per machine: a job takes a whole machine.
    void SetUp() override {
        SetUpBackfillCluster("FAIR_SHARE_TOTAL_SHARES = 1000000\nFAIR_SHARE_INTERVAL = 1\n");
    }

    // A one-machine job of `who` that sleeps `seconds` (an emulated machine
    // runs a sleep for its time).
    int submit(const std::string& who, const std::string& name, int seconds) {
        const std::string path = home + "/" + name + ".cmd";
        std::ofstream(path) << "#!/bin/sh\n#@ job_name = " << name << "\n#@ initialdir = " << home
                            << "\n#@ wall_clock_limit = 600\n#@ executable = /bin/sleep\n#@ arguments = " << seconds
                            << "\n#@ queue\n";
        std::system(("chown " + who + ": " + path).c_str());
        const e2e::Output out = command(who, "cvsubmit", name + ".cmd", home);
        const int job = submittedJob(out);
        EXPECT_GT(job, 0) << name << ": " << out.text;
        return job;
    }

    std::string state(int job) {
        std::istringstream in(command("", "cvq", "-r %id %st").text);
        for (std::string line; std::getline(in, line);)
            if (line.rfind(stepId(job) + "!", 0) == 0) return line.substr(line.find('!') + 1);
        return "";
    }
    bool runs(int job) { return countIn(dir + "/StartdLog", "step " + stepId(job) + " of") > 0; }
    bool machinesReported() {
        std::istringstream in(command("", "cvstatus", "-L machine").text);
        int idle = 0;
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::vector<std::string> w;
            for (std::string word; words >> word;) w.push_back(word);
            idle += w.size() > 4 && w[0].rfind("emu", 0) == 0 && w[4] == "Idle";
        }
        return idle == kMachines;
    }

    // The used shares of cvfs's table by "name type"; the rows under the
    // dashed line.
    std::map<std::string, long> usedShares() {
        const e2e::Output out = command("", "cvfs", "");
        std::map<std::string, long> used;
        if (out.status != 0) return used;
        std::istringstream in(out.text);
        bool rows = false;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("-----", 0) == 0) {
                rows = true;
                continue;
            }
            std::istringstream words(line);
            std::string name, type;
            long allocated = 0, shares = 0;
            if (rows && words >> name >> type >> allocated >> shares) used[name + " " + type] = shares;
        }
        return used;
    }
    // The file a save made in `directory`, empty while there is none.
    static std::string savedFile(const std::string& directory) {
        DIR* d = opendir(directory.c_str());
        std::string found;
        for (dirent* e; d && (e = readdir(d));)
            if (std::string(e->d_name).rfind("fair_share_data", 0) == 0) found = directory + "/" + e->d_name;
        if (d) closedir(d);
        return found;
    }
};

TEST_F(AdminControlsBackfillTest, SuspendResumeRefusalAndTheFairShareTableSavedAndRestored) {
    startMaster();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(logHas(dir + "/NegotiatorLog", "The BACKFILL scheduler will be used")) << log("NegotiatorLog");
    ASSERT_TRUE(waitUntil([&] { return machinesReported(); })) << command("", "cvstatus", "-L machine").text << logs();

    const std::string other = other_test_user();
    std::vector<int> mine;
    // Long enough to run through the preemption and the other user's job.
    for (const char* name : {"a1", "a2", "a3", "a4"}) mine.push_back(submit(user.name, name, 60));
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(waitUntil([&] {
        for (int job : mine)
            if (state(job) != "R") return false;
        return true;
    })) << command("", "cvq", "").text << logs();
    const int waiting = submit(other, "b1", 5);
    ASSERT_GT(waiting, 0);
    const std::string target = stepId(mine[0]);

    // An ordinary user may not preempt, not even his own step.
    e2e::Output r = command(user.name, "cvpreempt", "-m su " + target);
    EXPECT_EQ(r.status, 255) << r.text;
    EXPECT_NE(r.text.find("cvpreempt: 2512-025"), std::string::npos) << r.text;
    ASSERT_TRUE(waitUntil([&] {
        return logHas(dir + "/NegotiatorLog", "Corvane administrator must issue PREEMPT command");
    })) << log("NegotiatorLog");
    EXPECT_EQ(state(mine[0]), "R");
    EXPECT_FALSE(runs(waiting)) << "every machine is taken";

    // The administrator's suspension: the step shows preempted and the
    // waiting job gets its machine.
    r = command("", "cvpreempt", "-m su " + target);
    EXPECT_EQ(r.status, 0) << r.text;
    ASSERT_TRUE(waitUntil([&] { return state(mine[0]) == "E"; })) << command("", "cvq", "-l " + target).text
                                                                  << logs();
    ASSERT_TRUE(waitUntil([&] { return runs(waiting) && state(waiting) == "R"; }))
        << command("", "cvq", "-s " + stepId(waiting)).text << logs();
    for (size_t i = 1; i < mine.size(); ++i) EXPECT_EQ(state(mine[i]), "R") << mine[i];
    ASSERT_TRUE(waitUntil([&] { return history(waiting).rows == 1; })) << logs();
    // A user-preempted step waits for its resumption, however free its machine.
    EXPECT_EQ(state(mine[0]), "E");

    r = command("", "cvpreempt", "-r " + target);
    EXPECT_EQ(r.status, 0) << r.text;
    ASSERT_TRUE(waitUntil([&] { return state(mine[0]) == "R"; })) << command("", "cvq", "-l " + target).text
                                                                  << logs();
    ASSERT_TRUE(waitUntil([&] {
        for (int job : mine)
            if (history(job).rows != 1) return false;
        return true;
    }, 240)) << logs();
    for (int job : mine) EXPECT_EQ(history(job).how, "completed") << job;
    EXPECT_EQ(history(waiting).how, "completed");

    // Both users were charged for their steps.
    const std::string mine_key = user.name + " user", others_key = std::string(other) + " user";
    std::map<std::string, long> used;
    ASSERT_TRUE(waitUntil([&] {
        used = usedShares();
        return used[mine_key] > 0 && used[others_key] > 0;
    })) << command("", "cvfs", "").text << log("ScheddLog");
    EXPECT_GT(used[mine_key], used[others_key]) << "four steps against one";
    const std::map<std::string, long> before = used;

    // Saved, reset, restored.
    const std::string saves = dir + "/fair-share";
    mkdir(saves.c_str(), 0700);
    r = command("", "cvfs", "-s " + saves);
    ASSERT_EQ(r.status, 0) << r.text << log("NegotiatorLog");
    const std::string file = savedFile(saves);
    ASSERT_FALSE(file.empty()) << r.text;
    // The negotiator stamps the save with the time of day, read here after
    // it: time() may still give the second before for a few milliseconds
    // after the second turns.
    const auto saved = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    r = command("", "cvfs", "-r");
    ASSERT_EQ(r.status, 0) << r.text << log("NegotiatorLog");
    ASSERT_TRUE(waitUntil([&] {
        used = usedShares();
        return used[mine_key] == 0 && used[others_key] == 0;
    })) << command("", "cvfs", "").text;
    // A save is restored only once its second has passed.
    ASSERT_TRUE(waitUntil([&] { return std::chrono::system_clock::now() >= saved + std::chrono::seconds(1); }));
    r = command("", "cvfs", "-r " + file);
    ASSERT_EQ(r.status, 0) << r.text << log("NegotiatorLog");
    std::map<std::string, long> restored;
    ASSERT_TRUE(waitUntil([&] {
        restored = usedShares();
        return restored[mine_key] > 0 && restored[others_key] > 0;
    })) << command("", "cvfs", "").text << log("ScheddLog");
    // Only the time since the save has faded them.
    for (const std::string& key : {mine_key, others_key}) {
        EXPECT_LE(restored[key], before.at(key)) << key;
        EXPECT_GE(restored[key], before.at(key) * 9 / 10) << key;
    }
}

}  // namespace
