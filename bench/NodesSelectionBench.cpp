// One node selection by nodes for one step, in the daemon's own objects:
// M machines on the server path in K kinds (machines of one kind form one
// machine group), idle or full (every starter taken), and a not-shared step
// of one node asking for 1 or 64 machines. Counters per call: machines the
// walk looked at, resource checks made, reasons added, and the per-machine
// schedule results the call stored for the step's queries.
//
// Arguments: machines, kinds, full (0/1), machines asked.
//
// The other methods (BM_ScheduleByMethod) place a step of 64 tasks in the
// same clusters (one kind): in blocks of 4, packed, on 64 named machines
// spread over the cluster, or as a task geometry of 64 one-task nodes.
// Arguments: method (0 blocking, 1 packing, 2 host list, 3 task geometry),
// machines, full (0/1).
//
// One whole scheduling attempt (BM_SchedulingAttempt) for a shared step
// asking for 64 machines: the step-wide checks, one fabric, the node
// selection by nodes; at space V0 or at a later space of a time line built
// directly at that time. Arguments: machines, full (0/1), later (0/1).
#include <benchmark/benchmark.h>

#include "BenchDaemon.h"
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "daemon/cm.h"
#include "machines/StepScheduleResult.h"
#include "machines/cmMachine.h"
#include "scheduling/Hard.h"
#include "scheduling/SchedStructs.h"
#include "config/CvConfig.h"
#include "job/Node.h"
#include "job/StepVars.h"
#include "job/Task.h"
#include "thread/LockTrace.h"
#include "util/BitVector.h"
#include "util/Printer.h"
#include "util/VirtualSpaces.h"
#include "cm/RunPolicyText.h"

namespace {

struct Cluster : BenchDaemon {
    Cluster(int machine_count, int kinds, bool full) : BenchDaemon("HOLD_AND_DEFER") {
        hard = std::make_unique<Hard>();
        batch = daemon->classpath.do_get(const_cast<char*>("batch"));
        for (int i = 0; i < machine_count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "node%05d", i);
            auto* m = dynamic_cast<cmMachine*>(Machine::get_machine(name));
            // The kind shows in the starters a machine has.
            const int starters = 2 + i % kinds;
            const std::string policy = "S:" + std::to_string(starters) + ":0 C:batch:" + std::to_string(starters) + ":0:0";
            makeAvailable(m, runPolicy(policy.c_str()), static_cast<float>(-i));
            lockMachineWrite(m->machine_lock(), m->name.data(), __PRETTY_FUNCTION__, __LINE__);
            if (full) m->tasks_running.increaseReal(starters, 0);
            unlockMachine(m->machine_lock(), m->name.data(), __PRETTY_FUNCTION__, __LINE__);
            m->set_startd_state("Idle");
            hard->groupMachine(m);
            machines.push_back(m);
            bits = std::max(bits, m->index_number + 1);
        }
        hard->set_number_bits(bits);
    }

    cmStep* step(int asked) {
        auto* s = new cmStep;
        s->get_ref(nullptr);
        s->id("schedd.1.0");
        s->class_rec = batch;
        s->mode(Step::PARALLEL);
        s->nodeUsage(Step::NOT_SHARED);
        auto* node = new Node;
        node->instances(asked, asked);
        node->addTask(new Task);
        s->addNode(node);
        s->step_vector.assign(1, new BitVector(bits, 0));
        for (cmMachine* m : machines) s->step_vector[0]->set(m->index_number);
        return s;
    }

    // A step of `tasks` tasks for the method: one node of that many
    // instances (blocking, packing) or that many nodes of one instance.
    cmStep* methodStep(int method, int tasks) {
        cmStep* s = step(1);
        Node* first = s->firstNode();
        if (method < 2) {
            first->instances(tasks, tasks);
            s->stepVars().blockingKind = method == 0 ? StepVars::BLOCKING_VALUE : StepVars::BLOCKING_UNLIMITED;
            s->stepVars().blocking = 4;
            return s;
        }
        for (int n = 1; n < tasks; ++n) {
            auto* node = new Node;
            node->instances(1, 1);
            node->addTask(new Task);
            s->addNode(node);
        }
        int n = 0;
        const int spread = static_cast<int>(machines.size()) / tasks;
        s->nodes().list.traverse([&](Node* node) {
            node->hostListIndex(n);
            s->host_list.push_back(machines[static_cast<size_t>(n * spread)]->name);
            s->task_ordering.push_back(n);
            ++n;
        });
        return s;
    }

    ~Cluster() {
        hard.reset();
        daemon->clear_serverpath();
        daemon->releaseMachineGroups();
        delete daemon;
        for (cmMachine* m : machines) m->rel_ref(nullptr);
    }

    std::unique_ptr<Hard> hard;
    ClassRec* batch = nullptr;
    std::vector<cmMachine*> machines;
    int bits = 0;
};

int reasons_added() {
    string report;
    SchedulingReasons::getReport(report);
    int lines = 0;
    for (const char* p = report.data(); *p; ++p) lines += *p == '\n';
    return lines;
}

