#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "HoldAndDeferFixture.h"
#include "PeerKit.h"
#include "scheduling/Scheduler.h"
#include "support/Bounds.h"

namespace {

class StartStepTest : public HoldAndDeferFixture {
protected:
    // Every counter a dispatch, run and completion may change.
    std::vector<long> counters() {
        std::vector<long> c;
        for (UserRec* u : {user}) {
            c.push_back(u->steps_running.getReal());
            c.push_back(u->cur_total_tasks.getReal());
            c.push_back(u->steps_running_state);
        }
        c.push_back(group->steps_running.getReal());
        c.push_back(group->cur_total_tasks.getReal());
        c.push_back(group->steps_running_state);
        ClassRec* batch = classRecord("batch");
        c.push_back(batch->steps_running.getReal());
        c.push_back(batch->cur_total_tasks.getReal());
        c.push_back(schedd->steps_scheduled.getReal());
        c.push_back(static_cast<long>(CvConfig::this_cluster->getResource("licence", 0)->amount().getReal()));
        for (cmMachine* m : machines) {
            c.push_back(m->tasks_running.getReal());
            c.push_back(m->steps_running.getReal());
            c.push_back(m->exclusive_use.getReal());
            c.push_back(m->runclasstree.at("batch")->_count.getReal());
            c.push_back(static_cast<long>(m->resources().resourceList().getResource("scratch", 0)->amount().getReal()));
            MachineResources::adapter_iterator it{};
            c.push_back(m->resources().getFirstAdapter(it)->useCount().getReal());
        }
        return c;
    }
};

struct BalanceCase {
    const char* name;
    int tasks;
    int min;
    int max;
    int cycles;   // a step that waits on the minimum queue starts in the second
};

// Dispatched, run and completed, a step leaves every counter of machines,
// run classes, classes, users, groups, the schedd and the cluster where it
// started.
TEST_F(StartStepTest, DispatchRunAndCompletionLeaveEveryCounterWhereItStarted) {
    const BalanceCase cases[] = {
        {"one task, one node", 1, 1, 1, 1},
        {"three tasks, one node", 3, 1, 1, 1},
        {"one task, three nodes", 1, 3, 3, 1},
        {"two tasks, three nodes", 2, 3, 3, 1},
        {"two to four nodes, started with three", 2, 2, 4, 2},
    };
    for (const BalanceCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        for (const char* name : {"m0", "m1", "m2"})
            addMachine({name, "S:3:0 C:batch:3:0:0", "", false, 100, std::string("A:en0:ethernet:") + name + ":0:1:0"});
        const std::vector<long> before = counters();
        StepSpec spec{"b1", "batch", c.min, c.max, c.tasks, c.max > 1};
        spec.scratch = 2;
        spec.licence = 1;
        spec.ethernet = true;
        cmStep* s = addStep(spec);
        for (int i = 0; i < c.cycles; ++i) daemon->the_scheduler->do_dispatching();
        ASSERT_EQ(s->state(), Step::STATE_PENDING);
        const int nodes = c.max > 3 ? 3 : c.max;
        ASSERT_EQ(s->num_nodes, nodes);
        EXPECT_EQ(user->cur_total_tasks.getReal(), c.tasks * nodes);
        EXPECT_EQ(machines[0]->tasks_running.getReal(), c.tasks);
        EXPECT_EQ(machines[0]->steps_running.getReal(), 1);
        EXPECT_EQ(static_cast<long>(CvConfig::this_cluster->getResource("licence", 0)->amount().getReal()),
                  c.tasks * nodes);
        EXPECT_NE(counters(), before);
        // The floating licences keep the step on the scheduler's list, by a
        // reference, until its release.
        EXPECT_EQ(daemon->the_scheduler->step_FR_list.size(), 1);
        changeState(s, Step::STATE_STARTING);
        changeState(s, Step::STATE_RUNNING);
        changeState(s, Step::STATE_COMPLETED);
        EXPECT_EQ(counters(), before);
        EXPECT_FALSE(s->resourcesBooked());
        EXPECT_EQ(daemon->the_scheduler->step_FR_list.size(), 0);
    }
}

// A start order given up by the schedd gives back what the assignment
// booked, and takes the step off its machine: a second dispatch of the same
// step books what the first did, and its give-up balances again.
TEST_F(StartStepTest, AGivenUpStartGivesBackTheAssignment) {
    PeerKit kit(CV_XactSchedd);
    const std::string path = dir + "/schedd";
    ASSERT_EQ(kit.listenUnix(path), 0);
    kit.onCode(JobStartCmd, PeerReply::acknowledge(0));
    shutdown_machine_queues();
    MachineQueue* q = machine_queue(schedd, MachineQueue::SCHEDD_QUEUE);
    q->setTarget({"127.0.0.1"}, 1, string(path.c_str()));
    q->setRetryDelay(1);
    addMachine({"m0", "S:1:0 C:batch:1:0:0", "", false, 10, "A:en0:ethernet:m0:0:1:0"});
    const std::vector<long> before = counters();
    cmStep* s = addStep({"g1"});
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("dispatch " + std::to_string(round));
        daemon->the_scheduler->do_dispatching();
        ASSERT_NE(kit.waitFor(JobStartCmd, test_support::scaledMs(60000)), nullptr);
        // The give-up logs the state change under the Queues lock, which it
        // holds to its end. Bounded for sanitizer builds on a loaded machine.
        const char* to_idle = "->Pending(cur)->Idle(new)";
        for (int i = 0; i < test_support::scaledMs(60000) && sink.count(to_idle) < round; ++i) usleep(1000);
        daemon->lockQueues("test");
        EXPECT_EQ(sink.count("the start is given up"), round);
        EXPECT_EQ(sink.count(to_idle), round) << "the give-up's state change is logged once";
        s->lockRead();
        EXPECT_EQ(s->state(), Step::STATE_IDLE);
        EXPECT_EQ(s->num_nodes, 0);
        EXPECT_EQ(s->first_run_mach, nullptr);
        const auto where = step_trees::holding(*daemon, s, machines);
        EXPECT_TRUE(where.count("class_wait")) << step_trees::show(where);
        for (const char* tree : {"pending@m0", "running@m0", "runningsteps@m0"})
            EXPECT_FALSE(where.count(tree)) << step_trees::show(where);
        s->unlock();
        daemon->unlockQueues("test");
        EXPECT_EQ(counters(), before);
    }
}

