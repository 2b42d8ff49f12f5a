// cvq's summary, raw listing, step diagnosis, schedd path and resource use against the master's
// one-machine cluster: two users' jobs, one running on this machine, the
// others waiting for a machine nobody is; under the default scheduler, and
// under the backfill scheduler with the reasons its decision gives.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/ClusterFixture.h"
#include "support/OtherUser.h"

namespace {

class CvqListingsTest : public e2e::ClusterFixture {
protected:
    void SetUp() override {
        SetUpCluster(1, "MIN_CM_CYCLE_DELAY = 1\nMAX_CM_CYCLE_DELAY = 2\nFESK = true\n");
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(user.made) << "useradd failed";
        writeChangedConfiguration(config(), {{"SCHEDULER_TYPE", schedulerType()}});
        home = dir + "/" + user.name;
        mkdir(home.c_str(), 0755);
        std::system(("chown " + user.name + ": " + home).c_str());
    }
    virtual std::string schedulerType() const { return "HOLD_AND_DEFER"; }
    // Submits as `who`, the job command file in the test user's home.
    int submit(const std::string& who, const std::string& name, const std::string& keywords,
               const std::string& script) {
        const std::string path = home + "/" + name + ".cmd";
        std::ofstream(path) << "#!/bin/sh\n#@ job_name = " << name << "\n#@ initialdir = " << home << "\n"
                            << e2e::limited(keywords) << "#@ output = /dev/null\n#@ error = /dev/null\n#@ queue\n"
                            << script;
        std::system(("chown " + who + ": " + path).c_str());
        const e2e::Output out = command(who, "cvsubmit", name + ".cmd", home);
        const int job = submittedJob(out);
        EXPECT_GT(job, 0) << name << ": " << out.text;
        return job;
    }
    // The steps of a standard or schedd listing as "JOB.STEP STATE", sorted:
    // the lines after the separator up to the blank line before the totals.
    static std::vector<std::string> listedSteps(const std::string& listing) {
        std::vector<std::string> steps;
        std::istringstream lines(listing);
        bool in_rows = false;
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("---", 0) == 0) {
                in_rows = true;
                continue;
            }
            if (!in_rows || line.empty() || line.rfind("Id ", 0) == 0) continue;
            std::istringstream words(line);
            std::string id, owner, day, time, state;
            words >> id >> owner >> day >> time >> state;
            std::smatch number;
            if (std::regex_search(id, number, std::regex("[0-9]+\\.[0-9]+$")))
                steps.push_back(number.str() + " " + state);
        }
        std::sort(steps.begin(), steps.end());
        return steps;
    }
    std::string fileText(const std::string& path) {
        std::ifstream in(path);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    peer_test::TestUser user;
    std::string home;
};

