#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "job/CvError.h"
#include "job/Job.h"
#include "job/JobManagement.h"
#include "job/SubmitCall.h"
#include "e2e/ClusterFixture.h"
#include "support/Bounds.h"

namespace {

using test_support::kSanitized;

long envNumber(const char* name, long fallback) {
    const char* v = getenv(name);
    return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

// The run's figures. The defaults are the short form CI runs: 1,000 jobs of
// 0 to 4 s, a kill every 5 s on average and each daemon at most once per
// 15 s, so that within the run's 40 s or so every daemon dies at least once
// while steps run. The environment gives the long form
// (bench/chaos/run-chaos.sh: 2,000 jobs of 0 to 10 s, a kill every 10 s,
// each daemon at most once per 30 s).
struct Figures {
    long jobs = envNumber("CORV_CHAOS_JOBS", 1000);
    long longest = envNumber("CORV_CHAOS_LONGEST", 4);          // the longest job, in seconds
    long machines = envNumber("CORV_CHAOS_MACHINES", 50);
    long kill_every = envNumber("CORV_CHAOS_KILL_EVERY", 5);    // mean seconds between two kills
    long daemon_gap = envNumber("CORV_CHAOS_DAEMON_GAP", 15);   // seconds before a daemon is killed again
    unsigned long seed = static_cast<unsigned long>(envNumber("CORV_CHAOS_SEED", static_cast<long>(time(nullptr))));
};

// One job of the run: a step of `first` seconds and, for every third job,
// a second step of `second` seconds that depends on the first one's
// completion (-1: no second step).
struct JobPlan {
    int first = 0;
    int second = -1;
};

// What the emulated steps left in the startd's log, in its order: each run
// ("Corv_startd: step ID of OWNER runs on the emulated machine ...") and
// each end ("Corv_startd: step ID: its end is kept until its schedd took
// it.", written once the outcome is on disk and before it is handed on; the
// "exited N" line that follows may be lost with a startd killed just after
// the hand-over, and the kept line itself with one killed just after the
// outcome reached the disk: its successor then finds the outcome and says
// "Corv_startd: step ID on MACHINE ended before the restart (...)"). From
// its first end line on the startd holds the step's outcome and hands it
// on; the schedd can store an end only after that. So a run that starts
// after the step's end line is a step whose end was stored run again.
struct StepRuns {
    std::map<std::string, int> runs;
    std::map<std::string, size_t> first_run, first_end;  // line numbers
    std::vector<std::string> ran_after_end;              // "ID, run N"
};

StepRuns readStepRuns(const std::string& log) {
    static const std::string kStep = "Corv_startd: step ";
    StepRuns r;
    std::istringstream in(log);
    size_t number = 0;
    for (std::string line; std::getline(in, line); ++number) {
        const size_t at = line.find(kStep);
        if (at == std::string::npos) continue;
        const size_t from = at + kStep.size();
        const size_t end = line.find_first_of(" :", from);
        if (end == std::string::npos) continue;
        const std::string id = line.substr(from, end - from);
        if (line.compare(end, 9, ": exited ") == 0 ||
            line.compare(end, 43, ": its end is kept until its schedd took it.") == 0 ||
            line.find(" ended before the restart (", end) != std::string::npos) {
            r.first_end.emplace(id, number);
        } else if (line.compare(end, 4, " of ") == 0 &&
                   line.find(" runs on the emulated machine ", end) != std::string::npos) {
            const int run = ++r.runs[id];
            r.first_run.emplace(id, number);
            if (r.first_end.count(id)) r.ran_after_end.push_back(id + ", run " + std::to_string(run));
        }
    }
    return r;
}

// The steps the running startd has started and not yet ended, from its log
// since it began to emulate its machines. (The schedd's queue is no measure:
// a step stays running there until the schedd took its end, which the
// startd keeps meanwhile, so a startd killed then takes no step with it.)
int stepsRunningInStartd(const std::string& log) {
    static const std::string kBegun = "Corv_startd: emulates ";
    const size_t begun = log.rfind(kBegun);
    const StepRuns since = readStepRuns(begun == std::string::npos ? log : log.substr(begun));
    int running = 0;
    for (const auto& [id, line] : since.first_run) running += !since.first_end.count(id);
    return running;
}

struct Kill {
    double at;   // seconds into the run
    std::string daemon;
    pid_t pid, successor;
};

// The master's cluster with one startd emulating many machines, while a
// random daemon is killed with SIGKILL now and then and the master starts
// it again.
class ChaosTest : public e2e::ClusterFixture {
protected:
    void SetUp() override {
        if (kSanitized && !getenv("CORV_CHAOS_SANITIZED"))
            GTEST_SKIP() << "the chaos run is too slow under a sanitizer (CORV_CHAOS_SANITIZED=1 runs it)";
        SetUpCluster(static_cast<int>(figures.machines),
                     "MACHINE_UPDATE_INTERVAL = 2\nMIN_CM_CYCLE_DELAY = 1\nMAX_CM_CYCLE_DELAY = 2\n"
                     "RESTARTS_PER_HOUR = 120\n");
        if (IsSkipped() || HasFatalFailure()) return;
        writeScript(startdProgram(), "exec " + program("peers/startd/Corv_startd") + " -e " +
                                         std::to_string(figures.machines) + " \"$@\"\n");
    }
    std::string startdProgram() override { return dir + "/bin/emulating-startd"; }

    // Submits a job through the submit call; its number, or -1 when the
    // schedd did not take it.
    int submit(int i, const JobPlan& plan) {
        const std::string path = dir + "/job" + std::to_string(i) + ".cmd";
        std::ofstream file(path);
        file << "#!/bin/sh\n#@ step_name = first\n" << e2e::kJobLimit << "#@ executable = /bin/sleep\n#@ arguments = " << plan.first
             << "\n#@ initialdir = " << dir << "\n#@ queue\n";
        if (plan.second >= 0)
            file << "#@ step_name = second\n#@ dependency = (first == 0)\n" << e2e::kJobLimit << "#@ executable = /bin/sleep\n"
                 << "#@ arguments = " << plan.second << "\n#@ initialdir = " << dir << "\n#@ queue\n";
        file.close();
        JobManagement* jm = nullptr;
        Job* job = nullptr;
        CvError* err = nullptr;
        const int rc = cv_submit_xtnd(path.c_str(), &jm, &job, nullptr, nullptr, 10, nullptr, &err, 1);
        const int number = rc == 0 && job ? job->number() : -1;
        if (job) job->rel_ref(__PRETTY_FUNCTION__);
        delete jm;
        delete err;
        return number;
    }

    static std::string stepIdOf(int job, int step) {
        return std::string(official_hostname().data()) + "." + std::to_string(job) + "." + std::to_string(step);
    }

    double elapsed() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    }

    Figures figures;
    std::chrono::steady_clock::time_point begun = std::chrono::steady_clock::now();
};

// Every accepted job ends exactly once, completed; a step its startd took
// down with it runs again from the start and completes once; a step whose
// end was stored never runs again; a job's second step runs only after its
// first one completed.
TEST_F(ChaosTest, NoJobIsLostOrCompletedTwiceWhileDaemonsAreKilled) {
    std::printf("chaos: seed %lu, %ld jobs of 0 to %ld s on %ld emulated machines, a kill every %ld s on average, each "
                "daemon at most once per %ld s\n",
                figures.seed, figures.jobs, figures.longest, figures.machines, figures.kill_every, figures.daemon_gap);
    startMaster();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitUntil([&] {
        return logHas(dir + "/StartdLog", "Corv_startd: emulates " + std::to_string(figures.machines) + " machines");
    })) << log("StartdLog");
    begun = std::chrono::steady_clock::now();
    std::mt19937 random(static_cast<unsigned>(figures.seed));
    // The job lengths come from the seed too, drawn before the run; every
    // third job has a second step that waits for the first one.
    std::vector<JobPlan> plans(figures.jobs);
    for (size_t i = 0; i < plans.size(); ++i) {
        plans[i].first = static_cast<int>(random() % (figures.longest + 1));
        if (i % 3 == 2) plans[i].second = static_cast<int>(random() % (figures.longest + 1));
    }

