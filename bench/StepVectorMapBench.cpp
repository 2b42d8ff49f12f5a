// One vector-map build for one step in the daemon's own objects: M machines
// on the server path in K kinds (machines of one kind form one machine
// group), a step of one node of one task whose REQUIREMENTS name an
// attribute every machine has. Each iteration forces a full rebuild.
// Counters: machines evaluated per build (the rest receive their group's
// answer), and the bytes per queued step of the per-machine task figures:
// kept per group (grouped_B), as one int per machine index (flat_int_B), as
// an ordered map of one node per machine (flat_map_B), and the bit vector
// (vector_B). A second benchmark times the rebuild of a later cycle after
// one machine changed, and counts the rebuilds a warm cycle asks for.
//
// Arguments: machines, kinds.
#include <benchmark/benchmark.h>

#include "BenchDaemon.h"
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "daemon/cm.h"
#include "machines/cmMachine.h"
#include "scheduling/Hard.h"
#include "config/CvConfig.h"
#include "job/Node.h"
#include "job/Task.h"
#include "thread/LockTrace.h"
#include "util/BitVector.h"
#include "util/Printer.h"
#include "cm/RunPolicyText.h"

namespace {

struct Cluster : BenchDaemon {
    Cluster(int machine_count, int kinds) : BenchDaemon("HOLD_AND_DEFER") {
        hard = new Hard;
        delete daemon->the_scheduler;  // the configured one
        daemon->the_scheduler = hard;  // the daemon deletes it
        batch = daemon->classpath.do_get(const_cast<char*>("batch"));
        for (int i = 0; i < machine_count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "node%05d", i);
            auto* m = dynamic_cast<cmMachine*>(Machine::get_machine(name));
            const int starters = 2 + i % kinds;
            const std::string policy = "S:" + std::to_string(starters) + ":0 C:batch:" + std::to_string(starters) + ":0:0";
            makeAvailable(m, runPolicy(policy.c_str()), static_cast<float>(-i));
            m->set_startd_state("Idle");
            hard->groupMachine(m);
            machines.push_back(m);
        }
    }

    cmStep* step() {
        auto* s = new cmStep;
        s->get_ref(nullptr);
        s->id("schedd.1.0");
        s->class_rec = batch;
        auto* node = new Node;
        node->instances(1, 1);
        node->addTask(new Task);
        node->requirements("Memory >= 0");
        s->addNode(node);
        s->step_vector.assign(1, nullptr);
        return s;
    }

    ~Cluster() {
        daemon->clear_serverpath();
        daemon->releaseMachineGroups();
        delete daemon;
        for (cmMachine* m : machines) m->rel_ref(nullptr);
    }

    Hard* hard = nullptr;
    ClassRec* batch = nullptr;
    std::vector<cmMachine*> machines;
};

// Machines evaluated in one build: each evaluation traces its run-class pass.
int evaluations(Cluster& c, cmStep* s) {
    CaptureSink sink;
    Printer counting;
    counting.openLog("/dev/null", 0, false);
    counting.setSink(&sink);
    counting.setFlags(0x100000ULL);
    Printer* quiet = Printer::setDefPrinter(&counting);
    s->recreate_step_vector = 1;
    c.hard->create_vector_map(s, 0);
    Printer::setDefPrinter(quiet);
    return sink.count("create_vector_map: pass runclass check");
}

void BM_VectorMapBuild(benchmark::State& state) {
    const int m = static_cast<int>(state.range(0));
    const int kinds = static_cast<int>(state.range(1));
    Cluster cluster(m, kinds);
    cmStep* s = cluster.step();
    for (auto _ : state) {
        s->recreate_step_vector = 1;
        cluster.hard->create_vector_map(s, 0);
        benchmark::DoNotOptimize(s->machine_usable);
    }
    if (s->machine_usable != m) state.SkipWithError("not every machine was usable");
    state.counters["evaluated"] = evaluations(cluster, s);
    state.counters["grouped_B"] = static_cast<double>(s->max_machine_tasks.bytes());
    state.counters["flat_int_B"] = static_cast<double>(cluster.daemon->MachineNumber) * sizeof(int);
    // A red-black tree node of an int pair: three pointers, a colour, the pair.
    state.counters["flat_map_B"] = static_cast<double>(m) * sizeof(std::map<int, int>::value_type) + m * 32.0;
    state.counters["vector_B"] = static_cast<double>((s->step_vector[0]->size() + 7) / 8);
    s->rel_ref(nullptr);
}
// The builds of later cycles: with no machine changed the map is current
// and none is made (warm); after one machine changed, the rebuild evaluates
// that machine alone and keeps every other entry.
void BM_VectorMapAfterOneChange(benchmark::State& state) {
    const int m = static_cast<int>(state.range(0));
    const int kinds = static_cast<int>(state.range(1));
    Cluster cluster(m, kinds);
    // The machines reported long before the step came.
    for (cmMachine* machine : cluster.machines) machine->domain_changed = 1;
    cluster.hard->domain_changed = 1;
    cmStep* s = cluster.step();
    cluster.hard->create_vector_map(s, 0);
    int warm_rebuilds = 0;
    for (int i = 0; i < 100; ++i)
        if (cluster.hard->vector_map_stale(s, cluster.daemon->MachineNumber)) ++warm_rebuilds;
    size_t k = 0;
    for (auto _ : state) {
        // A change stamped at the time of the last build is not earlier
        // than it: that machine is evaluated again.
        cmMachine* changed = cluster.machines[k++ % cluster.machines.size()];
        changed->domain_changed = s->map_create_time;
        cluster.hard->create_vector_map(s, 0);
        changed->domain_changed = 1;
        benchmark::DoNotOptimize(s->machine_usable);
    }
    if (s->machine_usable != m) state.SkipWithError("not every machine was usable");
    cluster.machines[0]->domain_changed = s->map_create_time;
    state.counters["evaluated"] = [&] {
        CaptureSink sink;
        Printer counting;
        counting.openLog("/dev/null", 0, false);
        counting.setSink(&sink);
        counting.setFlags(0x100000ULL);
        Printer* quiet = Printer::setDefPrinter(&counting);
        cluster.hard->create_vector_map(s, 0);
        Printer::setDefPrinter(quiet);
        return sink.count("create_vector_map: pass runclass check");
    }();
    state.counters["warm_rebuilds"] = warm_rebuilds;
    s->rel_ref(nullptr);
}
BENCHMARK(BM_VectorMapAfterOneChange)->Args({10000, 20})->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_VectorMapBuild)
    ->Args({1000, 1})
    ->Args({1000, 20})
    ->Args({10000, 1})
    ->Args({10000, 20})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
