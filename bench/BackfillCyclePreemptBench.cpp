// Backfill dispatching cycles whose waiting steps may preempt, in the
// daemon's own objects, without sockets: machines of one initiator each
// (a job takes whole machines), PREEMPTION_SUPPORT = FULL, and a class
// "hi" that vacates the steps of class "batch" it needs.
//
// A first cycle starts the batch steps (their start orders are refused at
// once by the schedd's shut queue, so they stay placed and the next cycle
// sees them as pending: running candidates). The second cycle is timed.
//
// BM_PreemptionSearch: 1,000 batch steps of 10 machines each fill 10,000
// machines; the second cycle decides one waiting "hi" step needing 64 (or
// 640) machines, which only a preemption search can start (the first
// argument 0 times the same cycle without it). The larger step's keep pass
// tests some 63 candidates against its 640 machines. Counters: the
// search's figures from its summary line, and the attempts' machine visits.
//
// BM_CycleWithPreemptingSteps: BackfillCycleBench's mix of waiting steps
// (gen_workload.py, seed 1) in which every tenth step is of class "hi":
// the first cycle starts what fits, the second decides the rest, the "hi"
// steps trying preemption.
//
// Arguments: machines, steps (and for the cycle whether one step in ten
// is of class "hi": 0 gives the same cycle without preemption).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "BenchDaemon.h"
#include "JobMix.h"
#include "cm/RunPolicyText.h"
#include "config/MachineQueue.h"
#include "daemon/cm.h"
#include "job/Node.h"
#include "job/Task.h"
#include "machines/cmMachine.h"
#include "records/ClassRec.h"
#include "records/GroupRec.h"
#include "records/UserRec.h"
#include "scheduling/Hard.h"
#include "scheduling/JobStartPreemptCollection.h"
#include "scheduling/Scheduler.h"
#include "util/Printer.h"

namespace {

constexpr uint64_t kSearchLog = 0x100000;

struct Shape {
    int nodes = 1;
    int limit_minutes = 60;
    const char* cls = "batch";
};

struct Cluster : BenchDaemon {
    Cluster(int machine_count, size_t steps)
        : BenchDaemon("BACKFILL", "MAX_TOP_DOGS = " + std::to_string(steps + 2) +
                                      "\nPREEMPTION_SUPPORT = FULL\nclass hi {\n PREEMPT_CLASS = batch:ENOUGH:VACATE\n}\n"
                                      "class batch {\n}\n") {
        daemon->CMLoadAvgIncrement = 0.5;
        daemon->assignedqueue.update_delay_time(3600);
        user = cm::do_get_user("user");
        group = cm::do_get_group("group");
        const string run_policy = runPolicy("S:1:0 C:batch:1:0:0 C:hi:1:0:0");
        addAvailableMachines(machine_count, run_policy, machines);
        schedd = shutSchedd();
    }
    // The job-start collection is the process's own: the starts it still
    // holds (they wait for vacates the shut queue never sends) and their
    // preemptions leave with the cluster whose steps they name.
    ~Cluster() {
        JobStartPreemptCollection* collection = JobStartPreemptCollection::theInstance();
        LOCK_TRACE(lockNamedWrite, &daemon->serverpath.lock, "serverpath");
        daemon->lockQueues("bench");
        collection->locksem();
        while (collection->startingStepCount() > 0)
            collection->removeStartingCMStep(*collection->startingStepsBegin(), collection->startingStepsBegin());
        while (collection->preemptPendingStepCount() > 0)
            collection->destroyPreemptPendingStep(collection->preemptPendingStepsBegin());
        collection->unlocksem();
        daemon->unlockQueues("bench");
        LOCK_TRACE(unlockNamed, &daemon->serverpath.lock, "serverpath");
        dropCluster(steps, machines, schedd);
    }

    cmStep* addStep(const Shape& shape) {
        return addWholeMachineStep(steps, shape.nodes, shape.limit_minutes, user, group,
                                   ClassRec::get(daemon->classpath, shape.cls), schedd);
    }
    void cycle() { daemon->the_scheduler->do_dispatching(); }
    Hard* hard() { return dynamic_cast<Hard*>(daemon->the_scheduler); }

    int count(Step::state_code state, const char* cls) {
        ClassRec* rec = ClassRec::get(daemon->classpath, cls);
        int n = 0;
        for (cmStep* s : steps) n += s->state() == state && s->class_rec == rec;
        return n;
    }

