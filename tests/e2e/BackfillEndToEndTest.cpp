// The backfill scheduler on four emulated machines with the real master,
// central manager, schedd and startd: a big job that cannot start gets a
// start time at the running job's expected end, a short job runs around it
// on a free machine, a long one that would delay it waits, and every job
// completes once.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e/BackfillClusterFixture.h"

namespace {

const char* const kRuns = " runs on the emulated machine ";

class BackfillEndToEndTest : public e2e::BackfillClusterFixture {
protected:
    // One step at a time per machine: a job takes whole machines.
    void SetUp() override { SetUpBackfillCluster(); }

    // A job of one step sleeping `seconds` on `nodes` emulated machines
    // with a wall-clock limit of `limit` seconds.
    int submit(const std::string& name, int nodes, int limit, int seconds) {
        const std::string path = home + "/" + name + ".cmd";
        std::ofstream file(path);
        file << "#!/bin/sh\n#@ job_name = " << name << "\n#@ initialdir = " << home << "\n";
        if (nodes > 1) file << "#@ job_type = parallel\n#@ node = " << nodes << "\n";
        file << "#@ wall_clock_limit = " << limit << "\n#@ executable = /bin/sleep\n#@ arguments = " << seconds
             << "\n#@ queue\n";
        file.close();
        std::system(("chown " + user.name + ": " + path).c_str());
        const e2e::Output out = command(user.name, "cvsubmit", name + ".cmd", home);
        const int job = submittedJob(out);
        EXPECT_GT(job, 0) << name << ": " << out.text;
        return job;
    }

    std::string state(int job) {
        std::istringstream in(command(user.name, "cvq", "-r %id %st").text);
        for (std::string line; std::getline(in, line);)
            if (line.rfind(stepId(job) + "!", 0) == 0) return line.substr(line.find('!') + 1);
        return "";
    }
    bool runs(int job) { return countIn(dir + "/StartdLog", "step " + stepId(job) + " of") > 0; }

    // The start time the job query gives a top dog ("cvq -s"), 0 while the
    // step is none.
    time_t topDogStart(int job) {
        const std::string text = command(user.name, "cvq", "-s " + stepId(job)).text;
        const std::string label = "Top dog estimated start time     : ";
        const size_t at = text.find(label);
        if (at == std::string::npos) return 0;
        struct tm tm {};
        if (!strptime(text.c_str() + at + label.size(), "%a %b %e %H:%M:%S %Y", &tm)) return 0;
        tm.tm_isdst = -1;
        return mktime(&tm);
    }
    // The time of the first StartdLog line that names the job's run, from
    // the log's "MM/DD HH:MM:SS" prefix, in this year.
    time_t startedAt(int job) {
        std::ifstream in(dir + "/StartdLog");
        const std::string needle = "step " + stepId(job) + " of";
        for (std::string line; std::getline(in, line);) {
            if (line.find(needle) == std::string::npos || line.find(kRuns) == std::string::npos) continue;
            return stampOf(line);
        }
        return 0;
    }

    // Each start time the central manager gave the job as a top dog in a
    // cycle, with that cycle's time, from its "BF PR: TopDog = ID, now = N,
    // future = F" lines.
    std::vector<std::pair<time_t, time_t>> topDogEstimates(int job) {
        std::vector<std::pair<time_t, time_t>> estimates;
        const std::string text = log("NegotiatorLog");
        const std::string mark = "BF PR: TopDog = " + stepId(job) + ", now = ";
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
            long now = 0, future = 0;
            if (std::sscanf(text.c_str() + at + mark.size(), "%ld, future = %ld", &now, &future) == 2)
                estimates.emplace_back(now, future);
        }
        return estimates;
    }

    // The time of the last StartdLog line telling that the job's run on
    // a machine ended by itself; 0 when there is none.
    time_t endedAt(int job) {
        std::ifstream in(dir + "/StartdLog");
        const std::string needle = "step " + stepId(job) + ": exited";
        time_t last = 0;
        for (std::string line; std::getline(in, line);)
            if (line.find(needle) != std::string::npos) last = stampOf(line);
        return last;
    }

