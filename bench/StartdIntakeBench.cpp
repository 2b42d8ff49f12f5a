// Cost of one startd-report pass: a forwarded record with the reports of
// every machine of the cluster, decoded into the machines it names, each
// report through the startd intake (load, initiators, server path), and the
// server-path thread's batch that follows. The reports alternate between
// two loads, so every pass moves every machine on the server path. The
// time per machine should not grow with the number of machines.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "inbound/ForwardStartdInfo.h"
#include "daemon/cm.h"
#include "config/CvCluster.h"
#include "config/Expression.h"
#include "config/StartdReport.h"
#include "sdo/CvStream.h"
#include "util/Printer.h"
#include "cm/RunPolicyText.h"

namespace {


struct Cluster {
    explicit Cluster(int n) {
        quiet.setFlags(0);
        old = Printer::setDefPrinter(&quiet);
        CvConfig::clear_configuration();
        daemon = new cm;
        ConfigErrors errors;
        CvConfig::read_config_text("", "bench", errors);
        CvConfig::this_cluster->machprio(scan("MACHPRIO = 0 - (LoadAvg)"));
        daemon->CMLoadAvgIncrement = 0.5;
        for (int i = 0; i < n; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "node%05d", i);
            machines.push_back(dynamic_cast<cmMachine*>(Machine::get_machine(name)));
            auto* r = new CvMachine;
            r->get_ref("bench");
            r->name = name;
            r->set_startd_state("Idle");
            r->set_startd_configtime(100);
            r->set_run_policy(runPolicy("S:4:0 C:batch:4:0:0 C:small:2:0:0"));
            r->set_adapter_list(string("S:sw0:switch:sw0:1:1:16"));
            r->insert(CV_VarMachineCpus, Element::allocate_int(16));
            reports.push_back(r);
        }
        for (double load : {1.0, 3.0}) {
            for (CvMachine* r : reports) r->set_load_average(load);
            CvStream out(XDR_ENCODE);
            startd_report::encodeGroup(out, string("all"), reports);
            startd_report::encodeEnd(out);
            out.endofrecord(1);
            datum d = out.take_bytes();
            records.emplace_back(d.dptr, d.dptr + d.dsize);
            std::free(d.dptr);
        }
    }
    ~Cluster() {
        delete daemon;
        for (cmMachine* m : machines) m->rel_ref(nullptr);
        for (CvMachine* r : reports) r->rel_ref("bench");
        CvConfig::clear_configuration();
        Machine::clear_machine_table();
        Printer::setDefPrinter(old);
    }

    void pass(int which) {
        const std::vector<char>& bytes = records[which];
        datum d{static_cast<char*>(std::malloc(bytes.size())), static_cast<int>(bytes.size())};
        std::copy(bytes.begin(), bytes.end(), d.dptr);
        ForwardStartdInfoWorkItem item(machines[0], &d);
        item.get_ref("bench");
        item.do_work();
        daemon->apply_serverpath_updates();
    }

    Printer quiet;
    Printer* old = nullptr;
    cm* daemon = nullptr;
    std::vector<cmMachine*> machines;
    std::vector<CvMachine*> reports;
    std::vector<std::vector<char>> records;
};

void BM_StartdReportPass(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Cluster cluster(n);
    cluster.pass(0);   // every machine has reported once
    int which = 1;
    for (auto _ : state) {
        cluster.pass(which);
        which ^= 1;
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.counters["per_machine"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}
BENCHMARK(BM_StartdReportPass)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
