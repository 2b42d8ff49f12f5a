#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/ClusterFixture.h"
#include "support/OtherUser.h"
#include "support/ExecPlan.h"

namespace {

// The free and maximum slots of the first class of cvclass's table.
struct ClassSlots {
    int free = -1, max = -1;
};
ClassSlots classSlots(const std::string& table) {
    std::istringstream in(table);
    std::string line;
    for (int i = 0; i < 3 && std::getline(in, line); ++i) {}
    ClassSlots slots;
    if (!std::getline(in, line)) return slots;
    std::istringstream row(line);
    std::string name, job_cpu, cpu;
    row >> name >> job_cpu >> cpu >> slots.free >> slots.max;
    return slots;
}

// The master's cluster on this machine and a second startd emulating four
// machines beside its own; 50 jobs of two ordinary users.
class ClusterTest : public e2e::ClusterFixture {
protected:
    static constexpr int kEmulated = 4;
    static constexpr int kJobs = 50;

    void SetUp() override {
        // One step at a time per machine, so the machine a job waits for is
        // one that is busy; the second user may have one job queued.
        limited = other_test_user();
        SetUpCluster(kEmulated, "MACHINE_UPDATE_INTERVAL = 2\nMIN_CM_CYCLE_DELAY = 1\nMAX_CM_CYCLE_DELAY = 2\n");
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(user.made) << "useradd failed";
        std::string admin = peer_test::readAll(dir + "/Corv_admin");
        const size_t open = admin.find("machine default {");
        ASSERT_NE(open, std::string::npos);
        admin.insert(open + std::string("machine default {").size(), "\n    MAX_STARTERS = 1");
        admin += "\nuser " + limited + " {\n    MAX_JOBS_QUEUED = 1\n}\n";
        std::ofstream(dir + "/Corv_admin") << admin;
        // This machine's startd listens on a port of its own (the schedd
        // reaches it through its Unix socket), so that the emulating startd
        // has the cluster's startd port on the emulated addresses.
        mkdir((dir + "/real").c_str(), 0755);
        writeChangedConfiguration(dir + "/real/Corv_config", {{"STARTD_STREAM_PORT", std::to_string(freePort())}});
        writeScript(dir + "/real/startd", "CORV_CONFIG=" + dir + "/real/Corv_config exec " +
                                              program("peers/startd/Corv_startd") + " \"$@\"\n");
        // The emulating startd: its own log and sockets, the cluster's ports.
        mkdir((dir + "/emu").c_str(), 0755);
        writeChangedConfiguration(dir + "/emu/Corv_config", {{"LOG_DIRECTORY", dir + "/emu"}});
        for (const std::string& who : {user.name, limited}) {
            const std::string home = dir + "/" + who;
            mkdir(home.c_str(), 0755);
            std::system(("chown " + who + ": " + home).c_str());
        }
    }
    std::string startdProgram() override { return dir + "/real/startd"; }

    void startEmulatingStartd() {
        test_support::ExecPlan plan(program("peers/startd/Corv_startd"),
                                    {"Corv_startd", "-f", "-e", "4", "-c", dir + "/emu"});
        plan.setenv("CORV_CONFIG", dir + "/emu/Corv_config");
        const pid_t pid = fork();
        if (pid == 0) plan.exec();
        ASSERT_GT(pid, 0);
        running.push_back(pid);
        ASSERT_TRUE(waitForLog(pid, "emu/StartdLog", "Corv_startd: emulates 4 machines, emu0001 to emu0004."))
            << log("emu/StartdLog");
    }

