// The backfill scheduler's real booking of a step that starts, and its
// release: the tracker's requirement pass and real accounting on the
// daemon's pool, which books every machine's amounts for real and in every
// space from the current one to the last the step interferes with, and the
// release that gives back what the booked record holds. A step on 1,000
// and on 10,000 machines, over lines of 1, 10 and 1,000 spaces; reports the
// time per machine (booking and release together).
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <thread>

#include "BenchDaemon.h"
#include "job/Node.h"
#include "job/Task.h"
#include "records/ClassRec.h"
#include "records/GroupRec.h"
#include "records/UserRec.h"
#include "thread/ThreadPool.h"
#include "util/VirtualSpaces.h"

namespace {

constexpr int kMostMachines = 10000;
constexpr int kPoolThreads = 6;

void addEthernet(cmStep* step) {
    auto* net = new CvNetworkUsage;
    net->get_ref(nullptr);
    net->setNetworkType(ETHERNET_NETWORK);
    net->setNetworkId(CvNetworkUsage::NO_SWITCH_NETWORK);
    step->network_usages.push_back(net);
}

// One backfill central manager with 10,000 machines of four CPUs, an
// ethernet adapter and 100 "scratch" each; a running step of one task per
// machine on the first 1,000 and one on all 10,000.
struct Cluster {
    BenchDaemon bench{"BACKFILL"};
    std::map<int, cmStep*> steps;

    Cluster() {
        bench.daemon->cm_thread_pool = new ThreadPool(kPoolThreads);
        for (int i = 0; i < kMostMachines; ++i) {
            const std::string name = "rbm" + std::to_string(i);
            auto* m = dynamic_cast<cmMachine*>(Machine::get_machine(name.c_str()));
            m->setFlag(cmMachine::STARTD_REPORTED, true);
            string why;
            bool changed = false;
            m->resources().decodeAdapters(("A:en0:ethernet:" + name + ":0:1:0").c_str(), why);
            m->resources().decodeProcessors("C:0-3 M:0-3: P:0-1 P:2-3", changed, why);
            m->resources().resourceList().addResource("scratch", 100);
            machines.push_back(m);
        }
        steps[1000] = runningStep("rbench.1.0", 1000);
        steps[kMostMachines] = runningStep("rbench.2.0", kMostMachines);
    }

    cmStep* runningStep(const char* id, int count) {
        auto* step = new cmStep;
        step->get_ref(nullptr);
        step->id(id);
        step->state(Step::STATE_RUNNING);
        step->user_rec = cm::do_get_user("ann");
        step->group_rec = cm::do_get_group("grp");
        step->class_rec = bench.daemon->classpath.do_get(const_cast<char*>("batch"));
        step->uclass_rec = step->user_rec->get_uclass(step->class_rec);
        auto* node = new Node;
        auto* task = new Task;
        task->addResourceReq("scratch", 1);
        node->addTask(task);
        for (int i = 0; i < count; ++i) {
            NodeMachineUsage* u = node->addMachine(machines[i]->name);
            auto* cpu = new CpuUsage;
            cpu->cpuBArray += 1;
            u->assignAffinityUsages({cpu});
        }
        step->addNode(node);
        addEthernet(step);
        return step;
    }

    std::vector<cmMachine*> machines;
};

// A line of `spaces` spaces a minute apart; a step placed now runs past
// every one of them.
void makeLine(int spaces) {
    VirtualSpaces& vs = virtual_spaces();
    vs.initialize();
    vs.setNumberVirtualSpaces(spaces);
    for (int v = 0; v < spaces; v++) vs.setTimeAtVirtualSpace(v, 1000000 + 60L * v);
    vs.setCurrentVirtualSpace(0);
    vs.setLastInterferingVirtualSpace(spaces - 1);
}

void BM_RealBookAndRelease(benchmark::State& state) {
    static Cluster* cluster = new Cluster;
    const int machine_count = static_cast<int>(state.range(0));
    const int spaces = static_cast<int>(state.range(1));
    cmStep* step = cluster->steps.at(machine_count);
    makeLine(spaces);
    for (auto _ : state) {
        step->lock();
        step->increment_count();
        step->decrement_count();
        step->unlock();
        while (step->releases_pending.load() > 0) std::this_thread::yield();
        // The release drops the network usages with the booking; the next
        // round books the same ones again.
        addEthernet(step);
    }
    state.counters["machines"] = machine_count;
    state.counters["spaces"] = spaces;
    state.counters["time_per_machine"] = benchmark::Counter(double(state.iterations()) * machine_count,
                                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RealBookAndRelease)
    ->ArgsProduct({{1000, kMostMachines}, {1, 10, 1000}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
