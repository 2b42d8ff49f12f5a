// A machine's recovery list after a restart: N steps put on it, one entry
// each, then each taken off by step in the order the releases come (the
// reverse of the order they were added, the worst case for a scan). The
// indexed list against the plain vector it replaced, which scanned for
// each step.
//
// Argument: steps on the machine.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "machines/RecoveryStepList.h"
#include "steps/cmStep.h"

namespace {

// Steps held by the benchmark for its whole run.
struct Steps {
    explicit Steps(int n) {
        for (int i = 0; i < n; ++i) {
            list.push_back(new cmStep);
            list.back()->get_ref("bench");
        }
    }
    ~Steps() {
        for (cmStep* s : list) s->rel_ref("bench");
    }
    std::vector<cmStep*> list;
};

void BM_IndexedRecoveryList(benchmark::State& state) {
    const Steps held(static_cast<int>(state.range(0)));
    const std::vector<cmStep*>& steps = held.list;
    for (auto _ : state) {
        RecoveryStepList list;
        for (cmStep* s : steps) list.push_back(s);
        for (auto it = steps.rbegin(); it != steps.rend(); ++it) list.forget(*it);
        benchmark::DoNotOptimize(list.size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ScannedRecoveryVector(benchmark::State& state) {
    const Steps held(static_cast<int>(state.range(0)));
    const std::vector<cmStep*>& steps = held.list;
    for (auto _ : state) {
        std::vector<cmStep*> list;
        for (cmStep* s : steps) list.push_back(s);
        for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
            auto found = std::find(list.begin(), list.end(), *it);
            if (found != list.end()) list.erase(found);
        }
        benchmark::DoNotOptimize(list.size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_IndexedRecoveryList)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_ScannedRecoveryVector)->Arg(100)->Arg(1000)->Arg(10000);

BENCHMARK_MAIN();
