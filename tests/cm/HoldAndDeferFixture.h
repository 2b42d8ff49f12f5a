#ifndef CORV_TESTS_CM_HOLDANDDEFERFIXTURE_H
#define CORV_TESTS_CM_HOLDANDDEFERFIXTURE_H

// Small clusters for the hold-and-defer scheduler: machines on the server
// path with run policies (classes and initiators, START), consumables and
// adapters; waiting steps of ann filed in their class queues as arrival
// files them; the schedd's queue refuses the start orders unless a test
// points it at a peer kit. The timed queues run on a manual clock.

#include <string>
#include <vector>

#include "RecordsFixture.h"
#include "RunPolicyText.h"
#include "StepTrees.h"
#include "machines/cmMachine.h"
#include "steps/cmJob.h"
#include "config/CvCluster.h"
#include "config/MachineQueue.h"
#include "job/CvNetworkUsage.h"
#include "job/Node.h"
#include "job/Task.h"
#include "thread/Clock.h"
#include "thread/LockTrace.h"

struct MachineSpec {
    std::string name;
    std::string policy;   // "S:<starters>:0 C:<class>:<initiators>:0:0 ..."
    std::string start = "";
    bool master_only = false;
    long scratch = 0;
    std::string adapters = "";
};

struct StepSpec {
    std::string id;
    std::string cls = "batch";
    int min = 1;
    int max = 1;
    int tasks = 1;
    bool parallel = false;
    bool held = false;
    std::string requirements = "";
    std::string preferences = "";
    long scratch = 0;    // per task
    long licence = 0;    // per task, of the cluster's floating licences
    bool ethernet = false;
    cmJob* job = nullptr;  // the job the step joins (named after it) before it is filed
    // Step flags set before it is filed: a flag that orders the step (the
    // favour mark) must be there when its queues sort it.
    unsigned int flags = 0;
};

class HoldAndDeferFixture : public RecordsFixture {
protected:
    void SetUp() override {
        RecordsFixture::SetUp();
        Clock::install(&clock);
        startWith("SCHEDULER_TYPE = " + std::string(scheduler_kind) +
                  "\nFLOATING_RESOURCES = licence(12)\nSCHEDULE_BY_RESOURCES = licence scratch\n" + extra_config);
        printer.setFlags(D_ALWAYS | D_SCHED | D_CM | 0x4000);
        daemon->CMRescanQueue = 300;
        daemon->CMLoadAvgIncrement = 1.0;
        daemon->assignedqueue.update_delay_time(3600);
        schedd = dynamic_cast<cmMachine*>(Machine::get_machine("sch"));
        schedd->setFlag(cmMachine::SCHEDD_UP, true);
        machine_queue(schedd, MachineQueue::SCHEDD_QUEUE)->shutdown();
    }
    void TearDown() override {
        daemon->lockQueues("test");
        for (cmStep* step : steps) step_trees::take_out_of_every_tree(*daemon, step, machines);
        daemon->unlockQueues("test");
        shutdown_machine_queues();
        daemon->clear_serverpath();
        for (cmMachine* m : machines) m->rel_ref(nullptr);
        schedd->rel_ref(nullptr);
        machines.clear();
        RecordsFixture::TearDown();
        Clock::install(nullptr);
    }

    cmMachine* addMachine(const MachineSpec& s) {
        auto* m = dynamic_cast<cmMachine*>(Machine::get_machine(s.name.c_str()));
        const int order = static_cast<int>(machines.size());
        lockMachineWrite(m->machine_lock(), m->name.data(), __PRETTY_FUNCTION__, __LINE__);
        EXPECT_TRUE(m->set_run_policy(runPolicy(s.policy.c_str(), s.start.c_str())));
        m->set_initiators();
        m->setFlag(cmMachine::JOBS_UNVERIFIED, false);
        m->setFlag(cmMachine::STARTD_REPORTED, true);
        m->setFlag(cmMachine::STARTD_AVAILABLE, true);
        m->setFlag(cmMachine::MASTER_NODE_EXCLUSIVE, s.master_only);
        m->machprio = m->new_machprio = static_cast<float>(-order) / 100.0f;
        if (s.scratch > 0) m->resources().resourceList().addResource("scratch", static_cast<unsigned long>(s.scratch));
        if (!s.adapters.empty()) {
            string why;
            EXPECT_TRUE(m->resources().decodeAdapters(s.adapters.c_str(), why)) << why.data();
        }
        unlockMachine(m->machine_lock(), m->name.data(), __PRETTY_FUNCTION__, __LINE__);
        LOCK_TRACE(lockNamedWrite, &daemon->serverpath.lock, "serverpath");
        daemon->enqueue_serverpath(m);
        LOCK_TRACE(unlockNamed, &daemon->serverpath.lock, "serverpath");
        machines.push_back(m);
        return m;
    }

