#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HoldAndDeferFixture.h"
#include "config/CvAdapterManager.h"
#include "config/CvSwitchAdapter.h"
#include "job/AdapterReq.h"
#include "scheduling/Scheduler.h"
#include "support/Eventually.h"

namespace {

std::string expectedDir() {
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/dispatch/";
}

// The lines of a cycle that the negotiation itself writes, with the scan
// stamps (microseconds of the wall clock) blanked.
std::string transcript(const std::vector<std::string>& entries) {
    std::string all;
    for (const std::string& e : entries) all += e;
    static const char* const kept[] = {
        "Looking for step", "Checking class", "RunClass", "Class ", "Machine ", "Step ", "Start expression",
        "This machine", "Skip master", "Requirements", "User space", "Count of available", "disk space",
        "Swap space", "cm::do_negotiations requests",
    };
    static const char* const dropped[] = {"limit is", "enqueued", "dispatch time", "end time", "state change"};
    std::istringstream in(all);
    std::string line, out;
    while (std::getline(in, line)) {
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos) continue;
        bool keep = false;
        for (const char* k : kept) keep = keep || line.compare(start, std::strlen(k), k) == 0;
        for (const char* d : dropped) keep = keep && line.find(d) == std::string::npos;
        if (!keep) continue;
        line = std::regex_replace(line, std::regex("run_stamp=[0-9.]+"), "run_stamp=S");
        line = std::regex_replace(line, std::regex("step_stamp=[0-9.]+"), "step_stamp=S");
        out += line + "\n";
    }
    return out;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct DispatchCase {
    const char* name;
    std::vector<MachineSpec> machines;
    std::vector<StepSpec> steps;
    int cycles = 1;
    std::vector<std::string> master_classes = {};
};

const std::string kBatch1 = "S:1:0 C:batch:1:0:0";
const std::string kBatch2 = "S:2:0 C:batch:2:0:0";

std::vector<DispatchCase> dispatchCases() {
    return {
        {"serial_one_machine", {{"m0", kBatch1}}, {{"s1"}, {"s2"}}},
        {"serial_spread_two_cycles",
         {{"m0", kBatch2}, {"m1", kBatch2}, {"m2", kBatch2}},
         {{"s1"}, {"s2"}, {"s3"}, {"s4"}},
         2},
        {"parallel_min_equal_max",
         {{"m0", kBatch1}, {"m1", kBatch1}, {"m2", kBatch1}},
         {{"p1", "batch", 3, 3, 1, true}}},
        {"parallel_min_below_max_starts_when_a_cycle_finds_nothing",
         {{"m0", kBatch1}, {"m1", kBatch1}, {"m2", kBatch1}},
         {{"p1", "batch", 2, 4, 1, true}},
         2},
        {"parallel_below_min_holds_its_machines",
         {{"m0", kBatch1}, {"m1", kBatch1}},
         {{"p1", "batch", 3, 3, 1, true}, {"s1"}},
         2},
        {"held_step_waits", {{"m0", kBatch1}}, {{"h1", "batch", 1, 1, 1, false, true}, {"s1"}}},
        {"requirement_no_machine_meets",
         {{"m0", kBatch1}, {"m1", kBatch1}},
         {{"r1", "batch", 1, 1, 1, false, false, "(Machine == \"nowhere\")"}, {"s1"}}},
        {"over_class_initiators",
         {{"m0", "S:4:0 C:batch:1:0:0 C:other:3:0:0"}, {"m1", "S:4:0 C:batch:1:0:0 C:other:3:0:0"}},
         {{"s1"}, {"s2"}, {"s3"}},
         2},
        {"start_expression",
         {{"m0", kBatch1, "(1 == 0)"}, {"m1", kBatch1, "(1 == 1)"}},
         {{"s1"}}},
        {"master_only_machine",
         {{"m0", "S:2:0 C:batch:1:0:0 C:par:1:0:0", "", true},
          {"m1", "S:2:0 C:batch:1:0:0 C:par:1:0:0"},
          {"m2", "S:2:0 C:batch:1:0:0 C:par:1:0:0"}},
         {{"s1"}, {"p1", "par", 2, 2, 1, true}},
         1,
         {"par"}},
        {"consumable_resources",
         {{"m0", kBatch2, "", false, 4}, {"m1", kBatch2, "", false, 10}},
         {{"c1", "batch", 1, 1, 1, false, false, "", "", 6}, {"f1", "batch", 1, 1, 1, false, false, "", "", 0, 13}}},
        {"adapters",
         {{"m0", kBatch1}, {"m1", kBatch1, "", false, 0, "A:en0:ethernet:m1:0:1:0"}},
         {{"a1", "batch", 1, 1, 1, false, false, "", "", 0, 0, true}}},
        {"preferences_then_any",
         {{"m0", kBatch1}, {"m1", kBatch1}},
         {{"q1", "batch", 1, 1, 1, false, false, "", "(Machine == \"m1\")"},
          {"q2", "batch", 1, 1, 1, false, false, "", "(Machine == \"m1\")"}}},
        {"two_tasks_per_node",
         {{"m0", "S:3:0 C:batch:3:0:0"}},
         {{"t1", "batch", 1, 1, 2}, {"t2", "batch", 1, 1, 2}},
         2},
    };
}

class DispatchTableTest : public HoldAndDeferFixture {};

// Each small cluster and its waiting steps through whole cycles: the
// negotiation's lines, then where every step is and the server path.
TEST_F(DispatchTableTest, EachCasePlacesTheStepsItsExpectedFileShows) {
    const bool write = std::getenv("CORV_WRITE_EXPECTED") != nullptr;
    for (const DispatchCase& c : dispatchCases()) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        for (const std::string& cls : c.master_classes) classRecord(cls)->flags |= ClassRec::MASTER_NODE_REQUIREMENT;
        for (const MachineSpec& m : c.machines) addMachine(m);
        for (const StepSpec& s : c.steps) addStep(s);
        std::string got;
        for (int cycle = 1; cycle <= c.cycles; ++cycle) {
            sink.clear();
            daemon->the_scheduler->do_dispatching();
            got += "== cycle " + std::to_string(cycle) + "\n" + transcript(sink.lines());
        }
        got += "== placements\n";
        for (cmStep* s : steps) got += placement(s) + "\n";
        got += "== server path\n";
        for (const std::string& name : serverPath()) got += name + "\n";
        const std::string path = expectedDir() + c.name + ".txt";
        if (write) std::ofstream(path) << got;
        EXPECT_EQ(got, readFile(path)) << path;
    }
}

