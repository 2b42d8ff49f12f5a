// The master's cluster run by a site's own scheduler (SCHEDULER_TYPE = API)
// on four emulated machines: a program acting as that scheduler reads the
// waiting steps with the job query and starts each on machines it chooses
// with the library's start call. Run by an administrator its steps run
// there and complete; run by an ordinary user it is refused and nothing
// starts; the central manager places nothing by itself.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/ClusterFixture.h"
#include "job/CvModifyParms.h"

namespace {

constexpr int kMachines = 4;
const char* const kRuns = " runs on the emulated machine ";

class ExternalSchedulerEndToEndTest : public e2e::ClusterFixture {
protected:
    void SetUp() override {
        SetUpCluster(kMachines, "MACHINE_UPDATE_INTERVAL = 2\nMIN_CM_CYCLE_DELAY = 1\nMAX_CM_CYCLE_DELAY = 2\n");
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(user.made) << "useradd failed";
        writeChangedConfiguration(config(), {{"SCHEDULER_TYPE", "API"}});
        writeScript(startdProgram(), "exec " + program("peers/startd/Corv_startd") + " -e " +
                                         std::to_string(kMachines) + " \"$@\"\n");
        home = dir + "/" + user.name;
        mkdir(home.c_str(), 0755);
        std::system(("chown " + user.name + ": " + home).c_str());
        installScheduler();
    }
    std::string startdProgram() override { return dir + "/bin/emulating-startd"; }

    // The site's scheduler: each argument is the machine list of the next
    // waiting step in the job query's order; it starts each such step there
    // and prints the start call's answers.
    void installScheduler() {
        const std::string client = dir + "/bin/corv_start_job";
        ASSERT_EQ(std::system(("install -m 0755 " + build + "/tests/corv_start_job " + client).c_str()), 0);
        const std::string cvq = commandPath("cvq");
        writeScript(dir + "/bin/external-scheduler",
                    "export CORV_CONFIG=" + config() + " NLSPATH=" + dir + "/bin/%N\n" + cvq +
                        " -r %id %st | while IFS='!' read -r id state; do\n"
                        "    [ \"$state\" = I ] && [ $# -gt 0 ] || continue\n"
                        "    " + client + " \"$id\" $1\n"
                        "    shift\n"
                        "done\n");
    }

    // Runs the scheduler as `who` (root when empty) with a machine list per step.
    e2e::Output runScheduler(const std::string& who, const std::vector<std::string>& plan) {
        std::string line = "cd " + dir + " && ";
        if (!who.empty()) line += "runuser -u " + who + " -- ";
        line += dir + "/bin/external-scheduler";
        for (const std::string& machines : plan) line += " '" + machines + "'";
        return runLine(line + " 2>&1");
    }

    // A job of one step sleeping `seconds` on its emulated machines.
    int submit(const std::string& name, const std::string& keywords, int seconds = 30) {
        const std::string path = home + "/" + name + ".cmd";
        std::ofstream(path) << "#!/bin/sh\n#@ job_name = " << name << "\n#@ initialdir = " << home << "\n"
                            << keywords << "#@ executable = /bin/sleep\n#@ arguments = " << seconds
                            << "\n#@ queue\n";
        std::system(("chown " + user.name + ": " + path).c_str());
        const e2e::Output out = command(user.name, "cvsubmit", name + ".cmd", home);
        const int job = submittedJob(out);
        EXPECT_GT(job, 0) << name << ": " << out.text;
        return job;
    }

    // Each step's "state!first host!hosts" in the job query.
    std::map<std::string, std::string> cvqRows() {
        std::map<std::string, std::string> rows;
        std::istringstream in(command(user.name, "cvq", "-r %id %st %h %nh").text);
        for (std::string line; std::getline(in, line);)
            if (const size_t bang = line.find('!'); bang != std::string::npos)
                rows[line.substr(0, bang)] = line.substr(bang + 1);
        return rows;
    }

