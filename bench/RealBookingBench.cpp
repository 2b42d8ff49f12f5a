// The backfill scheduler's real booking of a step that starts, and its
// release: the tracker's requirement pass and real accounting on the
// daemon's pool, which books every machine's amounts for real and in every
// space from the current one to the last the step interferes with, and the
// release that gives back what the booked record holds. A step on 1,000
// and on 10,000 machines, over lines of 1, 10 and 1,000 spaces; reports the
// time per machine (booking and release together).
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <thread>

#include "BookingCluster.h"
#include "util/VirtualSpaces.h"

namespace {

constexpr int kMostMachines = 10000;
constexpr int kPoolThreads = 6;

// A backfill central manager with 10,000 machines; a running step on the
// first 1,000 and one on all 10,000.
struct Cluster : BookingCluster {
    Cluster() : BookingCluster("BACKFILL", kMostMachines, kPoolThreads) {
        steps[1000] = runningStep("rbench.1.0", 1000);
        steps[kMostMachines] = runningStep("rbench.2.0", kMostMachines);
    }
    std::map<int, cmStep*> steps;
};

// A line of `spaces` spaces a minute apart; a step placed now runs past
// every one of them.
void makeLine(int spaces) {
    VirtualSpaces& vs = virtual_spaces();
    vs.initialize();
    vs.setNumberVirtualSpaces(spaces);
    for (int v = 0; v < spaces; v++) vs.setTimeAtVirtualSpace(v, 1000000 + 60L * v);
    vs.setCurrentVirtualSpace(0);
    vs.setLastInterferingVirtualSpace(spaces - 1);
}

void BM_RealBookAndRelease(benchmark::State& state) {
    static Cluster* cluster = new Cluster;
    const int machine_count = static_cast<int>(state.range(0));
    const int spaces = static_cast<int>(state.range(1));
    cmStep* step = cluster->steps.at(machine_count);
    makeLine(spaces);
    for (auto _ : state) {
        step->lock();
        step->increment_count();
        step->decrement_count();
        step->unlock();
        while (step->releases_pending.load() > 0) std::this_thread::yield();
        BookingCluster::addEthernet(step);
    }
    state.counters["machines"] = machine_count;
    state.counters["spaces"] = spaces;
    state.counters["time_per_machine"] = benchmark::Counter(double(state.iterations()) * machine_count,
                                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RealBookAndRelease)
    ->ArgsProduct({{1000, kMostMachines}, {1, 10, 1000}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
