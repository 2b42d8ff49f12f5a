// Insert and lookup costs of the B-tree managers with 100k elements.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "thread/BTreeManager.h"

namespace {

struct BenchStep {
    explicit BenchStep(const char* i) : step_id(i) {}
    const string& id() const { return step_id; }
    void get_ref(const char*) { ++refs; }
    void rel_ref(const char*) { --refs; }
    string step_id;
    std::atomic<int> refs{0};
};

int stepIdCompare(void* step, void* key) {
    return strcmp(static_cast<BenchStep*>(step)->id().data(), static_cast<string*>(key)->data());
}

constexpr int kElements = 100000;

struct Population {
    // Shuffled ids of many hosts, or one host's ids in the order they were
    // made (job numbers counting up).
    explicit Population(bool shuffled = true) {
        std::mt19937 rng(42);
        std::vector<int> order(kElements);
        for (int i = 0; i < kElements; ++i) order[i] = i;
        if (shuffled) std::shuffle(order.begin(), order.end(), rng);
        for (int i : order) {
            const std::string id = shuffled ? "node" + std::to_string(i % 997) + ".cluster." + std::to_string(i) + ".0"
                                            : "submit-host.cluster." + std::to_string(i + 1) + ".0";
            steps.emplace_back(id.c_str());
            keys.emplace_back(id.c_str());
        }
    }
    std::deque<BenchStep> steps;
    std::vector<string> keys;
};

Population& population() {
    static Population p;
    return p;
}

Population& arrivalOrder() {
    static Population p(false);
    return p;
}

size_t heapInUse() { return mallinfo2().uordblks; }

// Files the population in its order, once per iteration; the heap the tree
// takes per element beside.
void enqueueAll(benchmark::State& state, Population& p) {
    size_t bytes = 0;
    for (auto _ : state) {
        BTreeManager<BenchStep, string> tree(stepIdCompare);
        const size_t before = heapInUse();
        for (int i = 0; i < kElements; ++i) tree.enqueue(&p.steps[i], &p.keys[i]);
        bytes = heapInUse() - before;
        benchmark::DoNotOptimize(tree.count());
        state.PauseTiming();
        tree.destroy();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kElements);
    state.counters["bytes_per_element"] = static_cast<double>(bytes) / kElements;
}

void BM_EnqueueRandomOrder(benchmark::State& state) { enqueueAll(state, population()); }
BENCHMARK(BM_EnqueueRandomOrder)->Unit(benchmark::kMillisecond);

// Filing ids in the order they are made, as a burst of submissions fills
// the daemon's step trees; the heap the tree takes per element beside.
void BM_EnqueueArrivalOrder(benchmark::State& state) { enqueueAll(state, arrivalOrder()); }
BENCHMARK(BM_EnqueueArrivalOrder)->Unit(benchmark::kMillisecond);

enum class Lookup { FIND, FIND_R, DO_FIND };

void BM_Lookup(benchmark::State& state, Lookup form) {
    Population& p = population();
    BTreeManager<BenchStep, string> tree(stepIdCompare);
    for (int i = 0; i < kElements; ++i) tree.enqueue(&p.steps[i], &p.keys[i]);
    int i = 0;
    for (auto _ : state) {
        string* key = &p.keys[i];
        i = (i + 7919) % kElements;
        BenchStep* s = form == Lookup::FIND     ? tree.find(key)
                       : form == Lookup::FIND_R ? tree.find_r(key)
                                                : tree.do_find(key);
        benchmark::DoNotOptimize(s);
        s->rel_ref(nullptr);
    }
    state.SetItemsProcessed(state.iterations());
    tree.destroy();
}
BENCHMARK_CAPTURE(BM_Lookup, find, Lookup::FIND);
BENCHMARK_CAPTURE(BM_Lookup, find_r, Lookup::FIND_R);
// The tree alone, without the lock.
BENCHMARK_CAPTURE(BM_Lookup, do_find, Lookup::DO_FIND);

// Readers on their own cursors, side by side.
void BM_FindRThreads(benchmark::State& state) {
    static BTreeManager<BenchStep, string>* tree = nullptr;
    Population& p = population();
    if (state.thread_index() == 0) {
        tree = new BTreeManager<BenchStep, string>(stepIdCompare);
        for (int i = 0; i < kElements; ++i) tree->enqueue(&p.steps[i], &p.keys[i]);
    }
    int i = state.thread_index() * 10007 % kElements;
    for (auto _ : state) {
        BenchStep* s = tree->find_r(&p.keys[i]);
        i = (i + 7919) % kElements;
        benchmark::DoNotOptimize(s);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        tree->destroy();
        delete tree;
        tree = nullptr;
    }
}
BENCHMARK(BM_FindRThreads)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
