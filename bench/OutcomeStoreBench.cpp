// The startd keeping the ends of steps that ended together: one keepAll of
// N outcomes (1, 10, 100: a step's end on one host, a wave of a 100-machine
// step on emulated machines), each durable before it returns. The outcome
// files are removed between iterations, untimed. The directory lives in
// CORV_BENCH_DIR (default /tmp): disks differ in what a sync costs.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "OutcomeStore.h"

namespace {

std::vector<OutcomeStore::Outcome> ends_of_a_wave(int count) {
    std::vector<OutcomeStore::Outcome> ends;
    for (int i = 0; i < count; ++i) {
        char machine[16];
        snprintf(machine, sizeof machine, "emu%04d", i + 1);
        ends.push_back({"bench.example.com.42.0", machine, "exited 0", ""});
    }
    return ends;
}

void BM_KeepAll(benchmark::State& state) {
    const char* base = std::getenv("CORV_BENCH_DIR");
    std::string pattern = std::string(base ? base : "/tmp") + "/corv-outcome-bench.XXXXXX";
    if (!mkdtemp(pattern.data())) {
        state.SkipWithError("cannot make the directory");
        return;
    }
    OutcomeStore store;
    if (const std::string why = store.open(pattern, geteuid(), getegid()); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    for (auto _ : state) {
        std::vector<OutcomeStore::Outcome> kept = ends_of_a_wave(static_cast<int>(state.range(0)));
        std::vector<std::string> errors;
        store.keepAll(kept, errors);
        state.PauseTiming();
        for (size_t i = 0; i < kept.size(); ++i) {
            if (!errors[i].empty()) state.SkipWithError(errors[i].c_str());
            store.forget(kept[i].file);
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    std::system(("rm -rf " + pattern).c_str());
}
BENCHMARK(BM_KeepAll)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