    bool machinesReported() {
        const std::string text = command(user.name, "cvstatus", "-L machine").text;
        int idle = 0;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::vector<std::string> w;
            for (std::string word; words >> word;) w.push_back(word);
            idle += w.size() > 4 && w[0].rfind("emu", 0) == 0 && w[4] == "Idle";
        }
        return idle == kMachines;
    }
};

TEST_F(BackfillEndToEndTest, ABigJobGetsItsStartTimeAndAShortJobRunsAroundItWithoutDelayingIt) {
    startMaster();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(logHas(dir + "/NegotiatorLog", "The BACKFILL scheduler will be used")) << log("NegotiatorLog");
    ASSERT_TRUE(waitUntil([&] { return machinesReported(); }))
        << command(user.name, "cvstatus", "-L machine").text << logs();

    const int pair = submit("pair", 2, 60, 40);
    ASSERT_GT(pair, 0);
    ASSERT_TRUE(waitUntil([&] { return state(pair) == "R"; })) << command(user.name, "cvq", "").text << logs();
    const time_t pair_started = startedAt(pair);
    ASSERT_GT(pair_started, 0) << log("StartdLog");

    const int big = submit("big", 4, 60, 10);
    ASSERT_GT(big, 0);
    time_t estimate = 0;
    ASSERT_TRUE(waitUntil([&] { return (estimate = topDogStart(big)) > 0; }))
        << command(user.name, "cvq", "-s " + stepId(big)).text << logs();
    // The start the central manager computed and logged, no later than the
    // running job's expected end: its limit from when its start was
    // reported (a few seconds after the startd's run line under load).
    EXPECT_TRUE(logHas(dir + "/NegotiatorLog", "future = " + std::to_string(estimate) + ", VS = "))
        << estimate << "\n" << log("NegotiatorLog");
    EXPECT_GT(estimate, pair_started);
    EXPECT_LE(estimate, pair_started + 60 + 10);

    const int short_one = submit("short", 1, 30, 5);
    const int long_one = submit("long", 1, 120, 5);
    ASSERT_TRUE(short_one > 0 && long_one > 0);
    ASSERT_TRUE(waitUntil([&] { return runs(short_one); })) << command(user.name, "cvq", "-s " + stepId(short_one)).text
                                                             << logs();
    EXPECT_FALSE(runs(big));

    ASSERT_TRUE(waitUntil([&] { return runs(big); }, 180)) << command(user.name, "cvq", "-s " + stepId(big)).text
                                                           << logs();
    // The long job could have had the fourth machine all along; it waited
    // for the big one.
    EXPECT_FALSE(runs(long_one)) << log("StartdLog");
    const time_t big_started = startedAt(big);
    // The big job starts no later than its start time: while it waited,
    // every cycle before that time gave it the same start or an earlier
    // one, so no job that ran around it pushed it back. (When it starts
    // after that depends on how soon the ends of the others reach the
    // central manager, which a loaded machine delays.)
    std::string later;
    for (const auto& [now, future] : topDogEstimates(big))
        if (now < estimate && future > estimate)
            later += "cycle at " + std::to_string(now) + ": " + std::to_string(future) + "\n";
    EXPECT_EQ(later, "") << "the start time " << estimate << " was pushed back\n" << log("NegotiatorLog");
    // It needs every machine: it started once the pair had ended.
    EXPECT_GE(big_started, endedAt(pair)) << log("StartdLog");
    ASSERT_TRUE(waitUntil([&] { return history(short_one).rows == 1; })) << logs();
    EXPECT_LE(history(short_one).ended, big_started) << "the short job completed before the big job started";

    ASSERT_TRUE(waitUntil([&] {
        return history(pair).rows == 1 && history(big).rows == 1 && history(short_one).rows == 1 &&
               history(long_one).rows == 1;
    }, 300)) << command(user.name, "cvq", "").text
             << logs();
    for (int job : {pair, big, short_one, long_one}) {
        EXPECT_EQ(history(job).how, "completed") << job;
        EXPECT_EQ(countIn(dir + "/StartdLog", "step " + stepId(job) + " of"),
                  job == pair ? 2 : job == big ? 4 : 1)
            << "one run per machine of each job\n" << log("StartdLog");
    }
    EXPECT_LE(startedAt(big), startedAt(long_one));
}

}  // namespace