    // Whether every emulated machine's startd is known to the central manager.
    bool machinesReported() {
        const std::string text = command(user.name, "cvstatus", "-L machine").text;
        for (int i = 1; i <= kMachines; ++i) {
            std::istringstream in(text);
            bool idle = false;
            for (std::string line; std::getline(in, line) && !idle;) {
                std::istringstream words(line);
                std::vector<std::string> w;
                for (std::string word; words >> word;) w.push_back(word);
                idle = w.size() > 4 && w[0] == emulated(i) && w[4] == "Idle";
            }
            if (!idle) return false;
        }
        return true;
    }
    // Starts the master and waits until the central manager has every
    // emulated machine.
    void startCluster() {
        startMaster();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(logHas(dir + "/NegotiatorLog", "The API scheduler will be used")) << log("NegotiatorLog");
        ASSERT_TRUE(waitUntil([&] { return machinesReported(); }))
            << command(user.name, "cvstatus", "-L machine").text << logs();
    }
    bool cvqShows(int job, const std::string& row) {
        return waitUntil([&] { return cvqRows()[stepId(job)] == row; });
    }

    static std::string emulated(int i) { return "emu000" + std::to_string(i); }

    std::string runLineOf(int job, const std::string& machine) {
        return stepId(job) + " of " + user.name + kRuns + machine + " for";
    }

