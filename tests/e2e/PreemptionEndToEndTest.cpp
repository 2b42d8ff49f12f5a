// Preemption under the backfill scheduler on four emulated machines with the
// real master, central manager, schedd and startd: a step of class `high`
// that cannot start takes the machines of running steps of the classes it
// may preempt, suspending, vacating or removing each as its class's rule
// says, and only as many as it needs; a suspended step stands still and
// resumes where it was once the preemptor has ended, also across a restart
// of the central manager. Every job ends once, and the central manager's
// books end balanced.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "PeerKit.h"
#include "e2e/BackfillClusterFixture.h"
#include "fwork/AllCommands.h"
#include "support/Bounds.h"
#include "support/ForkAlone.h"

namespace {

// The daemon-information request's flag for the preemption state.
constexpr int kPreemptionState = 0x80;

class PreemptionEndToEndTest : public e2e::BackfillClusterFixture {
protected:
    // One step at a time per machine, of any of the classes.
    void SetUp() override {
        SetUpBackfillCluster("", {{"PREEMPTION_SUPPORT", "FULL"}}, "\n    CLASS = high lows lowv lowr other",
                             "\nclass high {\n    PREEMPT_CLASS = lows:ENOUGH:SUSPEND, lowv:ENOUGH:VACATE, lowr:ENOUGH:REMOVE\n}\n"
                             "class lows {\n}\nclass lowv {\n}\nclass lowr {\n}\nclass other {\n}\n");
    }

    void startCluster() {
        startMaster();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(logHas(dir + "/NegotiatorLog", "The BACKFILL scheduler will be used")) << log("NegotiatorLog");
        ASSERT_TRUE(waitUntil([&] { return idleMachines() == kMachines; }))
            << command(user.name, "cvstatus", "-L machine").text << logs();
    }

    // A job of class `job_class` of one step sleeping `seconds` on `nodes`
    // emulated machines.
    int submit(const std::string& name, const std::string& job_class, int nodes, int seconds) {
        const std::string path = home + "/" + name + ".cmd";
        std::ofstream file(path);
        file << "#!/bin/sh\n#@ job_name = " << name << "\n#@ initialdir = " << home << "\n#@ class = " << job_class
             << "\n";
        if (nodes > 1) file << "#@ job_type = parallel\n#@ node = " << nodes << "\n";
        file << "#@ wall_clock_limit = 900\n#@ executable = /bin/sleep\n#@ arguments = " << seconds << "\n#@ queue\n";
        file.close();
        std::system(("chown " + user.name + ": " + path).c_str());
        const e2e::Output out = command(user.name, "cvsubmit", name + ".cmd", home);
        const int job = submittedJob(out);
        EXPECT_GT(job, 0) << name << ": " << out.text;
        return job;
    }

    // The job's state as cvq abbreviates it ("R", "E", "I", ...), "" when
    // cvq lists it no more.
    std::string state(int job) {
        std::istringstream in(command(user.name, "cvq", "-r %id %st").text);
        for (std::string line; std::getline(in, line);)
            if (line.rfind(stepId(job) + "!", 0) == 0) return line.substr(line.find('!') + 1);
        return "";
    }
    bool statesAre(const std::map<int, std::string>& expected) {
        for (const auto& [job, st] : expected)
            if (state(job) != st) return false;
        return true;
    }
    std::string queue() { return command(user.name, "cvq", "").text; }