class HoldAndDeferTest : public HoldAndDeferFixture {};

// Below its minimum a parallel step keeps the machines it collected on the
// assigned queue until the parallel hold gives them back.
TEST_F(HoldAndDeferTest, AParallelStepBelowItsMinimumHoldsItsMachinesUntilTheParallelHoldEnds) {
    daemon->MaxCMInterval = 60;
    daemon->assignedqueue.update_delay_time(20);
    addMachine({"m0", kBatch1});
    addMachine({"m1", kBatch1});
    cmStep* p = addStep({"p1", "batch", 3, 3, 1, true});
    daemon->the_scheduler->do_dispatching();
    daemon->lockQueues("test");
    EXPECT_EQ(placement(p), "p1 Idle machines=m0,m1 assigned");
    EXPECT_EQ(machines[0]->steps_running.getReal(), 1);
    EXPECT_EQ(machines[1]->runclasstree.at("batch")->_count.getReal(), 1);
    daemon->unlockQueues("test");

    clock.advance(20000);
    for (int i = 0; i < 5000 && !sink.contains("AssignedQueue::process requests NEGOTIATOR CYCLE"); ++i) usleep(1000);
    ASSERT_TRUE(sink.contains("Released processors held by step p1"));
    daemon->lockQueues("test");
    EXPECT_EQ(placement(p), "p1 Idle machines=");
    for (cmMachine* m : machines) {
        EXPECT_EQ(m->steps_running.getReal(), 0) << m->name.data();
        EXPECT_EQ(m->tasks_running.getReal(), 0) << m->name.data();
        EXPECT_EQ(m->runclasstree.at("batch")->_count.getReal(), 0) << m->name.data();
    }
    EXPECT_EQ(p->firstNode()->machineCount(), 0);
    daemon->unlockQueues("test");
}