    UserRec* user = nullptr;
    GroupRec* group = nullptr;
    cmMachine* schedd = nullptr;
    std::vector<cmMachine*> machines;
    std::vector<cmStep*> steps;
};

// The search's own lines go to a file of their own while the timed cycle
// runs; the figures are read from its summary line.
struct SearchLog {
    explicit SearchLog(const std::string& dir) : path(dir + "/search.log") {
        printer.openLog(path.c_str(), 0, false);
        printer.setFlags(kSearchLog);
        old = Printer::setDefPrinter(&printer);
    }
    ~SearchLog() { Printer::setDefPrinter(old); }
    // "|P_s|=..., preempt=..., ..." of the last search, "" when none ran.
    std::string summary() {
        std::ifstream in(path);
        std::string line, last;
        while (std::getline(in, line))
            if (line.find("BF PR: PREEMPT. |P_s|=") != std::string::npos) last = line;
        return last;
    }
    static int field(const std::string& line, const char* name) {
        const size_t at = line.find(name);
        return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + std::strlen(name));
    }

    std::string path;
    Printer printer;
    Printer* old = nullptr;
};

void BM_PreemptionSearch(benchmark::State& state) {
    const bool with_preemptor = state.range(0) != 0;
    const int needs = static_cast<int>(state.range(1));
    constexpr int kMachines = 10000;
    constexpr int kRunning = 1000;
    std::string summary;
    int started = 0;
    Hard::WalkCounts walks;
    for (auto _ : state) {
        state.PauseTiming();
        auto* cluster = new Cluster(kMachines, kRunning + 1);
        for (int i = 0; i < kRunning; ++i) cluster->addStep({kMachines / kRunning, 60 + i % 60, "batch"});
        cluster->cycle();
        if (with_preemptor) cluster->addStep({needs, 30, "hi"});
        cluster->hard()->walk_counts = {};
        {
            SearchLog log(cluster->dir);
            state.ResumeTiming();
            cluster->cycle();
            state.PauseTiming();
            summary = log.summary();
        }
        walks = cluster->hard()->walk_counts;
        started = kRunning - cluster->count(Step::STATE_IDLE, "batch");
        delete cluster;
        state.ResumeTiming();
    }
    state.counters["running"] = started;
    state.counters["candidates"] = SearchLog::field(summary, "|P_s|=");
    state.counters["preempted"] = SearchLog::field(summary, "preempt=");
    state.counters["binary_search"] = SearchLog::field(summary, "binary search=");
    state.counters["kept"] = SearchLog::field(summary, "minimization=");
    state.counters["machines_visited"] = static_cast<double>(walks.machines_visited);
    state.counters["check_resources"] = static_cast<double>(walks.resource_checks);
}
BENCHMARK(BM_PreemptionSearch)
    ->Args({0, 64})
    ->Args({1, 64})
    ->Args({1, 640})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The job mix for `machines` x `steps`, every tenth step of class "hi" when
// `preempting`; empty when there is no mix.
std::vector<Shape> mix(int machines, int steps, bool preempting) {
    std::vector<Shape> rows = readJobMix<Shape>(machines, steps);
    if (preempting)
        for (size_t i = 9; i < rows.size(); i += 10) rows[i].cls = "hi";
    return rows;
}

void BM_CycleWithPreemptingSteps(benchmark::State& state) {
    const int m = static_cast<int>(state.range(0));
    const int s = static_cast<int>(state.range(1));
    const std::vector<Shape> rows = mix(m, s, state.range(2) != 0);
    if (static_cast<int>(rows.size()) != s) {
        state.SkipWithError("no job mix: set CORV_WORKLOAD or CORV_WORKLOAD_GEN");
        return;
    }
    int searches = 0, preempting = 0, idle_hi = 0;
    Hard::WalkCounts walks;
    for (auto _ : state) {
        state.PauseTiming();
        auto* cluster = new Cluster(m, rows.size());
        for (const Shape& r : rows) cluster->addStep(r);
        cluster->cycle();
        cluster->hard()->walk_counts = {};
        {
            SearchLog log(cluster->dir);
            state.ResumeTiming();
            cluster->cycle();
            state.PauseTiming();
            std::ifstream in(log.path);
            std::string line;
            searches = preempting = 0;
            while (std::getline(in, line)) {
                searches += line.find("BF PR: schedule_step_using_preemption(") != std::string::npos;
                preempting += line.find("BF PR: PREEMPT. |P_s|=") != std::string::npos;
            }
        }
        walks = cluster->hard()->walk_counts;
        idle_hi = cluster->count(Step::STATE_IDLE, "hi");
        delete cluster;
        state.ResumeTiming();
    }
    state.counters["searches"] = searches;
    state.counters["started_by_preemption"] = preempting;
    state.counters["hi_still_waiting"] = idle_hi;
    state.counters["machines_visited"] = static_cast<double>(walks.machines_visited);
    state.counters["check_resources"] = static_cast<double>(walks.resource_checks);
}
BENCHMARK(BM_CycleWithPreemptingSteps)
    ->Args({1000, 1000, 0})
    ->Args({1000, 1000, 1})
    ->Args({2000, 2000, 0})
    ->Args({2000, 2000, 1})
    ->Args({5000, 5000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