TEST_F(CvqListingsTest, SummaryRawLinesDiagnosisScheddPathAndResourceUseOfTwoUsersSteps) {
    startMaster();
    ASSERT_FALSE(HasFatalFailure());
    const std::string here = official_hostname().data();
    const int running = submit(user.name, "running", "#@ requirements = (Machine == \"" + here + "\")\n",
                               "while [ ! -f " + home + "/go ]; do sleep 0.1; done\n");
    const int unmet = submit(user.name, "unmet", "#@ requirements = (Memory > 1000000000)\n", "true\n");
    const std::string other = other_test_user();
    const int others = submit(other, "others", "#@ requirements = (Memory > 1000000000)\n", "true\n");
    ASSERT_FALSE(HasFailure());

    // The raw listing: one line per step, its fields joined by "!".
    const std::string raw_running = stepId(running) + "!" + user.name + "!R";
    std::string raw;
    ASSERT_TRUE(waitUntil([&] {
        raw = command("", "cvq", "-r %id %o %st").text;
        return raw.find(raw_running + "\n") != std::string::npos;
    })) << raw << logs();
    std::istringstream lines(raw);
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) got.push_back(line);
    std::sort(got.begin(), got.end());
    std::vector<std::string> expected = {raw_running, stepId(unmet) + "!" + user.name + "!I",
                                         stepId(others) + "!" + other + "!I"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected) << raw;

    // The summary by user counts each user's steps by state.
    const e2e::Output summary = command("", "cvq", "-S user");
    EXPECT_EQ(summary.status, 0);
    EXPECT_NE(summary.text.find(user.name + ": 2 job steps in queue, 1 waiting, 0 pending, 1 running, 0 held, 0 "
                                            "preempted.\n"),
              std::string::npos)
        << summary.text;
    EXPECT_NE(summary.text.find(other + ": 1 job steps in queue, 1 waiting, 0 pending, 0 running, 0 held, 0 "
                                        "preempted.\n"),
              std::string::npos)
        << summary.text;
    EXPECT_NE(summary.text.find("Total: 3 job steps in queue, 2 waiting, 0 pending, 1 running, 0 held, 0 preempted.\n"),
              std::string::npos)
        << summary.text;

    // The diagnosis of the running and the waiting step.
    const e2e::Output diagnosis = command(user.name, "cvq", "-s " + stepId(running) + " " + stepId(unmet));
    EXPECT_EQ(diagnosis.status, 0);
    const std::string& d = diagnosis.text;
    const size_t first = d.find("===== EVALUATIONS FOR JOB STEP " + stepId(running) + " =====\n\n");
    const size_t second = d.find("===== EVALUATIONS FOR JOB STEP " + stepId(unmet) + " =====\n\n");
    ASSERT_NE(first, std::string::npos) << d;
    ASSERT_NE(second, std::string::npos) << d;
    EXPECT_NE(d.find("Step state                       : Running\nSince job step status is not Idle", first),
              std::string::npos)
        << d;
    EXPECT_NE(d.find("Step state                       : Idle\n", second), std::string::npos) << d;

    // The schedd path lists what the central manager lists, and shows each
    // job's command file to its owner and to any other user alike.
    const e2e::Output standard = command("", "cvq", "");
    const e2e::Output from_schedds = command("", "cvq", "-x");
    EXPECT_EQ(from_schedds.status, 0);
    EXPECT_EQ(listedSteps(from_schedds.text).size(), 3u) << from_schedds.text;
    EXPECT_EQ(listedSteps(from_schedds.text), listedSteps(standard.text)) << from_schedds.text << standard.text;
    EXPECT_NE(from_schedds.text.find("3 job step(s) in queue, 2 waiting, 0 pending, 1 running, 0 held, 0 preempted\n"),
              std::string::npos)
        << from_schedds.text;
    const std::string job_id = here + "." + std::to_string(unmet);
    const std::string file =
        "================== Job " + job_id + " ==================\n" + fileText(home + "/unmet.cmd");
    for (const std::string& who : {user.name, other}) {
        const e2e::Output shown = command(who, "cvq", "-x -d " + job_id);
        EXPECT_EQ(shown.status, 0) << who;
        EXPECT_EQ(shown.text, file) << who;
    }

    // What the running step uses: one banner, this machine's block with its
    // CPU and memory figures; the waiting steps show nothing.
    const e2e::Output usage = command(user.name, "cvq", "-w");
    EXPECT_EQ(usage.status, 0) << usage.text;
    const size_t banner = usage.text.find("===== Job Step " + stepId(running) + " =====\n");
    ASSERT_NE(banner, std::string::npos) << usage.text;
    EXPECT_EQ(usage.text.find("===== Job Step", banner + 1), std::string::npos) << usage.text;
    for (const char* block : {":\n\tResource: CPU\n\t\tsnapshot: ", "\tResource: Real Memory\n\t\tsnapshot: ",
                              "\tResource: Virtual Memory\n", "\tResource: Large Page Memory\n"})
        EXPECT_NE(usage.text.find(block, banner), std::string::npos) << block << usage.text;
    std::smatch real;
    ASSERT_TRUE(std::regex_search(usage.text, real, std::regex("Real Memory\n\t\tsnapshot: ([0-9]+)\n"))) << usage.text;
    EXPECT_GT(std::stol(real[1].str()), 0) << "the running step's shell holds memory";

    std::ofstream(home + "/go") << "go\n";
    ASSERT_TRUE(waitUntil([&] { return history(running).rows == 1; })) << logs();
    for (int job : {unmet, others}) EXPECT_EQ(command("", "cvcancel", std::to_string(job)).status, 0);
}

