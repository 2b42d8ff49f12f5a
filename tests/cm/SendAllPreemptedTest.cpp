#include <gtest/gtest.h>

#include <ctime>
#include <sstream>
#include <string>
#include <tuple>

#include "RecordingScheddFixture.h"
#include "RunPolicyText.h"
#include "config/CvSwitchAdapter.h"
#include "config/StartdReport.h"
#include "sdo/CvStream.h"
#include "inbound/ForwardStartdInfo.h"
#include "job/CvNetworkUsage.h"
#include "job/Node.h"
#include "job/StepVars.h"
#include "job/Task.h"
#include "records/RunClassRec.h"
#include "thread/LockTrace.h"

namespace {

// How a suspended step comes to the central manager other than by being
// suspended where it runs.
enum class Road {
    SCHEDD_RESTART,   // its schedd reconnects and sends all its steps again
    CM_RESTART,       // a central manager that starts anew: its machines have not reported yet
};

// Everything a suspended step leaves counted: on its machine node2, on its
// schedd machine, in its user, group, class-user and class records and in
// the preempted queue, and what the step itself holds.
struct Counters {
    int tasks_running = 0, steps_running = 0, exclusive_use = 0;
    int class_count = 0, class_preempted = 0;
    int windows_used = 0, free_preempted = 0, unaccounted = 0, recovery_listed = 0;
    int schedd_steps = 0;
    int user_steps = 0, user_tasks = 0, group_steps = 0, group_tasks = 0;
    int uclass_steps = 0, uclass_tasks = 0, class_steps = 0, class_tasks = 0;
    int system_preempted = 0;

