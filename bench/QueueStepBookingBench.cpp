// Booking and releasing one running step on 1,000 machines, as the
// running-queue filing books a step that arrives running and the release
// gives it back: the tracker's requirement pass and the release on the
// daemon's pool, the booking machine by machine. Reports the time per
// machine (booking and release together).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "records/AuxClassRec.h"
#include "records/ClassRec.h"
#include "records/GroupRec.h"
#include "records/UserRec.h"
#include "daemon/cm.h"
#include "machines/cmMachine.h"
#include "config/CvConfig.h"
#include "job/Node.h"
#include "job/Task.h"
#include "thread/ThreadPool.h"
#include "util/Printer.h"

namespace {

constexpr int kMachines = 1000;
constexpr int kPoolThreads = 6;

struct Setup {
    Setup() {
        char pattern[] = "/tmp/cmbookbenchXXXXXX";
        dir = mkdtemp(pattern);
        const std::string path = dir + "/Corv_config";
        std::ofstream(path) << "LOG_DIRECTORY = " << dir << "\nCOMM_DIRECTORY = " << dir
                            << "\nSCHEDULER_TYPE = HOLD_AND_DEFER\nFLOATING_RESOURCES = licence(100000)\n";
        setenv("CORV_CONFIG", path.c_str(), 1);
        CvConfig::clear_configuration();
        daemon = new cm;
        daemon->init_params();
        daemon->cm_thread_pool = new ThreadPool(kPoolThreads);
        step = new cmStep;
        step->get_ref(nullptr);
        step->id("bench.1.0");
        step->state(Step::STATE_RUNNING);
        step->user_rec = cm::do_get_user("ann");
        step->group_rec = cm::do_get_group("grp");
        step->class_rec = daemon->classpath.do_get(const_cast<char*>("batch"));
        step->uclass_rec = step->user_rec->get_uclass(step->class_rec);
        auto* node = new Node;
        auto* task = new Task;
        task->addResourceReq("scratch", 1);
        node->addTask(task);
        for (int i = 0; i < kMachines; ++i) {
            const std::string name = "bm" + std::to_string(i);
            auto* m = dynamic_cast<cmMachine*>(Machine::get_machine(name.c_str()));
            m->setFlag(cmMachine::STARTD_REPORTED, true);
            string why;
            bool changed = false;
            m->resources().decodeAdapters(("A:en0:ethernet:" + name + ":0:1:0").c_str(), why);
            m->resources().decodeProcessors("C:0-3 M:0-3: P:0-1 P:2-3", changed, why);
            m->resources().resourceList().addResource("scratch", 100);
            NodeMachineUsage* u = node->addMachine(m->name);
            auto* cpu = new CpuUsage;
            cpu->cpuBArray += 1;
            u->assignAffinityUsages({cpu});
        }
        step->addNode(node);
        auto* net = new CvNetworkUsage;
        net->get_ref(nullptr);
        net->setNetworkType(ETHERNET_NETWORK);
        net->setNetworkId(CvNetworkUsage::NO_SWITCH_NETWORK);
        step->network_usages.push_back(net);
    }
    std::string dir;
    cm* daemon = nullptr;
    cmStep* step = nullptr;
};

void BM_BookAndReleaseOneStep(benchmark::State& state) {
    static Setup* setup = new Setup;
    for (auto _ : state) {
        setup->step->increment_count();
        setup->step->decrement_count();
        while (setup->step->releases_pending.load() > 0) std::this_thread::yield();
        // The release drops the network usages with the booking; the next
        // round books the same ones again.
        auto* net = new CvNetworkUsage;
        net->get_ref(nullptr);
        net->setNetworkType(ETHERNET_NETWORK);
        net->setNetworkId(CvNetworkUsage::NO_SWITCH_NETWORK);
        setup->step->network_usages.push_back(net);
    }
    state.counters["time_per_machine"] =
        benchmark::Counter(double(state.iterations()) * kMachines, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BookAndReleaseOneStep)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
