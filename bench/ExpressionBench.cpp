// Cost of the expressions the scheduler evaluates for every step and machine
// pair: a REQUIREMENTS statement parsed once and evaluated against a machine
// and a step, and the parse itself, which the placement code repeats.
#include <benchmark/benchmark.h>

#include <utility>
#include <vector>

#include "config/Expression.h"
#include "sdo/Context.h"
#include "sdo/FloatElement.h"
#include "sdo/IntegerElement.h"
#include "sdo/StringElement.h"

namespace {

// Answers its variables by a case-blind linear search, as a machine's
// attribute table of a dozen names does.
class BenchContext : public Context {
public:
    BenchContext(std::initializer_list<std::pair<const char*, Element*>> vars) : vars(vars) {}
    ~BenchContext() override {
        for (auto& v : vars) v.second->deallocate();
    }
    Element* fetch(const char* name) override {
        for (auto& v : vars)
            if (stricmp(v.first, name) == 0) return v.second->copy();
        return nullptr;
    }

private:
    std::vector<std::pair<const char*, Element*>> vars;
};

BenchContext& machine() {
    static BenchContext m{{"Machine", new StringElement("node0421.cluster.example")},
                          {"Arch", new StringElement("x86_64")},
                          {"OpSys", new StringElement("Linux")},
                          {"Cpus", new IntegerElement(64)},
                          {"Speed", new FloatElement(1.0)},
                          {"Disk", new IntegerElement(400000)},
                          {"VirtualMemory", new IntegerElement(65536)},
                          {"LoadAvg", new FloatElement(0.75)},
                          {"Idle", new IntegerElement(300)},
                          {"Memory", new IntegerElement(262144)}};
    return m;
}

BenchContext& step() {
    static BenchContext s{{"UserPrio", new IntegerElement(50)}, {"ClassSysprio", new IntegerElement(0)}};
    return s;
}

const char* const kRequirements =
    "REQUIREMENTS = ((Arch == \"x86_64\") && (OpSys == \"Linux\") && (Memory >= 1024) && (Disk > 1000))";

void BM_EvaluateRequirements(benchmark::State& state) {
    EXPR* e = scan(kRequirements);
    int value = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(evaluate_bool(e, &value, &machine(), &step()));
        benchmark::DoNotOptimize(value);
    }
    free_expr(e);
}
BENCHMARK(BM_EvaluateRequirements);

void BM_EvaluateMachprio(benchmark::State& state) {
    EXPR* e = scan("MACHPRIO = 0 - (LoadAvg)");
    float value = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(evaluate_float(e, &value, &machine()));
        benchmark::DoNotOptimize(value);
    }
    free_expr(e);
}
BENCHMARK(BM_EvaluateMachprio);

void BM_ScanEvaluateFree(benchmark::State& state) {
    int value = 0;
    for (auto _ : state) {
        EXPR* e = scan(kRequirements);
        benchmark::DoNotOptimize(evaluate_bool(e, &value, &machine(), &step()));
        free_expr(e);
    }
}
BENCHMARK(BM_ScanEvaluateFree);

}  // namespace

BENCHMARK_MAIN();
