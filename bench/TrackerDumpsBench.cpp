// The tracker's analysis dump on 1,000 machines of the server path: the
// one pass over the steps it makes, and, for comparison, the walk of every
// step for every machine that a per-machine recount would make.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "BenchDaemon.h"
#include "booking/PreemptResourcesTracker.h"
#include "records/ClassRec.h"
#include "records/GroupRec.h"
#include "records/UserRec.h"
#include "steps/cmStep.h"

namespace {

// Times the tracker's two dumps and a hand-written recount over a daemon filled with machines and
// running steps. Each benchmark builds its own Cluster before its timed loop, so filling and
// emptying the daemon stay out of the figures. The dumps are static calls that receive nothing
// from the Cluster and run under the locks it takes for them. The recount calls no tracker code
// and takes no locks: it reads the Cluster's own lists of machines and steps.
constexpr int kMachines = 1000;

// `steps` running steps of one task each, spread over the machines.
struct Cluster : BenchDaemon {
    explicit Cluster(int steps) : BenchDaemon("BACKFILL") {
        for (int i = 0; i < kMachines; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "node%05d", i);
            cmMachine* m = dynamic_cast<cmMachine*>(Machine::get_machine(name));
            makeAvailable(m, "S:1:0 C:batch:1:0:0", 1.0f);
            machines.push_back(m);
        }
        for (int i = 0; i < steps; ++i) {
            auto* s = new cmStep;
            // This reference keeps the step alive for the running list; the destructor gives it
            // back.
            s->get_ref(nullptr);
            char id[48];
            std::snprintf(id, sizeof id, "bench.%06d.0", i);
            s->id(id);
            s->state(Step::STATE_RUNNING);
            auto* node = new Node;
            node->addTask(new Task);
            // Steps go round the machines in turn: step 1000 lands on machine 0 again, so 10,000
            // steps put ten on each machine.
            node->addMachine(machines[static_cast<size_t>(i % kMachines)]->name);
            s->addNode(node);
            // The id serves as the queue key, and the destructor rebuilds the same key to take the
            // step out, so ids must stay distinct and unchanged in between.
            string key = s->id();
            daemon->global_steppath.enqueue(s, &key);
            running.push_back(s);
        }
    }
    // The order matters: steps and machines leave the daemon's paths while it still exists, the
    // server path's lock is released before the daemon that owns it is deleted, and the machine
    // references go last.
    ~Cluster() {
        for (cmStep* s : running) {
            string key = s->id();
            daemon->global_steppath.dequeue(&key);
            s->rel_ref(nullptr);
        }
        LOCK_TRACE(lockNamedWrite, &daemon->serverpath.lock, "serverpath");
        for (cmMachine* m : machines) daemon->dequeue_serverpath(m);
        LOCK_TRACE(unlockNamed, &daemon->serverpath.lock, "serverpath");
        delete daemon;
        for (cmMachine* m : machines) m->rel_ref(nullptr);
    }

    // What the request holds around the dumps.
    template <class Dump>
    void underTheRequestsLocks(Dump dump) {
        // The server path is locked before the queues, and the two are released in reverse order.
        LOCK_TRACE(lockNamedRead, &daemon->serverpath.lock, "serverpath");
        daemon->lockQueues("bench");
        dump();
        daemon->unlockQueues("bench");
        LOCK_TRACE(unlockNamed, &daemon->serverpath.lock, "serverpath");
    }

    std::vector<cmMachine*> machines;
    std::vector<cmStep*> running;
};

void BM_AnalysisInOnePass(benchmark::State& state) {
    Cluster cluster(static_cast<int>(state.range(0)));
    for (auto _ : state)
        cluster.underTheRequestsLocks([] { benchmark::DoNotOptimize(PreemptResourcesTracker::printAnalysis()); });
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AnalysisInOnePass)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Every step walked once per machine, its nodes' machines compared by name.
void BM_AnalysisStepsPerMachine(benchmark::State& state) {
    Cluster cluster(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        long counted = 0;
        // With 10,000 steps this makes 10 million step visits per iteration.
        for (cmMachine* m : cluster.machines)
            for (cmStep* s : cluster.running) {
                // A fresh null link for each step starts the walk at that step's first node.
                UiLink<Node>* link = nullptr;
                for (Node* n = s->cmGetFirstNode(link); n; n = s->cmGetNextNode(link))
                    for (NodeMachineUsage* u : n->machineUsages())
                        if (u->machineName() == m->name) ++counted;
            }
        benchmark::DoNotOptimize(counted);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AnalysisStepsPerMachine)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_Inventory(benchmark::State& state) {
    Cluster cluster(static_cast<int>(state.range(0)));
    for (auto _ : state) cluster.underTheRequestsLocks([] { PreemptResourcesTracker::printInventory(); });
    // Items here are machines, not steps as in the analysis benchmarks, so the two rates do not
    // compare directly.
    state.SetItemsProcessed(state.iterations() * kMachines);
}
BENCHMARK(BM_Inventory)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
