// Finding a step's data-staging window allocation on a time line of 10,000
// allocations of which 1,000 are windows: through the index by step that the
// bookings keep, and, as the comparison, the walk of the daemon's whole
// allocation list for each step that the index replaces.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "BenchDaemon.h"
#include "scheduling/Hard.h"
#include "scheduling/ResourceAllocation.h"
#include "scheduling/SchedWindow.h"
#include "steps/DstgSchedHelper.h"
#include "steps/cmStep.h"
#include "util/VirtualSpaces.h"

namespace {

constexpr int kAllocations = 10000;
constexpr int kWindows = 1000;

// Another kind of allocation (a top dog, say) that the walk passes over.
class OtherAllocation : public ResourceAllocation {};

struct Line : BenchDaemon {
    Line() : BenchDaemon("BACKFILL") {
        hard = dynamic_cast<Hard*>(daemon->the_scheduler);
        virtual_spaces().initialize();
        virtual_spaces().setTimeAtVirtualSpace(0, 1000);
        SimpleVector<ResourceAllocation*>& list = daemon->resource_allocation_list;
        // The windows spread through the list.
        const int every = kAllocations / kWindows;
        for (int i = 0; i < kAllocations; ++i) {
            if (i % every != every - 1) {
                list.insert(new OtherAllocation);
                continue;
            }
            auto* s = new cmStep;
            s->get_ref(nullptr);
            char id[48];
            std::snprintf(id, sizeof id, "bench.%06d.1", i);
            s->id(id);
            auto* w = new SchedWindow(s, 1000 + i);
            helper.insertSchedWindowInList(w, s);
            auto* a = new SchedWindowAllocation(w);
            a->virtual_space = hard->addVirtualSpace(1000 + i);
            a->recordUsage();
            steps.push_back(s);
        }
    }
    ~Line() {
        helper.removeAllSchedWindows();
        SimpleVector<ResourceAllocation*>& list = daemon->resource_allocation_list;
        for (int i = 0; i < list.size(); ++i) delete list[i];
        list.clear();
        for (cmStep* s : steps) s->rel_ref(nullptr);
        virtual_spaces().initialize();
        delete daemon;
    }

    // The walk: the first window allocation after V0 whose step is `step`.
    SchedWindowAllocation* walk(cmStep* step) {
        SimpleVector<ResourceAllocation*>& list = daemon->resource_allocation_list;
        for (int i = 0; i < list.size(); ++i) {
            auto* a = dynamic_cast<SchedWindowAllocation*>(list[i]);
            if (a && a->getVirtualSpace() > 0 && a->stepInWindow() == step) return a;
        }
        return nullptr;
    }

    DstgSchedHelper& helper = DstgSchedHelper::theInstance();
    Hard* hard = nullptr;
    std::vector<cmStep*> steps;
};

// One cycle's look-ups: every window's step once.
void BM_FindAllocationByIndex(benchmark::State& state) {
    Line line;
    for (auto _ : state)
        for (cmStep* s : line.steps) benchmark::DoNotOptimize(line.helper.findSchedWindowAllocationInResourceList(s));
    state.SetItemsProcessed(state.iterations() * kWindows);
}
BENCHMARK(BM_FindAllocationByIndex)->Unit(benchmark::kMicrosecond);

void BM_FindAllocationByListWalk(benchmark::State& state) {
    Line line;
    for (auto _ : state)
        for (cmStep* s : line.steps) benchmark::DoNotOptimize(line.walk(s));
    state.SetItemsProcessed(state.iterations() * kWindows);
}
BENCHMARK(BM_FindAllocationByListWalk)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