// Under the backfill scheduler, the test user allowed one running step: his
// second step waits on his limit and is the top dog, with its estimated
// start; the other user's step that no machine meets and his step that
// needs this machine to itself show the decision's reasons.
class CvqListingsBackfillTest : public CvqListingsTest {
protected:
    void SetUp() override {
        CvqListingsTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::string admin = peer_test::readAll(dir + "/Corv_admin");
        admin += "\nuser " + user.name + " {\n    MAX_JOBS_RUNNING = 1\n}\n";
        std::ofstream(dir + "/Corv_admin") << admin;
    }
    std::string schedulerType() const override { return "BACKFILL"; }
};

TEST_F(CvqListingsBackfillTest, TheDecisionsReasonsTheTopDogsStartAndTheListingsOfTwoUsersSteps) {
    startMaster();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(logHas(dir + "/NegotiatorLog", "The BACKFILL scheduler will be used")) << log("NegotiatorLog");
    const std::string here = official_hostname().data();
    const std::string on_here = "#@ requirements = (Machine == \"" + here + "\")\n#@ wall_clock_limit = 300\n";
    const std::string wait_for_go = "while [ ! -f " + home + "/go ]; do sleep 0.1; done\n";
    const int running = submit(user.name, "running", on_here, wait_for_go);
    ASSERT_GT(running, 0);
    ASSERT_TRUE(waitUntil([&] {
        return command("", "cvq", "-r %id %st").text.find(stepId(running) + "!R\n") != std::string::npos;
    })) << command("", "cvq", "").text << logs();
    const int limited = submit(user.name, "limited", on_here, "true\n");
    const std::string other = other_test_user();
    const int unmet = submit(other, "unmet", "#@ requirements = (Memory > 1000000000)\n#@ wall_clock_limit = 300\n",
                             "true\n");
    const int exclusive = submit(other, "exclusive", on_here + "#@ node_usage = not_shared\n", "true\n");
    ASSERT_FALSE(HasFailure());

    // Why each waiting step waits, from the central manager's own decision:
    // what the cycle recorded when it last considered the step.
    // A top dog's estimate is written when the cycle ends, after the
    // decision's own lines: `also` names a line to wait for as well.
    const auto diagnosis = [&](const std::string& who, int job, const std::string& also = "") {
        std::string text;
        EXPECT_TRUE(waitUntil([&] {
            text = command(who, "cvq", "-s " + stepId(job)).text;
            return text.find("Considered for scheduling at     : ") != std::string::npos &&
                   text.find(also) != std::string::npos;
        })) << text << logs();
        EXPECT_NE(text.find("===== EVALUATIONS FOR JOB STEP " + stepId(job) + " =====\n\n"), std::string::npos) << text;
        EXPECT_NE(text.find("Step state                       : Idle\n"), std::string::npos) << text;
        return text;
    };
    const std::string d_limited = diagnosis(user.name, limited, "Top dog estimated start time     : ");
    const std::string d_unmet = diagnosis(other, unmet);
    const std::string d_exclusive = diagnosis(other, exclusive);
    EXPECT_NE(d_limited.find("Not enough resources to start now.\nmaxjobs=1 is exceeded for user " + user.name +
                             ": 1 is running, "),
              std::string::npos)
        << d_limited;
    EXPECT_NE(d_limited.find("This step is a top-dog.\n"), std::string::npos) << d_limited;
    // The estimate cvq shows is the start the cycle computed for it.
    const std::string label = "Top dog estimated start time     : ";
    const size_t at = d_limited.find(label);
    ASSERT_NE(at, std::string::npos) << d_limited;
    struct tm tm {};
    ASSERT_NE(strptime(d_limited.c_str() + at + label.size(), "%a %b %e %H:%M:%S %Y", &tm), nullptr) << d_limited;
    tm.tm_isdst = -1;
    EXPECT_TRUE(logHas(dir + "/NegotiatorLog", "BF PR: TopDog = " + stepId(limited) + ", now = ") &&
                logHas(dir + "/NegotiatorLog", "future = " + std::to_string(mktime(&tm)) + ", VS = "))
        << d_limited << log("NegotiatorLog");
    EXPECT_NE(d_unmet.find("Machine " + here + " cannot be used: REQUIREMENTS not met.\n"), std::string::npos)
        << d_unmet;
    EXPECT_NE(d_unmet.find("No machine can be used to run this job step.\n"), std::string::npos) << d_unmet;
    EXPECT_EQ(d_unmet.find(label), std::string::npos) << d_unmet;
    EXPECT_NE(d_exclusive.find("Not enough idle machines to start step " + stepId(exclusive) +
                               " which specified \"node_usage = not_shared\", available = 0, needed = 1\n"),
              std::string::npos)
        << d_exclusive;
    EXPECT_NE(d_exclusive.find("This step can not become a top-dog. Global MAX_TOP_DOGS limit of 1 reached.\n"),
              std::string::npos)
        << d_exclusive;

    // The summary by user, the raw lines and the schedd path.
    const e2e::Output summary = command("", "cvq", "-S user");
    EXPECT_EQ(summary.status, 0);
    EXPECT_NE(summary.text.find(user.name + ": 2 job steps in queue, 1 waiting, 0 pending, 1 running, 0 held, 0 "
                                            "preempted.\n"),
              std::string::npos)
        << summary.text;
    EXPECT_NE(summary.text.find(other + ": 2 job steps in queue, 2 waiting, 0 pending, 0 running, 0 held, 0 "
                                        "preempted.\n"),
              std::string::npos)
        << summary.text;
    std::vector<std::string> raw;
    std::istringstream lines(command("", "cvq", "-r %id %o %st").text);
    for (std::string line; std::getline(lines, line);) raw.push_back(line);
    std::sort(raw.begin(), raw.end());
    std::vector<std::string> expected = {stepId(running) + "!" + user.name + "!R", stepId(limited) + "!" + user.name + "!I",
                                         stepId(unmet) + "!" + other + "!I", stepId(exclusive) + "!" + other + "!I"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(raw, expected);
    const e2e::Output from_schedds = command("", "cvq", "-x");
    EXPECT_EQ(from_schedds.status, 0);
    EXPECT_EQ(listedSteps(from_schedds.text).size(), 4u) << from_schedds.text;
    EXPECT_EQ(listedSteps(from_schedds.text), listedSteps(command("", "cvq", "").text)) << from_schedds.text;
    const std::string job_id = here + "." + std::to_string(unmet);
    const std::string file =
        "================== Job " + job_id + " ==================\n" + fileText(home + "/unmet.cmd");
    for (const std::string& who : {user.name, other}) EXPECT_EQ(command(who, "cvq", "-x -d " + job_id).text, file) << who;

    // The running step's use of this machine.
    const e2e::Output usage = command(user.name, "cvq", "-w");
    EXPECT_EQ(usage.status, 0) << usage.text;
    EXPECT_NE(usage.text.find("===== Job Step " + stepId(running) + " =====\n"), std::string::npos) << usage.text;
    for (const char* block : {":\n\tResource: CPU\n\t\tsnapshot: ", "\tResource: Real Memory\n\t\tsnapshot: "})
        EXPECT_NE(usage.text.find(block), std::string::npos) << block << usage.text;

    std::ofstream(home + "/go") << "go\n";
    ASSERT_TRUE(waitUntil([&] { return history(running).rows == 1 && history(limited).rows == 1; })) << logs();
    EXPECT_TRUE(waitUntil([&] { return history(exclusive).rows == 1; })) << logs();
    EXPECT_EQ(command("", "cvcancel", std::to_string(unmet)).status, 0);
}

}  // namespace