    // Submits a job of `owner` from its directory; answers its number.
    int submit(const std::string& owner, const std::string& name, const std::string& keywords,
               const std::string& script = "") {
        const std::string home = dir + "/" + owner;
        const std::string path = home + "/" + name + ".cmd";
        std::ofstream(path) << "#!/bin/sh\n#@ job_name = " << name << "\n#@ initialdir = " << home << "\n"
                            << e2e::limited(keywords) << "#@ output = " << name << ".out\n#@ error = " << name
                            << ".err\n#@ queue\n"
                            << script;
        std::system(("chown " + owner + ": " + path).c_str());
        const e2e::Output out = command(owner, "cvsubmit", name + ".cmd", home);
        const int job = submittedJob(out);
        EXPECT_GT(job, 0) << name << ": " << out.text;
        return job;
    }

    // The cvq line of a step ("HOST.N.0 owner ... ST ..."), or "".
    std::string cvqLine(const std::string& text, int job) {
        const std::string id = std::string(official_hostname().data()) + "." + std::to_string(job) + ".0";
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (line.rfind(id + " ", 0) == 0) return line;
        return "";
    }
    // The step's state column in cvq's standard listing.
    std::string cvqState(int job) {
        const std::string line = cvqLine(command(user.name, "cvq", "").text, job);
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;) w.push_back(word);
        // id, owner, submitted (date and time), ST, ...
        return w.size() > 4 ? w[4] : "";
    }
    bool cvqShows(int job, const std::string& state) {
        return waitUntil([&] { return cvqState(job) == state; }, 60);
    }

    std::string machine() const { return official_hostname().data(); }
    // The Startd column of the machine's line in cvstatus's machine listing
    // ("Busy", "Idle", ...).
    std::string machineState(const std::string& name) {
        std::istringstream in(command(user.name, "cvstatus", "-L machine").text);
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::vector<std::string> w;
            for (std::string word; words >> word;) w.push_back(word);
            // Name, Schedd, InQ, Act, Startd, ...
            if (w.size() > 4 && w[0] == name) return w[4];
        }
        return "";
    }

    peer_test::TestUser user;
    std::string limited;
};