// Hold-and-defer tries no fabric: a statement of one switch network is
// served by a machine on any network, whatever fabric a backfill attempt
// left selected (network 1's windows are all taken).
TEST_F(HoldAndDeferTest, AOneNetworkStatementIsServedOnAnyNetworkWhateverFabricIsSelected) {
    addMachine({"m0", kBatch1, "", false, 0, "G:ag1:switch:m0:1:1:0 M:sn1:switch:m0:1:1:0"});
    addMachine({"m1", kBatch1, "", false, 0, "G:ag2:switch:m1:2:1:0 M:sn2:switch:m1:2:1:8"});
    cmStep* s = addStep({"n1"});
    AdapterReq statement;
    statement.name = "tro_single";
    s->addAdapterReq(statement);
    CvSwitchAdapter::_use_fabric_global = 1;
    daemon->the_scheduler->do_dispatching();
    daemon->lockQueues("test");
    EXPECT_EQ(placement(s), "n1 Pending machines=m1");
    daemon->unlockQueues("test");
    EXPECT_EQ(sink.count("User space step cannot be assigned, adapter not available."), 1);
}

// The windows in use on the members of a machine's aggregate adapters.
struct MemberWindows : AdapterFunctor {
    MemberWindows() : AdapterFunctor(string("member windows")) {}
    int operator()(CvSwitchAdapter* member) override {
        used += member->windowsUsed().getReal();
        return 1;
    }
    int used = 0;
};

int aggregateWindowsUsed(cmMachine* m) {
    MemberWindows sum;
    lockMachineRead(m->machine_lock(), m->name.data(), "test", __LINE__);
    MachineResources::adapter_iterator it{};
    for (CvAdapter* a = m->resources().getFirstAdapter(it); a; a = m->resources().getNextAdapter(it))
        if (auto* aggregate = dynamic_cast<CvAdapterManager*>(a)) aggregate->traverse(sum);
    unlockMachine(m->machine_lock(), m->name.data(), "test", __LINE__);
    return sum.used;
}

// The windows of a step's network statements are the adapter's while the
// step holds its machine: a second step needing a window waits for the
// adapter until the first ends and gives its window back.
TEST_F(HoldAndDeferTest, AStatementsWindowIsTakenAtTheStartAndGivenBackAtTheEnd) {
    cmMachine* m0 = addMachine({"m0", kBatch2, "", false, 0, "G:ag0:switch:m0:1:1:0 M:sn0:switch:m0:1:1:1"});
    AdapterReq statement;
    statement.name = "tro_all";
    for (const char* id : {"w1", "w2"}) addStep({id})->addAdapterReq(statement);

    daemon->the_scheduler->do_dispatching();
    daemon->lockQueues("test");
    const bool first_started = steps[0]->state() == Step::STATE_PENDING;
    cmStep* started = first_started ? steps[0] : steps[1];
    cmStep* waiting = first_started ? steps[1] : steps[0];
    EXPECT_EQ(placement(started), std::string(started->id().data()) + " Pending machines=m0");
    EXPECT_EQ(placement(waiting), std::string(waiting->id().data()) + " Idle machines=");
    daemon->unlockQueues("test");
    EXPECT_EQ(aggregateWindowsUsed(m0), 1);

    // The next cycle offers the machine to the waiting step: its initiator
    // is free, its window is not.
    sink.clear();
    daemon->the_scheduler->do_dispatching();
    daemon->lockQueues("test");
    EXPECT_EQ(placement(waiting), std::string(waiting->id().data()) + " Idle machines=");
    daemon->unlockQueues("test");
    EXPECT_EQ(aggregateWindowsUsed(m0), 1);
    const std::string refusal =
        std::string(waiting->id().data()) + ": adapters on machine m0 cannot service adapter requirements for step.";
    EXPECT_TRUE(sink.contains(refusal.c_str()));
    EXPECT_TRUE(sink.contains("User space step cannot be assigned, adapter not available."));

    changeState(started, Step::STATE_COMPLETED);
    awaitReleased(started);
    EXPECT_EQ(aggregateWindowsUsed(m0), 0);
    daemon->the_scheduler->do_dispatching();
    daemon->lockQueues("test");
    EXPECT_EQ(placement(waiting), std::string(waiting->id().data()) + " Pending machines=m0");
    daemon->unlockQueues("test");
    EXPECT_EQ(aggregateWindowsUsed(m0), 1);
}