// The assignment's resource line names the step's level of resource
// amounts, and its adapter line comes once for each requirement an adapter
// of the machine satisfied.
TEST_F(StartStepTest, TheAssignmentLogsTheStepsLevelAndEachSatisfiedAdapterRequirement) {
    printer.setFlags(printer.flags() | 0x400020000ULL | D_SCHED);
    addMachine({"m0", "S:1:0 C:batch:1:0:0", "", false, 10, "A:en0:ethernet:m0:0:1:0"});
    StepSpec spec{"l1"};
    spec.ethernet = true;
    cmStep* s = addStep(spec);
    s->mplID(2);
    daemon->the_scheduler->do_dispatching();
    EXPECT_EQ(sink.count("called useResources on machine m0 for step l1 (STATE: Idle) mpl: 2."), 1) << sink.text();
    EXPECT_EQ(sink.count("Step l1 has adapter req't; adding adapter"), 1) << sink.text();
}

// The start leaves the step PENDING in the PENDING queues, on its
// wall-clock queue, with one start order at its schedd; each machine that
// got a step carries one start more in its load estimate.
TEST_F(StartStepTest, AStartedStepIsPendingQueuedAndHasOneStartOrderAtItsSchedd) {
    PeerKit kit(CV_XactSchedd, 60000);
    const std::string path = dir + "/schedd";
    ASSERT_EQ(kit.listenUnix(path), 0);
    shutdown_machine_queues();   // the kit answers nothing: the order stays in delivery
    MachineQueue* q = machine_queue(schedd, MachineQueue::SCHEDD_QUEUE);
    q->setTarget({"127.0.0.1"}, 1, string(path.c_str()));
    q->setTimeout(60000);
    addMachine({"m0", "S:1:0 C:batch:1:0:0", "", false, 10, "A:en0:ethernet:m0:0:1:0"});
    addMachine({"m1", "S:1:0 C:batch:1:0:0", "", false, 10, "A:en0:ethernet:m1:0:1:0"});
    cmStep* s = addStep({"w1"});
    s->stepVars().wallClockLimit.set(3600, 0x7fffffffL);
    daemon->the_scheduler->do_dispatching();

    auto order = kit.waitFor(JobStartCmd, test_support::scaledMs(10000));
    ASSERT_NE(order, nullptr);
    daemon->lockQueues("test");
    s->lockRead();
    EXPECT_EQ(s->state(), Step::STATE_PENDING);
    const auto where = step_trees::holding(*daemon, s, machines);
    EXPECT_EQ(step_trees::show(where), "global group_queued pending@m0 runningsteps@m0 user_queued") << step_trees::show(where);
    EXPECT_TRUE(daemon->wallclockhardqueue.queued(s));
    EXPECT_TRUE(daemon->wallclocksoftqueue.queued(s));
    const long now = clock.now().tv_sec;
    EXPECT_EQ(s->expected_end_time, now + 3600);
    EXPECT_EQ(s->soft_limit_end_time, cmStep::END_OF_TIME);   // the sum passes the end of time
    EXPECT_EQ(s->dispatchTime(), now);
    EXPECT_EQ(s->running().start_count, 1);
    EXPECT_TRUE(s->running().started_by_non_backfill);
    s->unlock();
    daemon->unlockQueues("test");
    int orders = 0;
    for (const auto& t : kit.received()) orders += t->code == JobStartCmd;
    EXPECT_EQ(orders, 1);
    EXPECT_FLOAT_EQ(machines[0]->loadavg, 1.0f);
    EXPECT_FLOAT_EQ(machines[1]->loadavg, 0.0f);
    EXPECT_EQ(serverPath(), (std::vector<std::string>{"m1", "m0"}));
    daemon->wallclockhardqueue.dequeue(s);
    daemon->wallclocksoftqueue.dequeue(s);
}

}  // namespace