    // The startd's lines about the job: its runs (one per machine and run),
    // its suspensions and continuations (one per machine each), its ends.
    int runs(int job) { return countIn(dir + "/StartdLog", "step " + stepId(job) + " of"); }
    int suspensions(int job) { return countIn(dir + "/StartdLog", "step " + stepId(job) + " is suspended"); }
    int continuations(int job) { return countIn(dir + "/StartdLog", "step " + stepId(job) + " continues"); }
    int ends(int job) {
        int n = 0;
        for (const std::string& outcome : outcomes(job)) n += countIn(dir + "/StartdLog", outcome);
        return n;
    }
    // The beginnings of the startd's lines telling how one run of the job
    // on one machine ended.
    std::vector<std::string> outcomes(int job) {
        std::vector<std::string> lines;
        for (const char* how : {"exited", "signalled", "vacated"})
            lines.push_back("step " + stepId(job) + ": " + how);
        return lines;
    }
    // Where the first line of an end of the job is, npos when none is.
    size_t firstEndAt(int job) {
        size_t first = std::string::npos;
        for (const std::string& outcome : outcomes(job)) first = std::min(first, firstAt(outcome));
        return first;
    }

    // Where the first (or last) StartdLog line holding `fragment` is.
    size_t firstAt(const std::string& fragment) { return log("StartdLog").find(fragment); }
    size_t lastAt(const std::string& fragment) { return log("StartdLog").rfind(fragment); }

    // The times of the StartdLog lines holding `fragment`, in the log's
    // order, from their stamps.
    std::vector<time_t> timesOf(const std::string& fragment) {
        std::istringstream in(log("StartdLog"));
        std::vector<time_t> times;
        for (std::string line; std::getline(in, line);) {
            if (line.find(fragment) == std::string::npos) continue;
            if (const time_t t = stampOf(line)) times.push_back(t);
        }
        return times;
    }
    // The time of the `nth` (0 first, -1 last) StartdLog line holding
    // `fragment`; 0 when there is none.
    time_t timeOf(const std::string& fragment, int nth = 0) {
        const std::vector<time_t> times = timesOf(fragment);
        if (times.empty() || nth >= static_cast<int>(times.size())) return 0;
        return nth < 0 ? times.back() : times[nth];
    }
    // The emulated machines the job's runs started on.
    std::vector<std::string> machinesOf(int job) {
        const std::string mark = "step " + stepId(job) + " of " + user.name + " runs on the emulated machine ";
        std::vector<std::string> machines;
        const std::string text = log("StartdLog");
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
            const size_t from = at + mark.size();
            machines.push_back(text.substr(from, text.find(' ', from) - from));
        }
        return machines;
    }