void BM_ScheduleByNodes(benchmark::State& state) {
    const int m = static_cast<int>(state.range(0));
    const int kinds = static_cast<int>(state.range(1));
    const bool full = state.range(2) != 0;
    const int asked = static_cast<int>(state.range(3));
    Cluster cluster(m, kinds, full);
    virtual_spaces().initialize();
    cmStep* s = cluster.step(asked);
    long calls = 0, reasons = 0, results = 0;
    cluster.hard->walk_counts = {};
    reasons_added();
    LOCK_TRACE(lockNamedRead, &cluster.daemon->serverpath.lock, "serverpath");
    for (auto _ : state) {
        Accumulator acc(1);
        StepScheduleResult result;
        {
            StepScheduleResult::Scope scope(result);
            benchmark::DoNotOptimize(cluster.hard->schedule_by_nodes(s, &acc, 0, 0));
        }
        state.PauseTiming();
        reasons += reasons_added();
        results += static_cast<long>(result.results().size());
        ++calls;
        state.ResumeTiming();
    }
    LOCK_TRACE(unlockNamed, &cluster.daemon->serverpath.lock, "serverpath");
    state.counters["visited"] = static_cast<double>(cluster.hard->walk_counts.machines_visited) / calls;
    state.counters["checks"] = static_cast<double>(cluster.hard->walk_counts.resource_checks) / calls;
    state.counters["reasons"] = static_cast<double>(reasons) / calls;
    state.counters["results"] = static_cast<double>(results) / calls;
    s->rel_ref(nullptr);
}

int select(Hard& hard, int method, cmStep* s, Accumulator* acc) {
    switch (method) {
    case 0: return hard.schedule_by_blocking(s, acc, 0, 0);
    case 1: return hard.schedule_by_packing(s, acc, 0, 0);
    case 2: return hard.schedule_by_hostlist(s, acc, 0, 0);
    default: return hard.schedule_by_task_geometry(s, acc, 0, 0);
    }
}

void BM_ScheduleByMethod(benchmark::State& state) {
    const int method = static_cast<int>(state.range(0));
    const int m = static_cast<int>(state.range(1));
    const bool full = state.range(2) != 0;
    Cluster cluster(m, 1, full);
    virtual_spaces().initialize();
    cmStep* s = cluster.methodStep(method, 64);
    const int nodes = s->nodes().list.size();
    long calls = 0;
    cluster.hard->walk_counts = {};
    reasons_added();
    LOCK_TRACE(lockNamedRead, &cluster.daemon->serverpath.lock, "serverpath");
    for (auto _ : state) {
        Accumulator acc(nodes);
        benchmark::DoNotOptimize(select(*cluster.hard, method, s, &acc));
        state.PauseTiming();
        reasons_added();
        ++calls;
        state.ResumeTiming();
    }
    LOCK_TRACE(unlockNamed, &cluster.daemon->serverpath.lock, "serverpath");
    state.counters["visited"] = static_cast<double>(cluster.hard->walk_counts.machines_visited) / calls;
    state.counters["checks"] = static_cast<double>(cluster.hard->walk_counts.resource_checks) / calls;
    s->rel_ref(nullptr);
}

void BM_SchedulingAttempt(benchmark::State& state) {
    const int m = static_cast<int>(state.range(0));
    const bool full = state.range(1) != 0;
    const bool later = state.range(2) != 0;
    Cluster cluster(m, 1, full);
    virtual_spaces().initialize();
    virtual_spaces().setTimeAtVirtualSpace(0, 1000000000);
    if (later) {
        cluster.hard->addVirtualSpace(1000000000 + 3600);
        virtual_spaces().setCurrentVirtualSpace(1);
        virtual_spaces().setLastInterferingVirtualSpace(1);
    }
    cluster.batch->num_node_avail.setReal(m);
    cluster.batch->num_init_avail.setReal(2 * m);
    cluster.hard->idleMachines().setReal(full ? 0 : m);
    cmStep* s = cluster.step(64);
    // Shared, so that a full cluster is found full by the walk rather than
    // by the count of idle machines.
    s->nodeUsage(Step::SHARED);
    s->stepVars().wallClockLimit.hard(600);
    long placed = 0, calls = 0;
    reasons_added();
    LOCK_TRACE(lockNamedRead, &cluster.daemon->serverpath.lock, "serverpath");
    for (auto _ : state) {
        Accumulator* acc = cluster.hard->schedule_step(s, 0);
        state.PauseTiming();
        if (acc) {
            ++placed;
            acc->rel_ref(nullptr);
        }
        reasons_added();
        ++calls;
        state.ResumeTiming();
    }
    LOCK_TRACE(unlockNamed, &cluster.daemon->serverpath.lock, "serverpath");
    state.counters["placed"] = static_cast<double>(placed) / calls;
    s->rel_ref(nullptr);
}
BENCHMARK(BM_SchedulingAttempt)
    ->ArgsProduct({{1000, 10000}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

void method_arguments(benchmark::internal::Benchmark* b) {
    for (int method : {0, 1, 2, 3})
        for (int machines : {1000, 10000})
            for (int full : {0, 1}) b->Args({method, machines, full});
}
BENCHMARK(BM_ScheduleByMethod)->Apply(method_arguments)->Unit(benchmark::kMicrosecond);

void arguments(benchmark::internal::Benchmark* b) {
    for (int machines : {1000, 10000})
        for (int kinds : {1, 20})
            for (int full : {0, 1})
                for (int asked : {1, 64}) b->Args({machines, kinds, full, asked});
}
BENCHMARK(BM_ScheduleByNodes)->Apply(arguments)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
