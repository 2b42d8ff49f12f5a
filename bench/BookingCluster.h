#ifndef CORV_BENCH_BOOKINGCLUSTER_H
#define CORV_BENCH_BOOKINGCLUSTER_H

#include <string>
#include <vector>

#include "BenchDaemon.h"
#include "job/Node.h"
#include "job/Task.h"
#include "records/ClassRec.h"
#include "records/GroupRec.h"
#include "records/UserRec.h"
#include "thread/ThreadPool.h"

// A central manager of the given scheduler kind for the booking benchmarks:
// `machines` machines of four CPUs, an ethernet adapter and 100 "scratch"
// each, and the daemon's pool of `pool_threads` threads.
struct BookingCluster {
    BookingCluster(const char* scheduler_type, int machine_count, int pool_threads) : bench(scheduler_type) {
        bench.daemon->cm_thread_pool = new ThreadPool(pool_threads);
        for (int i = 0; i < machine_count; ++i) {
            const std::string name = "bm" + std::to_string(i);
            auto* m = dynamic_cast<cmMachine*>(Machine::get_machine(name.c_str()));
            m->setFlag(cmMachine::STARTD_REPORTED, true);
            string why;
            bool changed = false;
            m->resources().decodeAdapters(("A:en0:ethernet:" + name + ":0:1:0").c_str(), why);
            m->resources().decodeProcessors("C:0-3 M:0-3: P:0-1 P:2-3", changed, why);
            m->resources().resourceList().addResource("scratch", 100);
            machines.push_back(m);
        }
    }

    // A running step of ann's in batch with one task per machine on the
    // first `count` machines, each asking for 1 scratch and CPU 1, and an
    // ethernet network.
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

    // The release drops the step's network usages with the booking; the
    // next round books the same ones again.
    static void addEthernet(cmStep* step) {
        auto* net = new CvNetworkUsage;
        net->get_ref(nullptr);
        net->setNetworkType(ETHERNET_NETWORK);
        net->setNetworkId(CvNetworkUsage::NO_SWITCH_NETWORK);
        step->runningForWrite().network_usages.push_back(net);
    }

    BenchDaemon bench;
    std::vector<cmMachine*> machines;
};

#endif