    ClassRec* classRecord(const std::string& name) {
        return daemon->classpath.do_get(const_cast<char*>(name.c_str()));
    }

    // A waiting step wanting `machines_wanted` machines for `limit` seconds.
    cmStep* waiting(const char* id, int machines_wanted, long limit) {
        StepSpec spec{id};
        spec.min = spec.max = machines_wanted;
        spec.parallel = machines_wanted > 1;
        cmStep* s = addStep(spec);
        s->stepVars().wallClockLimit.set(limit, limit);
        return s;
    }
    // The step's state, read under its lock (a report may be changing it).
    Step::state_code stateOf(cmStep* s) {
        s->lockRead();
        const Step::state_code state = s->state();
        s->unlock();
        return state;
    }

    // A waiting step as arrival leaves it, filed in its queues.
    cmStep* addStep(const StepSpec& s) {
        auto* step = new cmStep;
        step->get_ref(nullptr);
        step->id(s.id.c_str());
        if (s.job) {
            s.job->addStep(step);
            step->cm_job = s.job;
            s.job->job_new();
        }
        step->state(Step::STATE_IDLE);
        step->user_rec = user;
        step->group_rec = group;
        step->class_rec = classRecord(s.cls);
        step->uclass_rec = user->get_uclass(step->class_rec);
        step->gclass_rec = group->get_gclass(step->class_rec);
        ++user->steps_total;
        ++group->steps_total;
        step->StepCnt = ++arrivals;
        step->cm_machine = schedd;
        step->cm_step_flags |= cmStep::ACTIVE_IN_JOB;
        if (s.parallel) step->mode(Step::PARALLEL);
        if (s.held) step->setFlag(Step::FLAG_SYSTEM_HOLD);
        if (s.flags) step->setFlag(s.flags);
        auto* node = new Node;
        node->instances(s.min, s.max);
        node->requirements(string(s.requirements.c_str()));
        node->preferences(string(s.preferences.c_str()));
        auto* task = new Task;
        task->numTasks(s.tasks);
        if (s.scratch) task->addResourceReq("scratch", static_cast<unsigned long>(s.scratch));
        if (s.licence)
            task->addResourceReq("licence", static_cast<unsigned long>(s.licence))->setFloatingResource(true);
        node->addTask(task);
        step->addNode(node);
        if (s.ethernet) {
            auto* net = new CvNetworkUsage;
            net->get_ref(nullptr);
            net->setNetworkType(ETHERNET_NETWORK);
            net->setNetworkId(CvNetworkUsage::NO_SWITCH_NETWORK);
            net->setSubsystem(CvNetworkUsage::IP);
            step->runningForWrite().network_usages.push_back(net);
        }
        steps.push_back(step);
        string key = step->id();
        daemon->global_steppath.enqueue(step, &key);
        schedd->schedd_steppath.enqueue(step);
        daemon->lockQueues("test");
        step->lock();
        daemon->add_to_user(step);
        daemon->enqueue_step(step);
        step->unlock();
        daemon->unlockQueues("test");
        return step;
    }

    // The step refiled in the queues of its new state, under Queues and
    // its lock, as the daemon's reports change it.
    void changeState(cmStep* s, Step::state_code to) {
        daemon->lockQueues("test");
        s->lock();
        daemon->dequeue_step(s);
        s->state(to);
        daemon->enqueue_step(s);
        s->unlock();
        daemon->unlockQueues("test");
    }

    cmStep* step(const std::string& id) {
        for (cmStep* s : steps)
            if (id == s->id().data()) return s;
        return nullptr;
    }

    // The step's state, run machines in order and the scheduler's queues
    // that hold it.
    std::string placement(cmStep* s) {
        std::string out = std::string(s->id().data()) + " " + Step::stateName(s->state()) + " machines=";
        for (int i = 0; i < s->num_nodes; ++i) out += std::string(i ? "," : "") + s->runMachine(i)->name.data();
        for (const std::string& q : step_trees::holding(*daemon, s, {}))
            if (q == "assigned" || q == "minimum" || q == "hold") out += " " + q;
        return out;
    }

    std::vector<std::string> serverPath() {
        std::vector<std::string> names;
        cm::MachinePath::Cursor_t cursor(0, 5);
        for (cmMachine* m = daemon->serverpath.first(cursor); m; m = daemon->serverpath.next(cursor))
            names.push_back(m->name.data());
        return names;
    }

    // A fixture of another kind sets it before SetUp.
    const char* scheduler_kind = "HOLD_AND_DEFER";
    // More of the configuration (class stanzas, say), set before SetUp.
    std::string extra_config;
    ManualClock clock;
    cmMachine* schedd = nullptr;
    std::vector<cmMachine*> machines;
    unsigned int arrivals = 0;
};

#endif
