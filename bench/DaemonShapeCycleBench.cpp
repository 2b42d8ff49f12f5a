// One backfill dispatching cycle in the daemon's own shape, in the daemon's
// objects without sockets: MAX_TOP_DOGS 1 (as etc/ sets it), M machines of
// one initiator each filed into their machine groups as the startd intake
// files them, nine in ten of them busy with a running one-machine step (a
// first cycle started them; start orders are refused by the schedd's shut
// queue, so they stay placed), and S waiting steps of the benchmark's job
// mix (sizes and wall-clock limits from gen_workload.py) decided in the
// measured cycle while machine changes arrive: a second thread tells the
// scheduler of one machine's change (under the machine's lock, as a step's
// end does) every CORV_CHANGE_US microseconds (default 2000), machine after
// machine round the pool. The notices change no machine's state, so every
// decision is the same whenever they come; what they move is how much of
// the machines' evaluation a step's vector map does again.
//
// The mix: CORV_WORKLOAD or gen_workload.py as bench/JobMix.h says; the
// clock stands at CORV_BENCH_CLOCK seconds when set. Each run's label is a
// digest of every waiting step's decision (its state, top-dog flag, start
// time less its considered time, run machines and messages);
// CORV_DECISIONS names a file to write the decisions to, one step a line.
// Counters: the cycle's CPU time on the cycle's thread (cpu_s), the changes
// told during it, and the maps of one shape taken refreshed or given up.
// BM_DaemonShapeSecondCycle measures the cycle after that one (changes
// arriving in both), whose waiting steps have maps of their own; but the
// steps the first cycle placed hold the free machines (the shut queue
// never starts them), so it passes every waiting step but the top dog
// over before its map. BM_DaemonShapeOwnMaps measures what it would pay
// for them once a machine is free: each stale own map brought up to date.
// BM_DaemonShapeBurstCycle is the daemon's first cycle after a burst of
// submissions, in the scale harness's shape: no machine busy, fifteen
// initiators a machine and not-shared steps (as bench/scale submits them),
// and one free machine that no step's class can use, so the count of idle
// machines never falls to none: the cycle places a step on every other
// machine, and each later step is refused every machine placed before it
// and lists each in its message (a harness run at 5,000 x 50,000 spent a
// first cycle of 185 s so; with no idle machine counted the steps stop
// before the walk, and the cycle is short).
//
// Arguments: machines, waiting steps.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchDaemon.h"
#include "JobMix.h"
#include "cm/RunPolicyText.h"
#include "daemon/cm.h"
#include "machines/StepScheduleResult.h"
#include "machines/cmMachine.h"
#include "scheduling/Hard.h"
#include "scheduling/Scheduler.h"
#include "scheduling/SchedulingServices.h"
#include "scheduling/StepVectorMap.h"
#include "scheduling/VectorMapShares.h"
#include "thread/Clock.h"
#include "thread/LockTrace.h"

namespace {

struct MixRow {
    int nodes = 1;
    int limit_minutes = 1;
};

// The cluster before the measured cycle: how many machines in ten a
// running step holds, the machines' run policy, whether the steps ask for
// not-shared nodes.
struct Shape {
    int busy_tenths;
    const char* run_policy;
    bool not_shared;
    // The run policy of one more machine, named "spare", when there is one.
    const char* last_run_policy = nullptr;
};
constexpr Shape kNineInTenBusy{9, "S:1:0 C:batch:1:0:0", false};
constexpr Shape kBurst{0, "S:15:0 C:batch:15:0:0", true, "S:15:0 C:other:15:0:0"};
constexpr long kRunningLimitMinutes = 600;

struct Cluster : BenchDaemon {
    Cluster(int machine_count, const std::vector<MixRow>& rows, const Shape& shape)
        : BenchDaemon("BACKFILL", "MAX_TOP_DOGS = 1\n") {
        daemon->CMLoadAvgIncrement = 0.5;
        daemon->assignedqueue.update_delay_time(3600);
        hard = dynamic_cast<Hard*>(daemon->the_scheduler);
        user = cm::do_get_user("user");
        group = cm::do_get_group("group");
        cls = daemon->classpath.do_get(const_cast<char*>("batch"));
        // Class batch; with one starter and one initiator a step takes
        // whole machines, with more it asks for them not shared.
        const int spare = shape.last_run_policy ? 1 : 0;
        addAvailableMachines(machine_count - spare, runPolicy(shape.run_policy), machines);
        if (spare) {
            auto* last = dynamic_cast<cmMachine*>(Machine::get_machine("spare"));
            makeAvailable(last, runPolicy(shape.last_run_policy), last->machprio);
            machines.push_back(last);
        }
        for (cmMachine* m : machines) hard->groupMachine(m);
        schedd = shutSchedd();
        // The running steps first: they take busy_tenths machines in ten.
        const int busy = machine_count * shape.busy_tenths / 10;
        for (int i = 0; i < busy; ++i) addStep(shape, 1, kRunningLimitMinutes);
        hard->do_dispatching();
        // The mix's order is its priority order, after the running ones.
        for (const MixRow& row : rows) {
            addStep(shape, row.nodes, row.limit_minutes);
            waiting.push_back(running.back());
        }
    }

