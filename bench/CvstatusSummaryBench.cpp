// cvstatus's machine summary over 1,000 and 10,000 reporting machines: each
// record finds its entry of the machine list (given by full names, the
// records by short ones, in another order) and is counted under its
// architecture, then the summary is printed (to /dev/null). Reports the
// time to the last line and the time per machine; the growth from 1,000 to
// 10,000 must stay linear.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "util/Printer.h"
#include "util/PrinterObj.h"
#include "cvstatus_summary.h"

namespace {

void BM_CvstatusMachineSummary(benchmark::State& state) {
    const int machines = static_cast<int>(state.range(0));
    std::vector<MACH_STATUS_SHORT> records(machines);
    std::vector<std::string> listed;
    for (int i = 0; i < machines; ++i) {
        char name[32];
        snprintf(name, sizeof name, "node%05d", (i * 7919) % machines);
        records[i].name = name;
        records[i].arch = i % 3 ? "x86_64" : "aarch64";
        records[i].op_sys = "Linux";
        listed.push_back(std::string(name) + ".cluster.example");
    }
    Printer listing(new PrinterToFile(fopen("/dev/null", "a"), nullptr, 1), D_ALWAYS);
    for (auto _ : state) {
        MachineSummary summary;
        summary.arch_opsys.push_back({"Unknown Arch"});
        for (const std::string& name : listed) summary.machines.push_back({name});
        for (const MACH_STATUS_SHORT& r : records) {
            UpdateMachStatusSummary(r, summary);
            AppendToArchOpsysSummary(r, summary);
        }
        Printer* previous = Printer::setDefPrinter(&listing);
        DisplaySummary(summary, "cm", "cm", "HOLD_AND_DEFER", "");
        Printer::setDefPrinter(previous);
    }
    state.SetItemsProcessed(state.iterations() * machines);
    state.counters["time_per_machine"] = benchmark::Counter(
        static_cast<double>(machines), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_CvstatusMachineSummary)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
