// Booking and releasing one running step on 1,000 machines, as the
// running-queue filing books a step that arrives running and the release
// gives it back: the tracker's requirement pass and the release on the
// daemon's pool, the booking machine by machine. Reports the time per
// machine (booking and release together).
#include <benchmark/benchmark.h>

#include <thread>

#include "BookingCluster.h"

namespace {

constexpr int kMachines = 1000;
constexpr int kPoolThreads = 6;

void BM_BookAndReleaseOneStep(benchmark::State& state) {
    static BookingCluster* cluster = new BookingCluster("HOLD_AND_DEFER", kMachines, kPoolThreads);
    static cmStep* step = cluster->runningStep("bench.1.0", kMachines);
    for (auto _ : state) {
        step->increment_count();
        step->decrement_count();
        while (step->releases_pending.load() > 0) std::this_thread::yield();
        BookingCluster::addEthernet(step);
    }
    state.counters["time_per_machine"] =
        benchmark::Counter(double(state.iterations()) * kMachines, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BookAndReleaseOneStep)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