    Counters operator-(const Counters& o) const {
        Counters d;
        d.tasks_running = tasks_running - o.tasks_running;
        d.steps_running = steps_running - o.steps_running;
        d.exclusive_use = exclusive_use - o.exclusive_use;
        d.class_count = class_count - o.class_count;
        d.class_preempted = class_preempted - o.class_preempted;
        d.windows_used = windows_used - o.windows_used;
        d.free_preempted = free_preempted - o.free_preempted;
        d.unaccounted = unaccounted - o.unaccounted;
        d.recovery_listed = recovery_listed - o.recovery_listed;
        d.schedd_steps = schedd_steps - o.schedd_steps;
        d.user_steps = user_steps - o.user_steps;
        d.user_tasks = user_tasks - o.user_tasks;
        d.group_steps = group_steps - o.group_steps;
        d.group_tasks = group_tasks - o.group_tasks;
        d.uclass_steps = uclass_steps - o.uclass_steps;
        d.uclass_tasks = uclass_tasks - o.uclass_tasks;
        d.class_steps = class_steps - o.class_steps;
        d.class_tasks = class_tasks - o.class_tasks;
        d.system_preempted = system_preempted - o.system_preempted;
        return d;
    }
    std::string text() const {
        std::ostringstream s;
        s << "machine tasks " << tasks_running << " steps " << steps_running << " exclusive " << exclusive_use
          << "; run class " << class_count << " preempted " << class_preempted << "; windows used " << windows_used
          << " free preempted " << free_preempted << "; unaccounted " << unaccounted << " recovery " << recovery_listed
          << "; schedd steps " << schedd_steps
          << "; user " << user_steps << "/" << user_tasks << " group " << group_steps << "/" << group_tasks
          << " class-user " << uclass_steps << "/" << uclass_tasks << " class " << class_steps << "/" << class_tasks
          << "; system preempted " << system_preempted;
        return s.str();
    }
    bool operator==(const Counters& o) const { return text() == o.text(); }
};

// What the step holds itself, and whether its wall-clock limits run.
struct Holdings {
    Step::state_code state = Step::STATE_IDLE;
    bool resources_preempted = false, holds_adapters = false;
    bool hard_queued = false, soft_queued = false;
    std::string networks;   // each network usage: its network id and windows per task
    std::string text() const {
        std::ostringstream s;
        s << Step::stateName(state) << " preempted " << resources_preempted << " adapters " << holds_adapters
          << " networks [" << networks << "]"
          << "; wall-clock hard " << hard_queued << " soft " << soft_queued;
        return s.str();
    }
};

// A step suspended where it runs (booked RUNNING, ordered suspended, its
// schedd's report taken) against the same step sent back PREEMPTED by its
// schedd's send-all, after a schedd or a central manager restart: both
// leave every counter alike and are alike on the wall-clock queues, under
// each scheduler kind.
class SendAllPreemptedTest : public RecordingScheddFixture,
                             public ::testing::WithParamInterface<std::tuple<const char*, Road>> {
protected:
    const char* kind() override { return std::get<0>(GetParam()); }
    Road road() const { return std::get<1>(GetParam()); }
    const long dispatched = time(nullptr);

    // Adapter preemption in force: a suspended step gives its windows up.
    std::string extraConfig() override { return RecordingScheddFixture::extraConfig() + "PREEMPTION_SUPPORT = FULL\n"; }

    void SetUp() override {
        RecordingScheddFixture::SetUp();
        if (HasFatalFailure()) return;
        here->setLastKnownVersion(80);   // a send-all, then the negotiator queue
        recorder->onCode(EnableNegotiatorQueue, PeerReply::acknowledge(1));
        // node2's first report: a switch adapter on network 5 with 16 windows.
        reportNode2();
    }

    // node2's startd report, as the collector forwards it.
    void reportNode2() {
        CvMachine startd;
        startd.name = "node2";
        startd.set_startd_state("Idle");
        startd.set_startd_configtime(100);
        startd.set_run_policy(runPolicy("S:8:0 C:batch:8:0:0"));
        startd.insert(CV_VarMachineCpus, Element::allocate_int(8));
        ASSERT_TRUE(startd.set_adapter_list(string("G:sn0:switch:sn0:5:1:16")));
        CvStream out(XDR_ENCODE);
        ASSERT_TRUE(startd_report::encodeGroup(out, string("grp"), {&startd}));
        ASSERT_TRUE(startd_report::encodeEnd(out));
        ASSERT_TRUE(out.endofrecord(1));
        datum bytes = out.take_bytes();
        ForwardStartdInfoWorkItem item(node2, &bytes);
        item.get_ref("test");
        item.do_work();
    }

    CvSwitchAdapter* sn0() {
        MachineResources::adapter_iterator it{};
        for (CvAdapter* a = node2->resources().getFirstAdapter(it); a; a = node2->resources().getNextAdapter(it))
            if (a->adapterName() == string("sn0")) return dynamic_cast<CvSwitchAdapter*>(a);
        return nullptr;
    }

    Counters counters() {
        Counters c;
        lockMachineRead(node2->machine_lock(), "node2", "test", __LINE__);
        c.tasks_running = node2->tasks_running.getReal();
        c.steps_running = node2->steps_running.getReal();
        c.exclusive_use = node2->exclusive_use.getReal();
        if (RunClassRec* r = node2->find_runclass("batch")) {
            c.class_count = r->_count.getReal();
            c.class_preempted = r->preempt_count;
        }
        if (CvSwitchAdapter* a = sn0()) {
            c.windows_used = a->windowsUsed().getReal();
            c.free_preempted = a->windowIds().getPreemptedStepFreeWindows();
        }
        c.unaccounted = static_cast<int>(node2->unaccounted_recovery_steps_list.size());
        c.recovery_listed = static_cast<int>(node2->preemption_recovery_steps_list.size());
        unlockMachine(node2->machine_lock(), "node2", "test", __LINE__);
        c.schedd_steps = here->steps_scheduled.getReal();
        c.user_steps = user->steps_running.getReal();
        c.user_tasks = user->cur_total_tasks.getReal();
        c.group_steps = group->steps_running.getReal();
        c.group_tasks = group->cur_total_tasks.getReal();
        c.uclass_steps = uclass->steps_running.getReal();
        c.uclass_tasks = uclass->cur_total_tasks.getReal();
        c.class_steps = cls->steps_running.getReal();
        c.class_tasks = cls->cur_total_tasks.getReal();
        c.system_preempted = daemon->systempreemptedpath.count();
        return c;
    }

    Holdings holdings(cmStep* step) {
        Holdings h;
        step->lockRead();
        h.state = step->state();
        h.resources_preempted = step->resources_preempted;
        h.holds_adapters = step->holds_adapter_resources;
        h.hard_queued = daemon->wallclockhardqueue.queued(step);
        h.soft_queued = daemon->wallclocksoftqueue.queued(step);
        for (const CvNetworkUsage* u : step->networkUsages())
            h.networks += std::to_string(u->getNetworkId()) + ":" + std::to_string(u->getNumberOfWindowsPerTask()) + " ";
        step->unlock();
        return h;
    }

    // The parts of a step both roads share: one node of two instances on
    // node2, a network statement for two user-space instances per task on
    // every switch network, and a wall-clock limit of an hour, far from
    // over.
    static void shape(cmStep* step) {
        step->stepVars().wallClockLimit.set(3600, 3600);
        UiLink<Node>* link = nullptr;
        Node* node = step->cmGetFirstNode(link);
        node->removeMachines();
        node->addMachine(string("node2"), 2);
        AdapterReq every_switch;
        every_switch.name = "tro_all";
        every_switch.comm = "MPI";
        every_switch._subsystem = AdapterReq::US;
        every_switch.instances = 2;
        step->addAdapterReq(every_switch);
    }

    // The network usages a start builds from the step's statements.
    static void startNetworks(cmStep* step) {
        Vector<CvNetworkUsage*> built(0, 5);
        cmStep::buildNetworkUsage(step, built, CvNetworkUsage::ALL_SWITCH_NETWORKS);
        for (int i = 0; i < built.size(); ++i) {
            built[i]->get_ref(nullptr);
            step->runningForWrite().network_usages.push_back(built[i]);
        }
    }

    // No step preempts it: the administrator's preempt request suspends it,
    // and its windows go to its adapter's free preempted count.
    static constexpr const char* kAdministrator = "Corvane";
    void suspendByAdministrator(cmStep* step) {
        daemon->lockQueues("test");
        step->lock();
        step->preemptingStepId(string(kAdministrator));
        step->userSuspendStep();
        step->preempt_nohold();
        step->unlock();
        daemon->unlockQueues("test");
    }

    // The first road: job 1's step runs, is booked, suspended by the
    // administrator, and its schedd reports it suspended.
    cmStep* suspendInPlace() {
        cmStep* step = fileStep(1, Step::STATE_RUNNING, dispatched);
        step->lock();
        shape(step);
        startNetworks(step);
        step->unlock();
        book(step);
        suspendByAdministrator(step);
        PreemptOrder order;
        EXPECT_TRUE(nextPreemptOrder(order));
        EXPECT_EQ(reportTaken(JobPreemptedCmd, {raw(id(1))}), 1);
        cycle();
        EXPECT_TRUE(releasesDone(step));
        return step;
    }

    // The schedd's copy of job `number`'s step, suspended on node2 by the
    // administrator.
    PeerElement scheddCopy(int number) {
        auto* job = new cmJob;
        string job_id;
        job_id.sprintf("node1.%d", number);
        job->id(job_id);
        job->name(job_id);
        job->number(number);
        job->queued(1700000000 + number);
        job->scheddHost(string(here_name.c_str()));
        job->credential().uname("ann");
        auto* step = new cmStep;
        step->stepVars().group = "grp";
        step->stepVars().jobClass = "batch";
        auto* node = new Node;
        node->instances(1, 1);
        auto* task = new Task;
        task->numTasks(1);
        node->addTask(task);
        step->addNode(node);
        job->addStep(step);
        shape(step);
        step->insertState(Step::STATE_PREEMPTED);
        step->dispatchTime(dispatched);
        // A central manager's step sends the dispatch time it last knew,
        // as our schedd sends the time of its step's start.
        step->last_known_dispatch_time = static_cast<int>(dispatched);
        step->preemptingStepId(string(kAdministrator));
        return peer_element(job);
    }

    // The second road: the schedd reconnects and answers the send-all with
    // its copies of both steps, the one suspended in place (known here) and
    // job 2's (new here); after a central manager restart node2 reports
    // only then.
    cmStep* sendAll() {
        recorder->onCode(SendAllJobsCmd, PeerReply::withRecords({{scheddCopy(1), scheddCopy(2), peer_int(0)}}));
        if (road() == Road::CM_RESTART) node2->setFlag(cmMachine::STARTD_REPORTED, false);
        daemon->lockQueues("test");
        lockMachineWrite(here->machine_lock(), here_name.c_str(), "test", __LINE__);
        here->schedd_reset(ScheddResetCmd);
        unlockMachine(here->machine_lock(), here_name.c_str(), "test", __LINE__);
        daemon->unlockQueues("test");
        EXPECT_NE(recorder->waitFor(EnableNegotiatorQueue, test_support::scaledMs(10000)), nullptr);
        EXPECT_TRUE(eventually([&] {
            lockMachineRead(here->machine_lock(), here_name.c_str(), "test", __LINE__);
            const bool active = here->flagIsSet(cmMachine::SENDALL_ACTIVE);
            unlockMachine(here->machine_lock(), here_name.c_str(), "test", __LINE__);
            return !active;
        }));
        string key = id(2).c_str();
        cmStep* step = daemon->global_steppath.find_r(&key);
        if (!step) return nullptr;
        steps.push_back(step);   // the look-up's reference
        filed.push_back(step);
        string job_key = "node1.2";
        if (cmJob* job = daemon->jobpath.find_r(&job_key)) jobs.push_back(job);   // let go as the test's own
        if (road() == Road::CM_RESTART) reportNode2();
        EXPECT_TRUE(releasesDone(step));
        return step;
    }
};

TEST_P(SendAllPreemptedTest, ASentBackSuspendedStepIsCountedAsOneSuspendedInPlace) {
    const Counters start = counters();
    cmStep* in_place = suspendInPlace();
    ASSERT_NE(in_place, nullptr);
    const Counters after_in_place = counters();
    const Counters in_place_delta = after_in_place - start;
    // The suspended step gives its machine's tasks and windows back.
    EXPECT_EQ(in_place_delta.tasks_running, 0) << in_place_delta.text();
    EXPECT_EQ(in_place_delta.windows_used, 0) << in_place_delta.text();
    // Its limits keep running while it is suspended under hold-and-defer;
    // the backfill scheduler stops them until the resume, and the external
    // scheduler never files a step on the wall-clock queues.
    const bool limits_run = std::string(kind()) == "HOLD_AND_DEFER";
    EXPECT_EQ(holdings(in_place).hard_queued, limits_run);
    EXPECT_EQ(holdings(in_place).soft_queued, limits_run);

    cmStep* sent = sendAll();
    ASSERT_NE(sent, nullptr);
    const Counters sent_delta = counters() - after_in_place;
    EXPECT_EQ(sent_delta.text(), in_place_delta.text());
    EXPECT_EQ(holdings(sent).text(), holdings(in_place).text());

    // Both leave their queues and end: each gives back what it holds, once,
    // and nothing is left counted.
    for (cmStep* step : {in_place, sent}) {
        daemon->lockQueues("test");
        step->lock();
        daemon->dequeue_step(step);
        step->decrement_count();
        step->unlock();
        daemon->unlockQueues("test");
        EXPECT_TRUE(releasesDone(step));
    }
    EXPECT_EQ((counters() - start).text(), Counters{}.text());
}

INSTANTIATE_TEST_SUITE_P(Kinds, SendAllPreemptedTest,
                         ::testing::Combine(::testing::Values("HOLD_AND_DEFER", "BACKFILL", "API"),
                                            ::testing::Values(Road::SCHEDD_RESTART, Road::CM_RESTART)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) == Road::SCHEDD_RESTART ? "_ScheddRestart"
                                                                                     : "_CentralManagerRestart");
                         });

}  // namespace