// Fifty jobs through the master's cluster: serial ones and ones on two to
// four machines, a job held while it waits and released, one cancelled
// while it runs, the second of a user allowed one queued job (not queued
// until the first ends) and one no machine can take. cvq and cvstatus show
// what the central manager holds, and every job ends as it must in the
// schedd's history.
TEST_F(ClusterTest, FiftyJobsReachTheirEndStates) {
    startMaster();
    ASSERT_FALSE(HasFatalFailure());
    startEmulatingStartd();
    ASSERT_FALSE(HasFatalFailure());
    // cvstatus lists this machine and the four emulated ones.
    const std::vector<std::string> machines = {machine(), "emu0001", "emu0002", "emu0003", "emu0004"};
    std::string status;
    ASSERT_TRUE(waitUntil([&] {
        status = command(user.name, "cvstatus", "-L machine").text;
        for (const std::string& m : machines)
            if (status.find(m + " ") == std::string::npos && status.find(m + "\n") == std::string::npos) return false;
        return true;
    })) << status << logs();

    const std::string here = "#@ requirements = (Machine == \"" + machine() + "\")\n";
    std::map<int, std::string> expected;   // job -> how it ends in the history
    // Runs on this machine until it is told to end, as its owner.
    const int waiter = submit(user.name, "waiter", here, "id -un\nwhile [ ! -f go ]; do sleep 0.1; done\n");
    expected[waiter] = "completed";
    ASSERT_TRUE(cvqShows(waiter, "R")) << command(user.name, "cvq", "").text << logs();
    // Waits for this machine, so it is idle when it is held.
    const int held = submit(user.name, "held", here, "id -un\n");
    expected[held] = "completed";
    ASSERT_TRUE(cvqShows(held, "I")) << command(user.name, "cvq", "").text;
    e2e::Output hold = command(user.name, "cvhold", std::to_string(held));
    EXPECT_EQ(hold.status, 0) << hold.text;
    EXPECT_TRUE(cvqShows(held, "H")) << command(user.name, "cvq", "").text;
    // Runs on an emulated machine until it is cancelled.
    const int cancelled = submit(user.name, "cancelled", "#@ executable = /bin/sleep\n#@ arguments = 3600\n");
    expected[cancelled] = "removed";
    ASSERT_TRUE(cvqShows(cancelled, "R")) << command(user.name, "cvq", "").text << logs();
    // The second user's first job waits for this machine; the second is
    // over the user's limit of one queued job.
    const int first = submit(limited, "first", here, "id -un\n");
    expected[first] = "completed";
    ASSERT_TRUE(cvqShows(first, "I")) << command(user.name, "cvq", "").text;
    const int over = submit(limited, "over", "#@ executable = /bin/sleep\n#@ arguments = 1\n");
    expected[over] = "completed";
    EXPECT_TRUE(cvqShows(over, "NQ")) << command(user.name, "cvq", "").text;
    // Nothing has that much memory.
    const int unmatched = submit(user.name, "unmatched", "#@ requirements = (Memory > 1000000000)\n", "true\n");
    expected[unmatched] = "removed";
    EXPECT_TRUE(cvqShows(unmatched, "I")) << command(user.name, "cvq", "").text;

    // The rest: serial jobs and jobs on two to four machines.
    std::vector<int> parallel;
    for (int i = 0; static_cast<int>(expected.size()) < kJobs; ++i) {
        const int nodes = i % 4 == 3 ? 2 + (i / 4) % 3 : 1;
        std::string keywords = "#@ executable = /bin/sleep\n#@ arguments = 1\n";
        if (nodes > 1) keywords += "#@ job_type = parallel\n#@ node = " + std::to_string(nodes) + "\n";
        const int job = submit(user.name, "mix" + std::to_string(i), keywords);
        ASSERT_GT(job, 0);
        expected[job] = "completed";
        if (nodes > 1) parallel.push_back(job);
    }
    ASSERT_GE(parallel.size(), 9u);

    // What the central manager holds now.
    const std::string q = command(user.name, "cvq", "").text;
    EXPECT_EQ(cvqState(waiter), "R") << q;
    EXPECT_EQ(cvqState(held), "H") << q;
    EXPECT_EQ(cvqState(cancelled), "R") << q;
    EXPECT_EQ(cvqState(over), "NQ") << q;
    EXPECT_EQ(cvqState(unmatched), "I") << q;

    // cvstatus: this machine and the one the cancelled job runs on are busy.
    const std::string handed = "step " + stepId(cancelled) + " handed to the startd on ";
    const std::string schedd_log = log("ScheddLog");
    const size_t at = schedd_log.find(handed);
    ASSERT_NE(at, std::string::npos) << schedd_log;
    const std::string busy = schedd_log.substr(at + handed.size(), schedd_log.find('.', at + handed.size()) -
                                                                     at - handed.size());
    for (const std::string& m : {machine(), busy})
        EXPECT_TRUE(waitUntil([&] { return machineState(m) == "Busy"; }, 60))
            << m << "\n" << command(user.name, "cvstatus", "-L machine").text;

    // cvclass: the class every machine offers has fewer free slots than
    // slots while those jobs run (one starter per machine).
    const ClassSlots running = classSlots(command(user.name, "cvclass", "").text);
    EXPECT_EQ(running.max, 5) << command(user.name, "cvclass", "").text;
    EXPECT_LT(running.free, running.max) << command(user.name, "cvclass", "").text;

    e2e::Output cancel = command(user.name, "cvcancel", std::to_string(cancelled));
    EXPECT_EQ(cancel.status, 0) << cancel.text;
    std::ofstream(dir + "/" + user.name + "/go") << "go\n";
    // The waiter ends; the limited user's first job gets this machine, and
    // once it ended the job over the limit is queued and runs.
    for (int job : {waiter, first, over})
        ASSERT_TRUE(waitUntil([&] { return history(job).rows == 1; })) << job << "\n" << logs();
    EXPECT_EQ(cvqState(held), "H") << command(user.name, "cvq", "").text;
    e2e::Output release = command(user.name, "cvhold", "-r " + std::to_string(held));
    EXPECT_EQ(release.status, 0) << release.text;

    // Every job but the one nothing can take ends; then that one is cancelled.
    for (const auto& entry : expected) {
        const int job = entry.first;
        if (job == unmatched) continue;
        ASSERT_TRUE(waitUntil([&] { return history(job).rows == 1; }))
            << job << "\n" << command(user.name, "cvq", "").text << logs();
    }
    EXPECT_EQ(cvqState(unmatched), "I") << command(user.name, "cvq", "").text;
    EXPECT_EQ(countIn(dir + "/ScheddLog", "step " + stepId(unmatched) + " handed to the startd"), 0);
    cancel = command(user.name, "cvcancel", std::to_string(unmatched));
    EXPECT_EQ(cancel.status, 0) << cancel.text;
    ASSERT_TRUE(waitUntil([&] { return history(unmatched).rows == 1; })) << logs();

    for (const auto& [job, how] : expected) {
        const e2e::Ended e = history(job);
        EXPECT_EQ(e.rows, 1) << job;
        EXPECT_EQ(e.how, how) << job;
        if (how == "completed") {
            EXPECT_EQ(e.status, 0) << job;
        }
        EXPECT_LE(countIn(dir + "/ScheddLog", "JobCompletedCmd for step " + stepId(job) + " sent."), 1) << job;
    }
    EXPECT_EQ(queuedJobs(), 0);
    // The jobs on this machine ran as their owners.
    for (const auto& [who, name] : std::vector<std::pair<std::string, std::string>>{
             {user.name, "waiter"}, {user.name, "held"}, {limited, "first"}})
        EXPECT_EQ(peer_test::readAll(dir + "/" + who + "/" + name + ".out"), who + "\n") << name;
    // The jobs on several machines ran on as many.
    for (int job : parallel)
        EXPECT_GE(countIn(dir + "/ScheddLog", "step " + stepId(job) + " handed to the startd on "), 2) << job;
    // The central manager holds no job any more.
    EXPECT_TRUE(waitUntil([&] {
        return command(user.name, "cvq", "").text.find("There is currently no job status to report") !=
               std::string::npos;
    })) << command(user.name, "cvq", "").text;

    // Every slot is free again; the long listing says the same.
    EXPECT_TRUE(waitUntil([&] {
        const ClassSlots idle = classSlots(command(user.name, "cvclass", "").text);
        return idle.free == 5 && idle.max == 5;
    })) << command(user.name, "cvclass", "").text;
    EXPECT_NE(
        command(user.name, "cvclass", "-l").text.find("              Free_slots: 5\n           Maximum_slots: 5\n"),
        std::string::npos)
        << command(user.name, "cvclass", "-l").text;
    // The machine summary counts the five machines; no machine group is
    // configured, so they are all OTHERS.
    EXPECT_NE(command(user.name, "cvstatus", "-L machine").text.find("\nTotal Machines              5 machines"),
              std::string::npos)
        << command(user.name, "cvstatus", "-L machine").text;
    const std::string groups = command(user.name, "cvstatus", "-L machine_group").text;
    EXPECT_NE(groups.find("\nOTHERS "), std::string::npos) << groups;
    EXPECT_NE(groups.find("5     \n"), std::string::npos) << groups;
    // cvsummary over the schedd's history: each user's jobs and steps.
    const std::string summary = command(user.name, "cvsummary", "-d user").text;
    auto row = [](const std::string& name, int jobs) {
        char text[64];
        snprintf(text, sizeof text, "\n%-16.16s %6d %6d ", name.c_str(), jobs, jobs);
        return std::string(text);
    };
    EXPECT_NE(summary.find(row(user.name, kJobs - 2)), std::string::npos) << summary;
    EXPECT_NE(summary.find(row(limited, 2)), std::string::npos) << summary;
    EXPECT_NE(summary.find(row("TOTAL", kJobs)), std::string::npos) << summary;
}

}  // namespace