    std::mutex mtx;
    std::vector<int> accepted;
    std::set<int> two_step;
    std::atomic<int> refused{0};
    std::atomic<bool> submitted{false};
    std::thread submitter([&] {
        for (int i = 0; static_cast<long>(accepted.size()) < figures.jobs && elapsed() < 600; ++i) {
            const JobPlan& plan = plans[accepted.size()];
            const int job = submit(i, plan);
            std::lock_guard<std::mutex> hold(mtx);
            if (job > 0) {
                accepted.push_back(job);
                if (plan.second >= 0) two_step.insert(job);
            } else {
                ++refused;
            }
        }
        submitted = true;
    });

    // Kills while jobs are submitted and until most have ended, and at
    // least until each daemon was killed once.
    const std::vector<std::string> daemons = {"Corv_negotiator", "Corv_schedd", "Corv_startd"};
    std::map<std::string, double> last_kill;
    int running_at_startd_kills = 0;
    std::vector<Kill> kills;
    auto ended = [&] {
        const std::map<int, e2e::Ended> all = historyAll();
        std::lock_guard<std::mutex> hold(mtx);
        int n = 0;
        for (int job : accepted) n += all.count(job);
        return n;
    };
    double next_kill = static_cast<double>(figures.kill_every);
    while (!submitted || last_kill.size() < daemons.size() || ended() < figures.jobs * 9 / 10) {
        if (elapsed() > 900) break;
        if (elapsed() < next_kill) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        std::vector<std::string> eligible;
        for (const std::string& d : daemons)
            if (!last_kill.count(d) || elapsed() - last_kill[d] >= static_cast<double>(figures.daemon_gap))
                eligible.push_back(d);
        if (eligible.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        const std::string victim = eligible[random() % eligible.size()];
        const pid_t pid = daemonPid(victim);
        ASSERT_GT(pid, 0) << victim;
        // Steps that run on the emulated machines when their startd dies.
        if (victim == "Corv_startd")
            running_at_startd_kills = std::max(running_at_startd_kills, stepsRunningInStartd(log("StartdLog")));
        ASSERT_EQ(kill(pid, SIGKILL), 0) << victim << " " << pid;
        Kill k{elapsed(), victim, pid, 0};
        last_kill[victim] = k.at;
        // The next kill comes after half to one and a half times the mean gap.
        next_kill = k.at + static_cast<double>(figures.kill_every) * (0.5 + (random() % 1000) / 1000.0);
        // The master starts it again.
        ASSERT_TRUE(waitUntil([&] { return (k.successor = daemonPid(victim)) != pid; }, 60))
            << victim << " was not started again\n" << logs();
        std::printf("chaos: %7.1f s  SIGKILL %-15s pid %d; started again as pid %d\n", k.at, victim.c_str(), pid,
                    k.successor);
        std::fflush(stdout);
        kills.push_back(k);
    }
    submitter.join();
    const double last_kill_at = kills.empty() ? 0.0 : kills.back().at;
    ASSERT_EQ(static_cast<long>(accepted.size()), figures.jobs) << "the schedd took too few jobs";
    // The jobs that are not in the history, the first few of them.
    auto not_ended = [&] {
        const std::map<int, e2e::Ended> all = historyAll();
        std::string ids;
        int n = 0;
        for (int job : accepted)
            if (!all.count(job) && n++ < 10)
                ids += " " + std::to_string(job) + (two_step.count(job) ? " (two steps)" : "");
        return ids;
    };
    ASSERT_TRUE(waitUntil([&] { return ended() == figures.jobs; }, 300))
        << ended() << " of " << figures.jobs << " jobs ended\nnot ended:" << not_ended() << "\n"
        << logs();
    const double drained = elapsed();

    // Every accepted job ended once, completed.
    int not_completed = 0;
    const std::map<int, e2e::Ended> all = historyAll();
    for (int job : accepted) {
        const e2e::Ended e = all.count(job) ? all.at(job) : e2e::Ended{};
        EXPECT_EQ(e.rows, 1) << job;
        EXPECT_EQ(e.how, "completed") << job;
        EXPECT_EQ(e.status, 0) << job;
        not_completed += e.how != "completed";
    }
    // A step its startd took down ran again from the start; a step whose
    // end was stored ran never again, and none was reported complete twice.
    const std::string schedd_log = log("ScheddLog.old") + log("ScheddLog");
    const StepRuns runs = readStepRuns(log("StartdLog.old") + log("StartdLog"));
    const std::map<std::string, int> vacated = countsBetween(schedd_log, "no longer runs step ", "; the step is vacated.");
    const std::map<std::string, int> completions = countsBetween(schedd_log, "JobCompletedCmd for step ", " sent.");
    // Each start the schedd takes from the central manager. (Not the line of
    // the startd's answer: that answer may die with a startd killed as it
    // took the order, while the order itself was carried out.)
    const std::map<std::string, int> starts = countsBetween(schedd_log, "Corv_schedd: step ", " of ");
    auto count = [](const std::map<std::string, int>& m, const std::string& step) {
        auto it = m.find(step);
        return it == m.end() ? 0 : it->second;
    };
    EXPECT_TRUE(runs.ran_after_end.empty())
        << runs.ran_after_end.size() << " runs of steps that had ended, the first: " << runs.ran_after_end.front();
    int twice = 0, total_runs = 0, reported = 0, steps = 0;
    for (int job : accepted) {
        const bool two = two_step.count(job) != 0;
        for (int n = 0; n < (two ? 2 : 1); ++n) {
            const std::string step = stepIdOf(job, n);
            ++steps;
            EXPECT_LE(count(completions, step), 1) << step;
            EXPECT_GE(count(runs.runs, step), 1) << step << " never ran";
            twice += count(completions, step) > 1;
            reported += count(completions, step) > 0;
            total_runs += count(runs.runs, step);
        }
        if (!two) continue;
        // The second step ran only after the first one had completed.
        const std::string first = stepIdOf(job, 0), second = stepIdOf(job, 1);
        ASSERT_TRUE(runs.first_end.count(first)) << first << " never ended";
        ASSERT_TRUE(runs.first_run.count(second)) << second << " never ran";
        EXPECT_GT(runs.first_run.at(second), runs.first_end.at(first)) << second << " ran before " << first << " ended";
    }
    // A handful of steps ran when the startd died: they were vacated.
    if (running_at_startd_kills >= 5) {
        EXPECT_FALSE(vacated.empty()) << running_at_startd_kills;
    }
    for (const auto& [step, times] : vacated) {
        EXPECT_GE(count(starts, step), 2) << step;
        EXPECT_GE(count(runs.runs, step), 2) << step << " did not run again";
        // (the report goes after the job reached the history: it may still
        // be on its way)
        EXPECT_LE(count(completions, step), 1) << step;
    }
    EXPECT_EQ(queuedJobs(), 0);
    // The master never gave up on a daemon.
    EXPECT_EQ(log("MasterLog").find("Corvane will be terminated"), std::string::npos) << log("MasterLog");

    std::map<std::string, int> per_daemon;
    for (const Kill& k : kills) ++per_daemon[k.daemon];
    std::printf("chaos: seed %lu; %zu kills (central manager %d, schedd %d, startd %d), the last at %.1f s\n",
                figures.seed, kills.size(), per_daemon["Corv_negotiator"], per_daemon["Corv_schedd"],
                per_daemon["Corv_startd"], last_kill_at);
    std::printf("chaos: %zu jobs accepted, %d submissions refused while a daemon was down; all %ld ended by %.1f s "
                "(%d not completed)\n",
                accepted.size(), refused.load(), figures.jobs, drained, not_completed);
    std::printf(
        "chaos: %zu of %d steps (%zu jobs of two dependent steps) vacated because their startd died and run "
        "again; %zu runs of steps that had ended; %d emulated runs; %d completions reported to the central "
        "manager, %d steps reported complete twice\n",
        vacated.size(), steps, two_step.size(), runs.ran_after_end.size(), total_runs, reported, twice);
    EXPECT_EQ(per_daemon.size(), daemons.size());
}

}  // namespace
