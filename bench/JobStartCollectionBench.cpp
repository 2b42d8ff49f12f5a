// The job-start collection's lookups of a step's starting entry, as the
// job events and the sweep make them once per held start and cycle: through
// the collection's index from step to entries, and, for comparison, by the
// walk of the starting list a lookup would otherwise make (quadratic in the
// number of held starts over a whole pass).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "scheduling/JobStartPreemptCollection.h"
#include "steps/cmStep.h"

namespace {

// `count` held starts, one per step, in the process's collection.
struct HeldStarts {
    std::vector<cmStep*> steps;
    JobStartPreemptCollection* collection = JobStartPreemptCollection::theInstance();

    explicit HeldStarts(int count) {
        collection->locksem();
        for (int i = 0; i < count; ++i) {
            auto* step = new cmStep;
            step->get_ref("bench");
            step->id(string(("bench." + std::to_string(i) + ".0").c_str()));
            steps.push_back(step);
            collection->insertStartingCMStepContainer(new StartingCMStepContainer(step));
        }
    }
    ~HeldStarts() {
        while (collection->startingStepCount() > 0)
            collection->removeStartingCMStep(*collection->startingStepsBegin(), collection->startingStepsBegin());
        collection->unlocksem();
        for (cmStep* s : steps) s->rel_ref("bench");
    }
};

// One lookup per held start through the index.
void BM_FindEveryStartThroughTheIndex(benchmark::State& state) {
    HeldStarts held(static_cast<int>(state.range(0)));
    for (auto _ : state)
        for (cmStep* s : held.steps) benchmark::DoNotOptimize(held.collection->findStartingStep(s));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FindEveryStartThroughTheIndex)->Arg(100)->Arg(1000)->Arg(10000);

// The same lookups by a walk of the starting list from its front.
void BM_FindEveryStartByAWalk(benchmark::State& state) {
    HeldStarts held(static_cast<int>(state.range(0)));
    for (auto _ : state)
        for (cmStep* s : held.steps)
            benchmark::DoNotOptimize(std::find_if(held.collection->startingStepsBegin(),
                                                  held.collection->startingStepsEnd(),
                                                  [s](const StartingCMStepContainer* c) { return c->cm_step == s; }));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FindEveryStartByAWalk)->Arg(100)->Arg(1000)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