// A class examined without success is not examined again until its
// rescan mark, or the rescan interval after the machine-side refusal.
TEST_F(HoldAndDeferTest, AClassSearchedWithoutSuccessWaitsForItsRescanMarkOrTheRescanInterval) {
    addMachine({"m0", kBatch1, "(1 == 0)"});
    addStep({"s1"});
    daemon->the_scheduler->do_dispatching();
    RunClassRec* rec = machines[0]->runclasstree.at("batch").get();
    EXPECT_NE(rec->run_stamp, 0.0);
    EXPECT_EQ(rec->defer_stamp, clock.now().tv_sec);
    EXPECT_EQ(sink.count("Machine m0 looking at step s1"), 2);   // both passes

    // Nothing changed: the class is not searched again.
    sink.clear();
    daemon->the_scheduler->do_dispatching();
    EXPECT_EQ(sink.count("looking at step s1"), 0);
    EXPECT_FALSE(sink.contains("defer time passed"));

    // A rescan mark without a changed step examines nothing either: the
    // step is older than the scan.
    classRecord("batch")->flags |= ClassRec::RESCAN_NEEDED;
    sink.clear();
    daemon->the_scheduler->do_dispatching();
    EXPECT_EQ(sink.count("Step s1 bypassed by machine m0"), 2);
    EXPECT_EQ(sink.count("looking at step s1"), 0);

    // Once the interval passed the record starts again from nothing.
    clock.advance((daemon->CMRescanQueue + 1) * 1000L);
    sink.clear();
    daemon->the_scheduler->do_dispatching();
    EXPECT_TRUE(sink.contains("Machine m0 class batch defer time passed, will rescan all steps"));
    EXPECT_EQ(sink.count("Machine m0 looking at step s1"), 2);
}

// A step changed after the scan is examined at the class's rescan mark.
TEST_F(HoldAndDeferTest, AStepChangedAfterTheScanIsExaminedAtTheRescanMark) {
    addMachine({"m0", kBatch1});
    cmStep* r = addStep({"r1", "batch", 1, 1, 1, false, false, "(Machine == \"m9\")"});
    daemon->the_scheduler->do_dispatching();
    EXPECT_EQ(machines[0]->runclasstree.at("batch")->defer_stamp, 0);   // refused by the step, not the machine
    r->firstNode()->requirements(string("(Machine == \"m0\")"));
    daemon->lockQueues("test");
    r->lock();
    r->step_stamp = daemon->get_based_time();
    r->unlock();
    daemon->unlockQueues("test");
    classRecord("batch")->flags |= ClassRec::RESCAN_NEEDED;
    daemon->the_scheduler->do_dispatching();
    EXPECT_EQ(placement(r), "r1 Pending machines=m0");
}

// A machine that leaves the server path gives its assigned steps back.
TEST_F(HoldAndDeferTest, ReleaseAssignedPutsBackTheStepsThatHoldTheMachine) {
    addMachine({"m0", kBatch1});
    addMachine({"m1", kBatch1});
    cmStep* p = addStep({"p1", "batch", 3, 3, 1, true});
    cmStep* other = addStep({"p2", "batch", 3, 3, 1, true});
    daemon->the_scheduler->do_dispatching();
    ASSERT_EQ(placement(p), "p1 Idle machines=m0,m1 assigned");
    ASSERT_EQ(placement(other), "p2 Idle machines=");
    daemon->release_assigned(machines[1]);
    EXPECT_EQ(placement(p), "p1 Idle machines=");
    EXPECT_EQ(machines[0]->steps_running.getReal(), 0);
    // A machine nobody holds changes nothing.
    daemon->release_assigned(machines[0]);
    EXPECT_EQ(placement(other), "p2 Idle machines=");
}

// A step rejected by a machine is not offered to it while the record
// lives, and is offered to the next machine; the record keeps the machine.
TEST_F(HoldAndDeferTest, ARejectedStepIsNotOfferedToTheMachineThatRejectedIt) {
    cmMachine* a = addMachine({"m0", kBatch1});
    addMachine({"m1", kBatch1});
    cmStep* s = addStep({"j1"});
    const int refs = a->display_ref();
    auto* record = new RejectedStepMach(s, a);
    record->get_ref(nullptr);
    EXPECT_EQ(a->display_ref(), refs + 1);
    s->rejectList.insert_last(record);
    daemon->the_scheduler->do_dispatching();
    EXPECT_NE(sink.text().find("\tStep j1 was recently rejected by machine m0 - step skipped\n"), std::string::npos);
    EXPECT_EQ(placement(s), "j1 Pending machines=m1");
    s->lock();
    UiList<RejectedStepMach>::cursor_t at = nullptr;
    s->rejectList.delete_elem(record, at);
    s->unlock();
    record->rel_ref(nullptr);
    EXPECT_EQ(a->display_ref(), refs);
}