    ~Cluster() { dropCluster(running, machines, schedd); }

    void addStep(const Shape& shape, int nodes, long limit_minutes) {
        cmStep* step = addWholeMachineStep(running, nodes, limit_minutes, user, group, cls, schedd);
        if (shape.not_shared) step->nodeUsage(Step::NOT_SHARED);
    }

    // One line per waiting step, in the mix's order.
    std::string decisions() const { return decision_lines(waiting); }

    Hard* hard = nullptr;
    UserRec* user = nullptr;
    GroupRec* group = nullptr;
    ClassRec* cls = nullptr;
    cmMachine* schedd = nullptr;
    std::vector<cmMachine*> machines;
    std::vector<cmStep*> running;  // every step, the waiting ones last
    std::vector<cmStep*> waiting;
};

// Tells the scheduler of one machine's change every `period`, round the
// pool, from its own thread until stopped; counts what it told.
class ChangeStream {
public:
    ChangeStream(Cluster& cluster, std::chrono::microseconds period)
        : cluster_(cluster), period_(period), thread_([this] { run(); }) {}
    ~ChangeStream() { stop(); }
    long stop() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
        return told_;
    }

private:
    void run() {
        size_t next = 0;
        std::unique_lock<std::mutex> hold(mutex_);
        while (!wake_.wait_for(hold, period_, [this] { return stopping_; })) {
            cmMachine* m = cluster_.machines[next];
            next = (next + 7919) % cluster_.machines.size();
            hold.unlock();
            lockMachineWrite(m->machine_lock(), m->name.data(), __PRETTY_FUNCTION__, __LINE__);
            cluster_.hard->inform_changes(m);
            unlockMachine(m->machine_lock(), m->name.data(), __PRETTY_FUNCTION__, __LINE__);
            ++told_;
            hold.lock();
        }
    }

    Cluster& cluster_;
    const std::chrono::microseconds period_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    long told_ = 0;
    std::thread thread_;
};

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// FNV-1a, 64 bits, as hex.
std::string digest(const std::string& text) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return hex;
}

// Runs `cycles` dispatching cycles, each while changes arrive, and gives
// the last one's figures: the first cycle decides steps whose maps are all
// fresh; from the second on the waiting steps have maps of their own from
// the cycle before.
void runDaemonShapeCycles(benchmark::State& state, int cycles, const Shape& shape = kNineInTenBusy) {
    const int m = static_cast<int>(state.range(0));
    const int s = static_cast<int>(state.range(1));
    const std::vector<MixRow> rows = readJobMix<MixRow>(m, s);
    if (static_cast<int>(rows.size()) != s) {
        state.SkipWithError("no job mix: set CORV_WORKLOAD or CORV_WORKLOAD_GEN");
        return;
    }
    const std::unique_ptr<ManualClock> stopped = clock_stopped_if_asked();
    const char* period_text = std::getenv("CORV_CHANGE_US");
    const std::chrono::microseconds period(period_text ? std::strtol(period_text, nullptr, 10) : 2000);
    double cpu = 0;
    long told = 0;
    scheduling::VectorMapShares::Outcomes maps;
    std::string decisions;
    for (auto _ : state) {
        state.PauseTiming();
        auto* cluster = new Cluster(m, rows, shape);
        for (int earlier = 1; earlier < cycles; ++earlier) {
            ChangeStream changes(*cluster, period);
            cluster->hard->do_dispatching();
        }
        const scheduling::VectorMapShares::Outcomes before = cluster->hard->vector_map_shares->outcomes();
        state.ResumeTiming();
        {
            ChangeStream changes(*cluster, period);
            const double began = threadCpuSeconds();
            cluster->hard->do_dispatching();
            cpu = threadCpuSeconds() - began;
            told = changes.stop();
        }
        state.PauseTiming();
        const scheduling::VectorMapShares::Outcomes after = cluster->hard->vector_map_shares->outcomes();
        maps = {after.refreshed - before.refreshed, after.given_up - before.given_up};
        decisions = cluster->decisions();
        delete cluster;
        state.ResumeTiming();
    }
    if (stopped) Clock::install(nullptr);
    state.SetLabel("decisions=" + digest(decisions));
    if (const char* path = std::getenv("CORV_DECISIONS")) std::ofstream(path) << decisions;
    state.counters["cpu_s"] = cpu;
    state.counters["changes_told"] = static_cast<double>(told);
    state.counters["change_period_us"] = static_cast<double>(period.count());
    state.counters["maps_refreshed"] = static_cast<double>(maps.refreshed);
    state.counters["maps_given_up"] = static_cast<double>(maps.given_up);
}

void BM_DaemonShapeCycle(benchmark::State& state) { runDaemonShapeCycles(state, 1); }