    peer_test::TestUser user;
    std::string home;
};

TEST_F(ExternalSchedulerEndToEndTest, AnAdministratorsSchedulerStartsStepsWhereItChoosesAndAUsersIsRefused) {
    startCluster();
    ASSERT_FALSE(HasFatalFailure());

    const int serial = submit("serial", "");
    const int pair = submit("pair", "#@ job_type = parallel\n#@ node = 2\n");
    ASSERT_TRUE(serial > 0 && pair > 0);
    ASSERT_TRUE(waitUntil([&] {
        const std::map<std::string, std::string> rows = cvqRows();
        return rows.count(stepId(serial)) && rows.at(stepId(serial)).rfind("I!", 0) == 0 &&
               rows.count(stepId(pair)) && rows.at(stepId(pair)).rfind("I!", 0) == 0;
    })) << command(user.name, "cvq", "").text << logs();
    // The plan avoids the first machine, which a scheduler of its own
    // would take first.
    const std::vector<std::string> plan = {"emu0003", "emu0002 emu0004"};

    // An ordinary user's run reads the queue but starts nothing.
    const e2e::Output refused = runScheduler(user.name, plan);
    EXPECT_NE(refused.text.find("start " + stepId(serial) + ": -7"), std::string::npos) << refused.text;
    EXPECT_NE(refused.text.find("start " + stepId(pair) + ": -7"), std::string::npos) << refused.text;
    EXPECT_NE(log("NegotiatorLog").find(user.name + " not an adminstrator, job start command rejected."),
              std::string::npos)
        << log("NegotiatorLog");
    // Three more rounds of machine reports, each followed by a cycle of the
    // central manager's: still nothing runs, the steps wait.
    const std::string reports = "Corv_startd: machine reports of 4 emulated machines queued.";
    const int seen = countIn(dir + "/StartdLog", reports);
    ASSERT_TRUE(waitUntil([&] { return countIn(dir + "/StartdLog", reports) >= seen + 3; })) << log("StartdLog");
    EXPECT_EQ(countIn(dir + "/StartdLog", kRuns), 0) << log("StartdLog");
    std::map<std::string, std::string> rows = cvqRows();
    EXPECT_EQ(rows[stepId(serial)].substr(0, 2), "I!");
    EXPECT_EQ(rows[stepId(pair)].substr(0, 2), "I!");

    // The administrator's run starts both where the plan says.
    const e2e::Output started = runScheduler("", plan);
    EXPECT_NE(started.text.find("start " + stepId(serial) + ": 0"), std::string::npos) << started.text << logs();
    EXPECT_NE(started.text.find("start " + stepId(pair) + ": 0"), std::string::npos) << started.text << logs();
    ASSERT_TRUE(waitUntil([&] {
        rows = cvqRows();
        return rows[stepId(serial)] == "R!emu0003!1" && rows[stepId(pair)].rfind("R!", 0) == 0;
    })) << command(user.name, "cvq", "-r %id %st %h %nh").text
        << logs();
    EXPECT_EQ(rows[stepId(pair)].substr(rows[stepId(pair)].rfind('!')), "!2");
    const std::string pair_listing = command(user.name, "cvq", "-l " + stepId(pair)).text;
    EXPECT_NE(pair_listing.find("Allocated Hosts : emu0002"), std::string::npos) << pair_listing;
    EXPECT_NE(pair_listing.find("+ emu0004"), std::string::npos) << pair_listing;
    EXPECT_EQ(countIn(dir + "/StartdLog", runLineOf(serial, "emu0003")), 1) << log("StartdLog");
    EXPECT_EQ(countIn(dir + "/StartdLog", runLineOf(pair, "emu0002")), 1) << log("StartdLog");
    EXPECT_EQ(countIn(dir + "/StartdLog", runLineOf(pair, "emu0004")), 1) << log("StartdLog");
    EXPECT_EQ(countIn(dir + "/StartdLog", kRuns), 3) << log("StartdLog");

    ASSERT_TRUE(waitUntil([&] { return history(serial).rows == 1 && history(pair).rows == 1; })) << logs();
    EXPECT_EQ(history(serial).how, "completed");
    EXPECT_EQ(history(pair).how, "completed");
}

// An administrator's extension of a step the site's scheduler started:
// the central manager keeps no wall-clock queue of its own under that
// scheduler, so it grows the limits and end times alone and tells the
// schedd the change was made under the external scheduler.
TEST_F(ExternalSchedulerEndToEndTest, AnExtendedLimitOfAnExternallyStartedStepReachesTheScheddMarked) {
    startCluster();
    ASSERT_FALSE(HasFatalFailure());
    const int job = submit("limited", "#@ wall_clock_limit = 0:05:00\n", 600);
    ASSERT_GT(job, 0);
    ASSERT_TRUE(cvqShows(job, "I!!0")) << command(user.name, "cvq", "-r %id %st %h %nh").text << logs();
    const e2e::Output started = runScheduler("", {"emu0002"});
    ASSERT_NE(started.text.find("start " + stepId(job) + ": 0"), std::string::npos) << started.text << logs();
    ASSERT_TRUE(cvqShows(job, "R!emu0002!1")) << command(user.name, "cvq", "-r %id %st %h %nh").text << logs();

    const e2e::Output extended = command("", "cvmodify", "-W 10 " + std::to_string(job) + ".0");
    ASSERT_EQ(extended.status, 0) << extended.text << logs();
    ASSERT_TRUE(waitUntil([&] {
        return logHas(dir + "/ScheddLog", "Corv_schedd: change " + std::to_string(WCLIMIT_ADD_MIN) + " of step " +
                                              stepId(job) + " kept.");
    })) << logs();
    const std::string negotiator = log("NegotiatorLog");
    EXPECT_NE(negotiator.find("Current Hard Wall Clock Limit: old:  300 sec. new: 900 sec."), std::string::npos)
        << negotiator;
    EXPECT_NE(negotiator.find("Current Soft Wall Clock Limit: old:  300 sec. new: 900 sec."), std::string::npos)
        << negotiator;
    // No wall-clock queue was looked at.
    EXPECT_EQ(negotiator.find("Wall Clock Limit queue"), std::string::npos) << negotiator;
    EXPECT_EQ(negotiator.find("wallclockhardqueue"), std::string::npos) << negotiator;
    const std::string marked = "SELECT COUNT(*) FROM changes WHERE job = " + std::to_string(job) +
                               " AND (op & " + std::to_string(MODIFY_EXTERNAL_SCHEDULER) + ") != 0";
    EXPECT_EQ(countOf(marked.c_str()), 1) << logs();
    const e2e::Output cancelled = command("", "cvcancel", std::to_string(job) + ".0");
    EXPECT_EQ(cancelled.status, 0) << cancelled.text;
    EXPECT_TRUE(waitUntil([&] { return history(job).rows == 1; })) << logs();
}

}  // namespace