// The most tasks the cluster can give a step, and why it is fewer than
// the step asks for.
TEST_F(HoldAndDeferTest, TheMostTasksTheClusterCanGiveIsBoundedByEveryLimitWithItsReason) {
    const struct {
        const char* name;
        int user_tasks, class_tasks, class_steps;
        long licence;
        int expected;
        std::vector<std::string> reasons;
    } cases[] = {
        {"no limits", -1, -1, -1, 0, 0x7fffffff, {}},
        {"floating licences", -1, -1, -1, 5, 2, {"Floating consumable resources can only support 2 tasks\n"}},
        {"user and class task limits", 2, 5, -1, 0, 2, {"max_total_tasks = 2 for user ann\n"}},
        {"class allows no steps", -1, -1, 0, 1, 0, {"maxjob = 0 for class batch\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        user->max_total_tasks = c.user_tasks;
        cls->max_total_tasks = c.class_tasks;
        cls->max_steps_running = c.class_steps;
        StepSpec spec{std::string("x.") + c.name, "batch", 3, 3, 1, true};
        spec.licence = c.licence;
        cmStep* s = addStep(spec);
        EXPECT_EQ(daemon->the_scheduler->getMaxTasksPossibleOnCluster(s), c.expected);
        std::string all;
        for (const std::string& r : c.reasons) all += r;
        EXPECT_EQ(std::string(s->static_reasons.data()), all);
    }
    cls->max_steps_running = -1;
}

// A load update moves the machine on the server path; a machine marked to
// leave it leaves it there and loses the mark.
TEST_F(HoldAndDeferTest, ALoadUpdateMovesTheMachineAndAMachineToLeaveLeaves) {
    cmMachine* a = addMachine({"m0", kBatch1});
    cmMachine* b = addMachine({"m1", kBatch1});
    addMachine({"m2", kBatch1});
    b->setFlag(cmMachine::SERVERPATH_CHANGE_PENDING, true);
    Vector<cmMachine*> loaded;
    loaded.insert(a);
    loaded.insert(b);
    Vector<int> starts;
    starts.insert(2);
    starts.insert(1);
    LOCK_TRACE(lockNamedWrite, &daemon->serverpath.lock, "serverpath");
    daemon->adjust_loadavg_machs(&loaded, &starts);
    LOCK_TRACE(unlockNamed, &daemon->serverpath.lock, "serverpath");
    EXPECT_EQ(serverPath(), (std::vector<std::string>{"m2", "m0"}));
    EXPECT_FLOAT_EQ(a->loadavg, 2.0f);
    EXPECT_FALSE(b->flagIsSet(cmMachine::SERVERPATH_CHANGE_PENDING));
    EXPECT_FALSE(b->flagIsSet(cmMachine::ON_SERVERPATH));
}

// Cycles while machines leave and rejoin the server path (the server-path
// thread's batches, which put back the assigned steps of a machine that
// left): afterwards every machine counts exactly the steps that hold it.
TEST_F(HoldAndDeferTest, CyclesWhileMachinesLeaveAndJoinKeepTheMachineCountsExact) {
    for (int i = 0; i < 6; ++i) {
        cmMachine* m = addMachine({"m" + std::to_string(i), kBatch1});
        m->set_startd_state("Idle");
    }
    for (int i = 0; i < 4; ++i) addStep({"p" + std::to_string(i), "batch", 3, 3, 1, true});
    for (int i = 0; i < 4; ++i) addStep({"s" + std::to_string(i)});
    std::thread churn([this] {
        for (int i = 0; i < 60; ++i) {
            cmMachine* m = machines[static_cast<size_t>(i % 6)];
            lockMachineWrite(m->machine_lock(), m->name.data(), __PRETTY_FUNCTION__, __LINE__);
            m->setFlag(cmMachine::STARTD_AVAILABLE, (i / 6) % 2 == 1);
            m->update_serverpath();
            unlockMachine(m->machine_lock(), m->name.data(), __PRETTY_FUNCTION__, __LINE__);
            daemon->apply_serverpath_updates();
        }
    });
    for (int i = 0; i < 30; ++i) daemon->the_scheduler->do_dispatching();
    churn.join();
    daemon->lockQueues("test");
    std::map<cmMachine*, int> holders;
    for (cmStep* st : steps) {
        st->lockRead();
        const std::string where = placement(st);
        if (st->state() == Step::STATE_PENDING) {
            EXPECT_EQ(st->num_nodes, st->firstNode()->maxInstances()) << where;
        }
        if (st->state() == Step::STATE_IDLE && st->num_nodes > 0) {
            EXPECT_NE(where.find("assigned"), std::string::npos) << where;
        }
        for (int i = 0; i < st->num_nodes; ++i) ++holders[st->runMachine(i)];
        st->unlock();
    }
    for (cmMachine* m : machines) {
        EXPECT_EQ(m->steps_running.getReal(), holders[m]) << m->name.data();
        EXPECT_EQ(m->runclasstree.at("batch")->_count.getReal(), holders[m]) << m->name.data();
    }
    daemon->unlockQueues("test");
}

// The search tries each waiting step's lock while it holds the machine; a
// step another thread holds makes it give the machine up and take the step,
// then the machine. The holder can then change the machine (as a startd
// report would): the search looks the class up again, and a class the
// machine no longer runs ends it with the step still waiting.
TEST_F(HoldAndDeferTest, ABusyStepMakesTheSearchGiveItsMachineUpAndLookItsClassUpAgain) {
    const struct {
        const char* what;
        const char* policy_meanwhile;   // the machine's policy set while the search waits; "" keeps it
        const char* placed;
    } cases[] = {
        {"the class stays", "", "s1 Pending machines=m0"},
        {"the class went", "S:1:0 C:other:1:0:0", "s1 Idle machines="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        printer.setFlags(D_ALWAYS | D_SCHED | D_CM | 0x4000 | D_LOCKING);
        cmMachine* m0 = addMachine({"m0", kBatch1});
        cmStep* s1 = addStep({"s1"});
        std::atomic<bool> held{false};
        std::thread holder([&] {
            s1->lock();
            held = true;
            // The search waits for the step only once it gave the machine up.
            EXPECT_TRUE(eventually([&] { return s1->stepLock().waitingWriters() == 1; }));
            lockMachineWrite(m0->machine_lock(), m0->name.data(), __PRETTY_FUNCTION__, __LINE__);
            if (*c.policy_meanwhile) {
                EXPECT_TRUE(m0->set_run_policy(runPolicy(c.policy_meanwhile, "")));
                m0->set_initiators();
            }
            unlockMachine(m0->machine_lock(), m0->name.data(), __PRETTY_FUNCTION__, __LINE__);
            s1->unlock();
        });
        ASSERT_TRUE(eventually([&] { return held.load(); }));
        sink.clear();
        daemon->the_scheduler->do_dispatching();
        holder.join();
        EXPECT_TRUE(sink.contains("Step s1 is busy, not locked")) << sink.text();
        EXPECT_EQ(placement(s1), c.placed);
    }
}

// A requirement text longer than any expression is refused as one that
// cannot be judged; the step waits and the machine stays free.
TEST_F(HoldAndDeferTest, AnOverLongRequirementIsRefusedWithAMessage) {
    addMachine({"m0", kBatch1});
    std::string text = "(Machine == \"m0\")";
    while (text.size() < 30000) text += " && (Machine == \"m0\")";
    cmStep* s = addStep({"l1", "batch", 1, 1, 1, false, false, text});
    daemon->the_scheduler->do_dispatching();
    EXPECT_TRUE(sink.contains("Step l1: the REQUIREMENTS text is"));
    EXPECT_TRUE(sink.contains("Requirements cannot yet be determined for step l1"));
    EXPECT_EQ(placement(s), "l1 Idle machines=");
    EXPECT_NE(machines[0]->runclasstree.at("batch")->defer_stamp, 0);
}

}  // namespace