    int idleMachines() {
        std::istringstream in(command(user.name, "cvstatus", "-L machine").text);
        int idle = 0;
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::vector<std::string> w;
            for (std::string word; words >> word;) w.push_back(word);
            idle += w.size() > 4 && w[0].rfind("emu", 0) == 0 && w[4] == "Idle";
        }
        return idle;
    }

    // Asks the central manager for its daemon-information dump, as an
    // administrator (root) over its Unix socket; the NegotiatorLog text the
    // dump wrote, "" when it did not come.
    std::string daemonInfoDump() {
        const std::string before = log("NegotiatorLog");
        const pid_t child = test_support::forkAlone();
        if (child < 0) return "";
        if (child == 0) {
            PeerKit client(CV_XactSchedd);
            const PeerSendResult sent = client.send(PeerAddress::unixSocket(dir + "/Corv_negotiator_stream"),
                                                    DaemonInfoCmd, {peer_int(kPreemptionState)}, false);
            _exit(sent.sent ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
        const std::string last = "BF PR: inventory, virtual space = V";
        std::string text;
        const bool written = waitUntil([&] {
            text = log("NegotiatorLog");
            if (text.size() < before.size()) return false;   // the log was turned over
            text = text.substr(before.size());
            const size_t start = text.find("DAEMON_INFO: Got request for daemon info.");
            if (start == std::string::npos) return false;
            text = text.substr(start);
            const size_t end = text.find(last);
            return end != std::string::npos && text.find('\n', end) != std::string::npos;
        }, 30);
        return written ? text : "";
    }

    // The dump lists every machine with its running steps and tasks
    // counted and recomputed from the steps; true when each machine has
    // both at 0 both ways.
    static bool everyMachineIsEmpty(const std::string& dump) {
        int machines = 0;
        for (size_t at = dump.find("BF PR: Analysis for machine emu"); at != std::string::npos;
             at = dump.find("BF PR: Analysis for machine emu", at + 1))
            ++machines;
        if (machines != kMachines) return false;
        for (const char* count : {"BF PR:   steps_running  (computed, real) = (", "BF PR:   tasks_running  (computed, real) = ("}) {
            int lines = 0;
            for (size_t at = dump.find(count); at != std::string::npos; at = dump.find(count, at + 1)) {
                ++lines;
                if (dump.compare(at + std::string(count).size(), 5, "0, 0)") != 0) return false;
            }
            if (lines != kMachines) return false;
        }
        return true;
    }

    // Once every job has ended: the central manager's books come to 0 on
    // every machine, and no dump on the way shows counts that disagree.
    void expectBalancedBooks() {
        std::string dump;
        bool mismatch = false;
        const bool empty = waitUntil([&] {
            dump = daemonInfoDump();
            mismatch = mismatch || dump.find("ERROR!!!") != std::string::npos;
            return mismatch || everyMachineIsEmpty(dump);
        });
        EXPECT_FALSE(mismatch) << dump;
        EXPECT_TRUE(empty) << dump << logs();
    }

    // Every job is in the schedd's history once, as `how` says.
    void expectEndedOnce(const std::map<int, std::string>& how) {
        ASSERT_TRUE(waitUntil([&] {
            for (const auto& [job, end] : how)
                if (history(job).rows == 0) return false;
            return true;
        }, 300)) << queue() << logs();
        for (const auto& [job, end] : how) {
            const e2e::Ended e = history(job);
            EXPECT_EQ(e.rows, 1) << job;
            EXPECT_EQ(e.how, end) << job;
        }
        EXPECT_EQ(queuedJobs(), 0);
        for (const auto& [job, ended] : historyAll()) EXPECT_EQ(ended.rows, 1) << job;
    }
};

TEST_F(PreemptionEndToEndTest, AHighJobSuspendsVacatesAndRemovesTheLowJobsAndTheyEndOnce) {
    startCluster();
    ASSERT_FALSE(HasFatalFailure());
    const int lows = submit("lows", "lows", 2, 60);
    const int lowv = submit("lowv", "lowv", 1, 40);
    const int lowr = submit("lowr", "lowr", 1, 60);
    ASSERT_TRUE(lows > 0 && lowv > 0 && lowr > 0);
    ASSERT_TRUE(waitUntil([&] { return statesAre({{lows, "R"}, {lowv, "R"}, {lowr, "R"}}); })) << queue() << logs();

    const int high = submit("high", "high", 4, 10);
    ASSERT_GT(high, 0);
    ASSERT_TRUE(waitUntil([&] { return runs(high) == 4; })) << queue() << logs();
    // The three were off their machines before the high job started there.
    const size_t high_started = firstAt("step " + stepId(high) + " of");
    EXPECT_EQ(suspensions(lows), 2) << log("StartdLog");
    EXPECT_LT(lastAt("step " + stepId(lows) + " is suspended"), high_started) << log("StartdLog");
    EXPECT_LT(firstEndAt(lowv), high_started) << log("StartdLog");
    EXPECT_LT(firstEndAt(lowr), high_started) << log("StartdLog");
    ASSERT_TRUE(waitUntil([&] { return history(lowr).rows == 1; })) << logs();
    EXPECT_EQ(history(lowr).how, "removed");
    // While the high job runs, the suspended job is preempted and the
    // vacated one waits in the queue.
    EXPECT_TRUE(waitUntil([&] { return statesAre({{lows, "E"}, {lowv, "I"}}) || history(high).rows > 0; }))
        << queue();
    EXPECT_EQ(history(high).rows, 0) << "the high job ran for 10 s only; the states above were not seen in time";

    ASSERT_TRUE(waitUntil([&] { return continuations(lows) == 2; }, 180)) << queue() << logs();
    EXPECT_EQ(history(high).how, "completed");
    EXPECT_EQ(runs(lows), 2) << "a suspended job continues; it does not start again\n" << log("StartdLog");

    expectEndedOnce({{lows, "completed"}, {lowv, "completed"}, {lowr, "removed"}, {high, "completed"}});
    // The suspended job's emulated clock stood still: on each machine it
    // ran its 60 s and ended later by the time it was suspended there.
    // The startd logs an end once it has kept it on disk, which a loaded
    // machine can delay: the allowance for that grows with the load, but
    // stays below the pause and below the part run before it, so that an
    // end later by either (the clock ran on while suspended, or started
    // again at the continuation) is still a fault.
    std::vector<time_t> expected_ends;
    time_t shortest_part = 0;
    const std::string lows_step = "step " + stepId(lows);
    for (const std::string& machine : machinesOf(lows)) {
        const time_t started = timeOf(lows_step + " of " + user.name + " runs on the emulated machine " + machine);
        const time_t suspended = timeOf(lows_step + " is suspended on the emulated machine " + machine);
        const time_t continued = timeOf(lows_step + " continues on the emulated machine " + machine, -1);
        ASSERT_TRUE(started > 0 && suspended >= started && continued > suspended) << machine << "\n"
                                                                                  << log("StartdLog");
        expected_ends.push_back(started + 60 + (continued - suspended));
        for (const time_t part : {continued - suspended, suspended - started})
            if (shortest_part == 0 || part < shortest_part) shortest_part = part;
    }
    std::vector<time_t> ended = timesOf(lows_step + ": exited");
    ASSERT_EQ(ended.size(), 2u) << log("StartdLog");
    ASSERT_EQ(expected_ends.size(), 2u) << log("StartdLog");
    std::sort(expected_ends.begin(), expected_ends.end());
    std::sort(ended.begin(), ended.end());
    const time_t allowance = std::min<time_t>(test_support::scaledBound(std::chrono::seconds(4)).count() / 1000,
                                              std::max<time_t>(4, shortest_part - 2));
    // The log's stamps are whole seconds: two seconds early is a rounding.
    for (size_t k = 0; k < ended.size(); ++k) {
        EXPECT_GE(ended[k], expected_ends[k] - 2) << k << "\n" << log("StartdLog");
        EXPECT_LE(ended[k], expected_ends[k] + allowance) << k << "\n" << log("StartdLog");
    }
    // The vacated job ran again from its start, and only the second run
    // ended by itself.
    EXPECT_EQ(runs(lowv), 2) << log("StartdLog");
    EXPECT_EQ(countIn(dir + "/StartdLog", "step " + stepId(lowv) + " of " + user.name +
                                              " runs on the emulated machine"),
              2);
    EXPECT_EQ(countIn(dir + "/StartdLog", "step " + stepId(lowv) + ": exited 0"), 1) << log("StartdLog");
    EXPECT_EQ(ends(lowv), 2) << log("StartdLog");
    EXPECT_EQ(runs(lowr), 1);
    EXPECT_EQ(countIn(dir + "/StartdLog", "step " + stepId(lowr) + ": exited 0"), 0) << log("StartdLog");
    expectBalancedBooks();
}

TEST_F(PreemptionEndToEndTest, AOneMachineHighJobPreemptsOneLowJobOnly) {
    startCluster();
    ASSERT_FALSE(HasFatalFailure());
    const int lows = submit("lows", "lows", 2, 40);
    const int lowv = submit("lowv", "lowv", 1, 40);
    const int lowr = submit("lowr", "lowr", 1, 40);
    ASSERT_TRUE(lows > 0 && lowv > 0 && lowr > 0);
    ASSERT_TRUE(waitUntil([&] { return statesAre({{lows, "R"}, {lowv, "R"}, {lowr, "R"}}); })) << queue() << logs();

    const int high = submit("high", "high", 1, 5);
    ASSERT_GT(high, 0);
    ASSERT_TRUE(waitUntil([&] { return runs(high) == 1; })) << queue() << logs();
    ASSERT_TRUE(waitUntil([&] { return history(high).rows == 1; })) << queue() << logs();
    EXPECT_EQ(history(high).how, "completed");

    // The startd suspended or killed the preempted job before the high job
    // started.
    const bool suspended = suspensions(lows) > 0;
    const bool vacated = countIn(dir + "/StartdLog", "killing step " + stepId(lowv) + ".") > 0;
    const bool removed = countIn(dir + "/StartdLog", "killing step " + stepId(lowr) + ".") > 0;
    EXPECT_EQ(suspended + vacated + removed, 1)
        << "suspended " << suspended << ", vacated " << vacated << ", removed " << removed << "\n"
        << log("StartdLog");
    expectEndedOnce({{lows, "completed"}, {lowv, "completed"}, {lowr, removed ? "removed" : "completed"},
                     {high, "completed"}});
    EXPECT_EQ(runs(lows), 2);
    EXPECT_EQ(suspensions(lows), suspended ? 2 : 0);
    EXPECT_EQ(continuations(lows), suspended ? 2 : 0);
    EXPECT_EQ(runs(lowv), vacated ? 2 : 1);
    EXPECT_EQ(runs(lowr), 1);
    expectBalancedBooks();
}

TEST_F(PreemptionEndToEndTest, ASuspendedJobStaysPreemptedAcrossACentralManagerRestartAndEndsOnce) {
    startCluster();
    ASSERT_FALSE(HasFatalFailure());
    // The high job may preempt only the lows job: the other class has no
    // rule.
    const int lows = submit("lows", "lows", 2, 40);
    const int other = submit("other", "other", 2, 60);
    ASSERT_TRUE(lows > 0 && other > 0);
    ASSERT_TRUE(waitUntil([&] { return statesAre({{lows, "R"}, {other, "R"}}); })) << queue() << logs();
    const int high = submit("high", "high", 2, 30);
    ASSERT_GT(high, 0);
    ASSERT_TRUE(waitUntil([&] { return runs(high) == 2 && state(lows) == "E"; })) << queue() << logs();
    EXPECT_EQ(suspensions(lows), 2);

    const pid_t old_cm = daemonPid("Corv_negotiator");
    ASSERT_GT(old_cm, 0);
    ASSERT_EQ(kill(old_cm, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] {
        const pid_t now = daemonPid("Corv_negotiator");
        return now > 0 && now != old_cm;
    })) << log("MasterLog");
    // The restarted central manager learns the steps again: the lows job
    // is still preempted while the high job runs.
    ASSERT_TRUE(waitUntil([&] { return statesAre({{lows, "E"}, {high, "R"}}) || history(high).rows > 0; }))
        << queue() << logs();
    EXPECT_EQ(history(high).rows, 0) << "the high job ended before the restarted central manager listed it";
    EXPECT_EQ(continuations(lows), 0) << log("StartdLog");

    expectEndedOnce({{lows, "completed"}, {other, "completed"}, {high, "completed"}});
    EXPECT_EQ(runs(lows), 2) << "the suspended job continues; it does not start again\n" << log("StartdLog");
    EXPECT_EQ(continuations(lows), 2) << log("StartdLog");
    EXPECT_EQ(countIn(dir + "/StartdLog", "step " + stepId(lows) + ": exited 0"), 2) << log("StartdLog");
    EXPECT_EQ(runs(other), 2);
    EXPECT_EQ(suspensions(other), 0);
    EXPECT_EQ(runs(high), 2);
    expectBalancedBooks();
}

}  // namespace
