#ifndef CORV_TESTS_CM_BOOKINGFIXTURE_H
#define CORV_TESTS_CM_BOOKINGFIXTURE_H

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "RecordsFixture.h"
#include "config/CvCluster.h"
#include "job/Node.h"
#include "job/Task.h"
#include "machines/cmCpuManager.h"
#include "machines/cmMachine.h"
#include "thread/ThreadPool.h"

namespace {

// Every counter a booking may change, as one comparable row.
struct Counters {
    std::vector<long> values;
    bool operator==(const Counters& o) const { return values == o.values; }
};

}  // namespace

// Machines "bk0".. with four CPUs in one module and two cores, an ethernet
// adapter and 100 units of "scratch"; the cluster has 10 "licence". A step
// of ann in batch runs on them with one task per machine that asks for 5
// scratch and 1 licence, a step-level licence of 2, an ethernet network and
// CPU 1 of each machine.
class StepBookingTest : public RecordsFixture {
protected:
    void start(const char* kind, int threads) {
        std::string text = "SCHEDULER_TYPE = ";
        text += kind;
        text += "\nFLOATING_RESOURCES = licence(10)\n";
        startWith(text);
        daemon->cm_thread_pool = new ThreadPool(threads);
    }
    void TearDown() override {
        delete daemon->cm_thread_pool;
        daemon->cm_thread_pool = nullptr;
        RecordsFixture::TearDown();
    }

    cmMachine* machine_at[64] = {};
    cmMachine* machine(int i) {
        if (i < 64 && machine_at[i]) return machine_at[i];
        const std::string name = "bk" + std::to_string(i);
        auto* m = dynamic_cast<cmMachine*>(Machine::get_machine(name.c_str()));
        EXPECT_NE(m, nullptr);
        m->rel_ref(nullptr);
        string why;
        bool changed = false;
        if (m->resources().adapterCount() == 0) {
            m->setFlag(cmMachine::STARTD_REPORTED, true);
            EXPECT_TRUE(m->resources().decodeAdapters(("A:en0:ethernet:" + name + ":0:1:0").c_str(), why)) << why.data();
            EXPECT_TRUE(m->resources().decodeProcessors("C:0-3 M:0-3: P:0-1 P:2-3", changed, why)) << why.data();
            m->resources().resourceList().addResource("scratch", 100);
        }
        if (i < 64) machine_at[i] = m;
        return m;
    }

    cmStep* runningStep(const char* id, int machines, Step::state_code state = Step::STATE_RUNNING) {
        cmStep* step = newStep(id, state);
        auto* node = new Node;
        auto* task = new Task;
        task->addResourceReq("scratch", 5);
        task->addResourceReq("licence", 1);
        node->addTask(task);
        for (int i = 0; i < machines; ++i) {
            NodeMachineUsage* u = node->addMachine(machine(i)->name);
            auto* cpu = new CpuUsage;
            cpu->cpuBArray += 1;
            u->assignAffinityUsages({cpu});
        }
        step->addNode(node);
        step->mutableStepResources().add("licence", 2);
        addEthernet(step);
        return step;
    }
    // The release empties the step's network usages; a new run has its own.
    static void addEthernet(cmStep* step) {
        auto* net = new CvNetworkUsage;
        net->get_ref(nullptr);
        net->setNetworkType(ETHERNET_NETWORK);
        net->setNetworkId(CvNetworkUsage::NO_SWITCH_NETWORK);
        net->setSubsystem(CvNetworkUsage::IP);
        step->runningForWrite().network_usages.push_back(net);
    }

    // As the daemon does, under the step's lock: the wall-clock queues may
    // be reading the step meanwhile.
    void release(cmStep* step) {
        step->lock();
        step->decrement_count();
        step->unlock();
        awaitReleased(step);
    }

    Counters counters(int machines) {
        Counters c;
        auto add = [&c](long v) { c.values.push_back(v); };
        add(user->cur_total_tasks.getReal());
        add(group->cur_total_tasks.getReal());
        add(cls->cur_total_tasks.getReal());
        add(uclass->cur_total_tasks.getReal());
        add(user->steps_running.getReal());
        add(group->steps_running.getReal());
        add(cls->steps_running.getReal());
        add(static_cast<long>(CvConfig::this_cluster->getResource("licence", 0)->amount().getReal()));
        for (int i = 0; i < machines; ++i) {
            cmMachine* m = machine(i);
            add(m->tasks_running.getReal());
            add(m->dstg_tasks_running.getReal());
            add(m->steps_running.getReal());
            add(m->exclusive_use.getReal());
            auto rc = m->runclasstree.find("batch");
            add(rc == m->runclasstree.end() ? 0 : rc->second->_count.getReal());
            add(static_cast<long>(m->resources().resourceList().getResource("scratch", 0)->amount().getReal()));
            auto* cpus = dynamic_cast<cmCpuManager*>(m->getCpuManager());
            add(cpus && cpus->realUsed().test(1) ? 1 : 0);
            MachineResources::adapter_iterator it{};
            add(m->resources().getFirstAdapter(it)->useCount().getReal());
        }
        return c;
    }
};

#endif