// The second cycle: the waiting steps have their own maps.
void BM_DaemonShapeSecondCycle(benchmark::State& state) { runDaemonShapeCycles(state, 2); }

// The first cycle after a burst, every machine free.
void BM_DaemonShapeBurstCycle(benchmark::State& state) { runDaemonShapeCycles(state, 1, kBurst); }

// Every waiting step's own map: its usable count, entry per machine,
// reasons and decision record, one step a line.
std::string ownMaps(const Cluster& cluster) {
    std::string out;
    for (cmStep* step : cluster.waiting) {
        out += std::to_string(step->machine_usable) + " ";
        for (cmMachine* m : cluster.machines) out += std::to_string(scheduling::machine_tasks(step, m)) + ",";
        out += " ";
        for (const char* c = step->static_reasons.data(); c && *c; ++c) out += *c == '\n' ? '|' : *c;
        out += " record=";
        if (step->schedule_result)
            for (const StepScheduleResult::MachineResult& r : step->schedule_result->results())
                out += r.machine + ":" + std::to_string(r.id) + ":" + r.text + ";";
        out += "\n";
    }
    return out;
}

// The waiting steps' own maps brought up to date, as a cycle does before
// it decides a step whose map is stale, after the first cycle built them
// and CORV_OWN_MAP_CHANGES machines (default 5, evenly spread over the
// pool) were told changed: what each cycle of a daemon pays per waiting step
// once free machines let the cycle past the top dog (each in a decision
// record of its own, as the cycle opens and files it). cpu_s is the thread
// CPU time of the refreshes; the label a digest of the maps.
void BM_DaemonShapeOwnMaps(benchmark::State& state) {
    const int m = static_cast<int>(state.range(0));
    const int s = static_cast<int>(state.range(1));
    const std::vector<MixRow> rows = readJobMix<MixRow>(m, s);
    if (static_cast<int>(rows.size()) != s) {
        state.SkipWithError("no job mix: set CORV_WORKLOAD or CORV_WORKLOAD_GEN");
        return;
    }
    const std::unique_ptr<ManualClock> stopped = clock_stopped_if_asked();
    const char* changes_text = std::getenv("CORV_OWN_MAP_CHANGES");
    const long changes = changes_text ? std::strtol(changes_text, nullptr, 10) : 5;
    double cpu = 0;
    long refreshed = 0;
    std::string maps;
    for (auto _ : state) {
        state.PauseTiming();
        auto* cluster = new Cluster(m, rows, kNineInTenBusy);
        cluster->hard->do_dispatching();
        for (long k = 0; k < changes; ++k) {
            // Evenly spread: the first changed machine a step's walk meets
            // is one (changes + 1)th of the way along the pool.
            const size_t at = static_cast<size_t>(k + 1) * cluster->machines.size() / static_cast<size_t>(changes + 1);
            cmMachine* changed = cluster->machines[at];
            lockMachineWrite(changed->machine_lock(), changed->name.data(), __PRETTY_FUNCTION__, __LINE__);
            cluster->hard->inform_changes(changed);
            unlockMachine(changed->machine_lock(), changed->name.data(), __PRETTY_FUNCTION__, __LINE__);
        }
        state.ResumeTiming();
        refreshed = 0;
        const int machine_number = SchedulingServices::current()->machineNumber();
        const double began = threadCpuSeconds();
        for (cmStep* step : cluster->waiting) {
            if (!cluster->hard->vector_map_stale(step, machine_number)) continue;
            // In the step's decision record, as the cycle writes it.
            StepScheduleResult::setupScheduleResult(step);
            cluster->hard->create_vector_map(step, 0);
            StepScheduleResult::transferScheduleResult(step);
            ++refreshed;
        }
        cpu = threadCpuSeconds() - began;
        state.PauseTiming();
        maps = ownMaps(*cluster);
        delete cluster;
        state.ResumeTiming();
    }
    if (stopped) Clock::install(nullptr);
    state.SetLabel("maps=" + digest(maps));
    if (const char* path = std::getenv("CORV_DECISIONS")) std::ofstream(path) << maps;
    state.counters["cpu_s"] = cpu;
    state.counters["changes_told"] = static_cast<double>(changes);
    state.counters["maps_refreshed"] = static_cast<double>(refreshed);
}

// Machines x steps, one iteration each.
void shapes(benchmark::internal::Benchmark* b) {
    for (const auto& [machines, steps] : {std::pair{300, 3000}, {1000, 10000}, {5000, 50000}}) b->Args({machines, steps});
    b->Unit(benchmark::kMillisecond)->Iterations(1);
}

BENCHMARK(BM_DaemonShapeCycle)->Apply(shapes);
BENCHMARK(BM_DaemonShapeSecondCycle)->Apply(shapes);
BENCHMARK(BM_DaemonShapeOwnMaps)->Apply(shapes);
BENCHMARK(BM_DaemonShapeBurstCycle)->Apply(shapes)->Args({2000, 20000});

}  // namespace

BENCHMARK_MAIN();
