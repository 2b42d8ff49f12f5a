// The backfill time line's cost: booking a step's footprint into a window of
// spaces on every machine it uses and giving it back, adding a space to a
// line under many machines' amounts, sliding a probe space along a long
// line, and the memory a space costs. Each
// machine carries the amounts a booking touches (initiators, tasks, steps,
// exclusive use, a consumable resource, run-class count, adapter windows,
// memory); each already holds one running step that ends half way along
// the line, as a running cluster's machines do.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <vector>

#include "util/ResourceAmount.h"
#include "util/VirtualSpaces.h"

namespace {

constexpr int kAmountsPerMachine = 8;

struct MachineAmounts {
    std::vector<ResourceAmount<int>> counts;
    MachineAmounts() : counts(kAmountsPerMachine, ResourceAmount<int>(ResourceAmount<int>::USED_CONNOTATION)) {}
};

// A line of `spaces` spaces one minute apart and `machines` machines, each
// with one running step booked from now to the middle of the line.
struct Cluster {
    std::vector<MachineAmounts> machines;

    Cluster(int machine_count, int spaces) : machines(machine_count) {
        VirtualSpaces& vs = virtual_spaces();
        vs.initialize();
        vs.setTimeAtVirtualSpace(0, 1000000);
        for (int v = 1; v < spaces; v++) {
            vs.insertSpace(v);
            vs.setTimeAtVirtualSpace(v, 1000000 + 60L * v);
        }
        for (MachineAmounts& m : machines)
            for (ResourceAmount<int>& a : m.counts) a.increaseReal(1, spaces / 2);
    }
};

void BM_BookAndGiveBack(benchmark::State& state) {
    const int machine_count = static_cast<int>(state.range(0));
    const int spaces = static_cast<int>(state.range(1));
    Cluster cluster(machine_count, spaces);
    VirtualSpaces& vs = virtual_spaces();
    // The window of a step placed now that runs past every space.
    vs.setCurrentVirtualSpace(0);
    vs.setLastInterferingVirtualSpace(spaces - 1);
    for (auto _ : state) {
        for (MachineAmounts& m : cluster.machines)
            for (ResourceAmount<int>& a : m.counts) a.increaseVirtual(1);
        for (MachineAmounts& m : cluster.machines)
            for (ResourceAmount<int>& a : m.counts) a.decreaseVirtual(1);
    }
    state.counters["machines"] = machine_count;
    state.counters["spaces"] = spaces;
    state.SetItemsProcessed(state.iterations() * machine_count);
}
BENCHMARK(BM_BookAndGiveBack)
    ->ArgsProduct({{1000, 10000}, {1, 10, 1000}})
    ->Unit(benchmark::kMillisecond);

// A space added in the middle of a line of 1,000 spaces under 10,000
// machines' amounts, then removed again (the top-dog search's probe).
void BM_AddSpace(benchmark::State& state) {
    const int machine_count = static_cast<int>(state.range(0));
    Cluster cluster(machine_count, 1000);
    VirtualSpaces& vs = virtual_spaces();
    for (auto _ : state) {
        vs.insertSpace(500);
        vs.setTimeAtVirtualSpace(500, vs.getTimeAtVirtualSpace(499));
        vs.removeSpace(500);
    }
    state.counters["machines"] = machine_count;
}
BENCHMARK(BM_AddSpace)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The top-dog search's probe on a long line: added near the line's start,
// moved to a few candidate times far apart, then removed again (the
// search found no start) or kept (it became a top dog, and the next
// search's probe moves it first).
void BM_SlideProbe(benchmark::State& state) {
    const int spaces = static_cast<int>(state.range(0));
    const bool kept = state.range(1) != 0;
    Cluster cluster(0, spaces);
    VirtualSpaces& vs = virtual_spaces();
    const int far[] = {spaces * 3 / 4, spaces / 4, spaces / 2, spaces - 1};
    for (auto _ : state) {
        vs.insertSpace(1);
        int at = 1;
        for (int to : far) {
            vs.shiftSpace(at, to);
            at = to;
        }
        if (kept)
            vs.shiftSpace(at, 1);
        else
            vs.removeSpace(at);
        benchmark::DoNotOptimize(vs.vsMap(at));
        if (kept) vs.removeSpace(spaces / 3);
    }
    state.counters["spaces"] = spaces;
}
BENCHMARK(BM_SlideProbe)->ArgsProduct({{1000, 20000}, {0, 1}})->Unit(benchmark::kMicrosecond);

// Heap bytes per space: 10,000 spaces added to a line under the amounts of
// `machines` machines, and again after a step booked over all of them.
void BM_MemoryPerSpace(benchmark::State& state) {
    const int machine_count = static_cast<int>(state.range(0));
    constexpr int kSpaces = 10000;
    double per_space = 0, booked_per_space = 0;
    for (auto _ : state) {
        Cluster cluster(machine_count, 1);
        VirtualSpaces& vs = virtual_spaces();
        const size_t before = mallinfo2().uordblks;
        for (int v = 1; v < kSpaces; v++) {
            vs.insertSpace(v);
            vs.setTimeAtVirtualSpace(v, 1000000 + 60L * v);
        }
        const size_t added = mallinfo2().uordblks;
        vs.setCurrentVirtualSpace(0);
        vs.setLastInterferingVirtualSpace(kSpaces / 2);
        for (MachineAmounts& m : cluster.machines)
            for (ResourceAmount<int>& a : m.counts) a.decreaseVirtual(1);
        const size_t booked = mallinfo2().uordblks;
        per_space = static_cast<double>(added - before) / kSpaces;
        booked_per_space = static_cast<double>(booked - before) / kSpaces;
    }
    state.counters["bytes_per_space"] = per_space;
    state.counters["bytes_per_space_after_booking"] = booked_per_space;
    state.counters["machines"] = machine_count;
}
BENCHMARK(BM_MemoryPerSpace)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
