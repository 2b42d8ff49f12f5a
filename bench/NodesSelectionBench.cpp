// One node selection by nodes for one step, in the daemon's own objects:
// M machines on the server path in K kinds (machines of one kind form one
// machine group), idle or full (every starter taken), and a not-shared step
// of one node asking for 1 or 64 machines. Counters per call: machines the
// walk looked at, resource checks made, and reasons added.
//
// Arguments: machines, kinds, full (0/1), machines asked.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "daemon/cm.h"
#include "machines/cmMachine.h"
#include "scheduling/Hard.h"
#include "scheduling/SchedStructs.h"
#include "config/CvConfig.h"
#include "job/Node.h"
#include "job/Task.h"
#include "thread/LockTrace.h"
#include "util/BitVector.h"
#include "util/Printer.h"
#include "util/VirtualSpaces.h"
#include "cm/RunPolicyText.h"

namespace {

struct Cluster {
    Cluster(int machine_count, int kinds, bool full) {
        quiet.setFlags(0);
        quiet.openLog("/dev/null", 0, false);
        old = Printer::setDefPrinter(&quiet);
        char pattern[] = "/tmp/cmnodesbenchXXXXXX";
        dir = mkdtemp(pattern);
        const std::string path = dir + "/Corv_config";
        std::ofstream(path) << "LOG_DIRECTORY = " << dir << "\nCOMM_DIRECTORY = " << dir
                            << "\nSCHEDULER_TYPE = HOLD_AND_DEFER\n";
        setenv("CORV_CONFIG", path.c_str(), 1);
        CvConfig::clear_configuration();
        daemon = new cm;
        daemon->init_params();
        quiet.setFlags(0);
        hard = std::make_unique<Hard>();
        batch = daemon->classpath.do_get(const_cast<char*>("batch"));
        for (int i = 0; i < machine_count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "node%05d", i);
            auto* m = dynamic_cast<cmMachine*>(Machine::get_machine(name));
            // The kind shows in the starters a machine has.
            const int starters = 2 + i % kinds;
            const std::string policy = "S:" + std::to_string(starters) + ":0 C:batch:" + std::to_string(starters) + ":0:0";
            lockMachineWrite(m->machine_lock(), m->name.data(), __PRETTY_FUNCTION__, __LINE__);
            m->set_run_policy(runPolicy(policy.c_str()));
            m->set_initiators();
            m->setFlag(cmMachine::JOBS_UNVERIFIED, false);
            m->setFlag(cmMachine::STARTD_REPORTED, true);
            m->setFlag(cmMachine::STARTD_AVAILABLE, true);
            m->machprio = m->new_machprio = static_cast<float>(-i);
            if (full) m->tasks_running.increaseReal(starters, 0);
            unlockMachine(m->machine_lock(), m->name.data(), __PRETTY_FUNCTION__, __LINE__);
            LOCK_TRACE(lockNamedWrite, &daemon->serverpath.lock, "serverpath");
            daemon->enqueue_serverpath(m);
            LOCK_TRACE(unlockNamed, &daemon->serverpath.lock, "serverpath");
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

    ~Cluster() {
        hard.reset();
        daemon->clear_serverpath();
        daemon->releaseMachineGroups();
        delete daemon;
        for (cmMachine* m : machines) m->rel_ref(nullptr);
        CvConfig::clear_configuration();
        Machine::clear_machine_table();
        unsetenv("CORV_CONFIG");
        std::system(("rm -rf " + dir).c_str());
        Printer::setDefPrinter(old);
    }

    Printer quiet;
    Printer* old = nullptr;
    std::string dir;
    cm* daemon = nullptr;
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
    long calls = 0, reasons = 0;
    cluster.hard->walk_counts = {};
    reasons_added();
    LOCK_TRACE(lockNamedRead, &cluster.daemon->serverpath.lock, "serverpath");
    for (auto _ : state) {
        Accumulator acc(1);
        benchmark::DoNotOptimize(cluster.hard->schedule_by_nodes(s, &acc, 0, 0));
        state.PauseTiming();
        reasons += reasons_added();
        ++calls;
        state.ResumeTiming();
    }
    LOCK_TRACE(unlockNamed, &cluster.daemon->serverpath.lock, "serverpath");
    state.counters["visited"] = static_cast<double>(cluster.hard->walk_counts.machines_visited) / calls;
    state.counters["checks"] = static_cast<double>(cluster.hard->walk_counts.resource_checks) / calls;
    state.counters["reasons"] = static_cast<double>(reasons) / calls;
    s->rel_ref(nullptr);
}

void arguments(benchmark::internal::Benchmark* b) {
    for (int machines : {1000, 10000})
        for (int kinds : {1, 20})
            for (int full : {0, 1})
                for (int asked : {1, 64}) b->Args({machines, kinds, full, asked});
}
BENCHMARK(BM_ScheduleByNodes)->Apply(arguments)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
