#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "BookingFixture.h"
#include "config/CvAdapterManager.h"
#include "job/StepVars.h"

namespace {

// The preempted windows of steps on configured switch adapters of machine
// bk0: each adapter starts with 10 free preempted windows.
class PreemptedWindowsTest : public StepBookingTest {
protected:
    struct Adapter {
        uint64_t network;
        bool ready;
    };
    struct Usage {
        uint64_t network;
        bool user_space;
        int windows, instances;
    };
    void TearDown() override {
        for (cmStep* s : in_path) {
            string key = s->id();
            daemon->global_steppath.dequeue(&key);
        }
        for (cmStep* s : members) s->cm_job = nullptr;
        for (cmJob* job : jobs) job->rel_ref("test");
        StepBookingTest::TearDown();
    }
    void begin(const char* support) {
        startWith(std::string("SCHEDULER_TYPE = BACKFILL\nFLOATING_RESOURCES = licence(10)\nPREEMPTION_SUPPORT = ") +
                  support + "\n");
        daemon->cm_thread_pool = new ThreadPool(1);
    }
    std::vector<CvAdapterManager*> adapters(const std::vector<Adapter>& list) {
        std::vector<CvAdapterManager*> made;
        int n = 0;
        for (const Adapter& a : list) {
            auto* agg = new CvAdapterManager;
            agg->adapterName(string(("sn" + std::to_string(n++)).c_str()));
            agg->networkId(a.network);
            agg->isReady(a.ready);
            machine(at)->resources().addAdapter(agg);
            agg->windowIds().getPreemptedStepFreeWindows() = 10;
            made.push_back(agg);
        }
        return made;
    }
    // A step with one node of `tasks` tasks on bk0 `count` times.
    cmStep* windowStep(const char* id, const std::vector<Usage>& usages, int count = 1, int tasks = 1,
                       Step::state_code state = Step::STATE_PREEMPTED) {
        cmStep* step = newStep(id, state);
        auto* node = new Node;
        auto* task = new Task;
        task->numTasks(tasks);
        node->addTask(task);
        node->addMachine(machine(at)->name, count);
        step->addNode(node);
        for (const Usage& u : usages) {
            auto* net = new CvNetworkUsage;
            net->get_ref(nullptr);
            net->setNetworkId(u.network);
            net->setSubsystem(u.user_space ? CvNetworkUsage::US : CvNetworkUsage::IP);
            net->setNumberOfWindows(static_cast<uint16_t>(u.windows));
            net->setInstances(static_cast<uint16_t>(u.instances));
            step->runningForWrite().network_usages.push_back(net);
        }
        return step;
    }
    void inPath(cmStep* s) {
        string key = s->id();
        daemon->global_steppath.enqueue(s, &key);
        in_path.push_back(s);
    }
    static std::vector<int> freeCounts(const std::vector<CvAdapterManager*>& list) {
        std::vector<int> counts;
        for (CvAdapterManager* a : list) counts.push_back(a->windowIds().getPreemptedStepFreeWindows());
        return counts;
    }
    static std::vector<int> plus(const std::vector<int>& deltas, int sign) {
        std::vector<int> counts;
        for (int d : deltas) counts.push_back(10 + sign * d);
        return counts;
    }
    // The machine the next adapters and steps are on.
    int at = 0;
    std::vector<cmStep*> in_path, members;
    std::vector<cmJob*> jobs;
};

// Which adapters a step's windows are counted on, and how many, for the
// preempted step's start, its windows' return and a user's suspension.
TEST_F(PreemptedWindowsTest, TheWindowWalkCountsEachChosenAdapter) {
    const uint64_t kAll = CvNetworkUsage::ALL_SWITCH_NETWORKS;
    const struct {
        const char* name;
        std::vector<Adapter> adapters;
        std::vector<Usage> usages;
        int count, tasks;
        std::vector<int> deltas;   // per adapter
    } cases[] = {
        {"IP only", {{5, true}}, {{5, false, 1, 1}}, 1, 1, {0}},
        {"network 0 on two ready adapters", {{5, true}, {6, true}}, {{kAll, true, 1, 1}}, 1, 1, {1, 1}},
        {"network 0, one not ready", {{5, true}, {6, false}}, {{kAll, true, 1, 1}}, 1, 1, {1, 0}},
        {"a specific network whose first adapter is not ready", {{5, false}, {5, true}}, {{5, true, 1, 1}}, 1, 1,
         {0, 0}},
        {"twice on the machine, 3 tasks, 2 windows a task", {{5, true}}, {{5, true, 2, 1}}, 2, 3, {12}},
        {"two usages on one network count twice", {{5, true}}, {{5, true, 1, 1}, {5, true, 1, 2}}, 1, 1, {3}},
        {"no switch network", {{5, true}}, {{CvNetworkUsage::NO_SWITCH_NETWORK, true, 1, 1}}, 1, 1, {0}},
    };
    begin("FULL");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        at = n;   // a machine of its own
        std::vector<CvAdapterManager*> list = adapters(c.adapters);
        cmStep* step = windowStep(("w." + std::to_string(++n) + ".0").c_str(), c.usages, c.count, c.tasks);
        sink.clear();
        step->emptyPreemptedStep();
        EXPECT_EQ(freeCounts(list), plus(c.deltas, 1));
        step->preemptedStepStarted();   // neutral together
        EXPECT_EQ(freeCounts(list), plus(c.deltas, 0));
        step->preemptedStepStarted();
        EXPECT_EQ(freeCounts(list), plus(c.deltas, -1));
        const bool user_space = c.usages[0].user_space;
        EXPECT_EQ(logged("cmStep::emptyPreemptedStep: preempted Step"), user_space);
        EXPECT_EQ(logged("cmStep::preemptedStepStarted: preempted Step"), user_space);
    }
}

// A user's suspension frees the step's windows only with adapter
// preemption in force, one machine lock at a time; without it no lock is
// taken and nothing changes.
class UserSuspendWindowsTest : public PreemptedWindowsTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(UserSuspendWindowsTest, AUserSuspensionFreesTheWindowsOnlyWithAdapterPreemption) {
    begin(GetParam());
    const bool in_force = std::string(GetParam()) == "FULL";
    std::vector<CvAdapterManager*> list = adapters({{5, true}});
    cmStep* step = windowStep("u.1.0", {{5, true, 2, 1}}, 1, 2, Step::STATE_PREEMPT_PENDING);
    printer.setFlags(D_ALWAYS | D_LOCKING | 0x2000000ULL);
    sink.clear();
    step->lock();
    step->userSuspendStep();
    step->unlock();
    EXPECT_EQ(freeCounts(list), plus({4}, in_force ? 1 : 0));
    EXPECT_EQ(logged("void cmStep::userSuspendStep(): Requesting lock for machine bk0."), in_force) << sink.text();
    EXPECT_EQ(logged("cmStep::userSuspendStep: Step u.1.0, free 4 window to free preempted list on network sn0"),
              in_force);
}

INSTANTIATE_TEST_SUITE_P(Support, UserSuspendWindowsTest, ::testing::Values("NO_ADAPTER", "FULL"));

// A starting step that used preempted windows gives them up: the adapters
// that answer a count get it back in their free count and forget the step;
// its preempted steps pass to the new preemptor (or to none), which takes
// over its list only when the step used a user-space network. A PREEMPTED
// step keeps everything.
TEST_F(PreemptedWindowsTest, AStartingStepGivesUpThePreemptedWindowsItUsed) {
    const struct {
        const char* name;
        Step::state_code state;
        bool user_space;
        bool with_preemptor;
        int free_after;            // adapter sn0 (sn1 answers 0 throughout)
        const char* preempting;    // of the preempted steps afterwards
        int preemptor_list;        // ids on the preemptor's list afterwards
        bool cleared;              // list empty and flag off
    } cases[] = {
        {"starting, no preemptor", Step::STATE_STARTING, true, false, 13, "", 0, true},
        {"starting, to a preemptor", Step::STATE_STARTING, true, true, 13, "r.9.0", 2, true},
        {"starting without a user-space network", Step::STATE_STARTING, false, true, 10, "r.9.0", 0, true},
        {"preempted", Step::STATE_PREEMPTED, true, true, 10, "r.1.0", 0, false},
    };
    begin("FULL");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        at = ++n;
        std::vector<CvAdapterManager*> list = adapters({{5, true}, {6, true}});
        const std::string base = "r." + std::to_string(n);
        cmStep* step = windowStep((base + ".0").c_str(), {{5, c.user_space, 1, 1}}, 1, 1, c.state);
        cmStep* p1 = windowStep((base + ".1").c_str(), {});
        cmStep* p2 = windowStep((base + ".2").c_str(), {});
        cmStep* preemptor = windowStep((base + ".9").c_str(), {}, 1, 1, Step::STATE_STARTING);
        for (cmStep* s : {p1, p2}) {
            inPath(s);
            s->preemptingStepId(step->id());
            step->preemptedStepIdsForWrite().insert(s->id());
            list[0]->windowIds().setPreemptingStepUsedPreemptedWindow(step->id(), s->id(), s == p1 ? 2 : 1);
        }
        step->using_preempted_window_resources = true;
        step->lock();
        step->removeStartingPreemptingStep(c.with_preemptor ? preemptor : nullptr);
        step->unlock();
        EXPECT_EQ(list[0]->windowIds().getPreemptedStepFreeWindows(), c.free_after);
        EXPECT_EQ(list[1]->windowIds().getPreemptedStepFreeWindows(), 10);
        EXPECT_EQ(list[0]->windowIds().getUsingPreemptedWindowCount(step->id()), c.free_after == 13 ? 0 : 3);
        const std::string expected_preempting =
            std::string(c.preempting) == "r.9.0" ? base + ".9" : std::string(c.preempting) == "r.1.0" ? base + ".0" : "";
        for (cmStep* s : {p1, p2}) EXPECT_EQ(std::string(s->preemptingStepId().data()), expected_preempting);
        EXPECT_EQ(preemptor->preemptedStepIds().size(), c.preemptor_list);
        EXPECT_EQ(step->preemptedStepIds().size() == 0, c.cleared);
        EXPECT_EQ(!step->using_preempted_window_resources, c.cleared);
    }
}

// The coscheduled forms move only the job's PREEMPTED steps that do not
// hold their adapters.
TEST_F(PreemptedWindowsTest, TheCoscheduledFormsMoveOnlySuspendedStepsWithoutTheirAdapters) {
    begin("FULL");
    std::vector<CvAdapterManager*> list = adapters({{5, true}});
    auto* job = new cmJob;
    job->get_ref("test");
    job->id("co");
    jobs.push_back(job);
    cmStep* running = windowStep("co.0", {{5, true, 1, 1}}, 1, 1, Step::STATE_RUNNING);
    cmStep* holding = windowStep("co.1", {{5, true, 1, 1}}, 1, 1, Step::STATE_PREEMPTED);
    cmStep* suspended = windowStep("co.2", {{5, true, 1, 2}}, 1, 1, Step::STATE_PREEMPTED);
    holding->holds_adapter_resources = true;
    suspended->holds_adapter_resources = false;
    for (cmStep* s : {running, holding, suspended}) {
        s->stepVars().setFlag(STEPVARS_FLAG_COSCHEDULE, true);
        job->addStep(s);
        s->cm_job = job;
        members.push_back(s);
    }
    running->emptyPreemptedStepOnCoscheduleStep();
    EXPECT_EQ(freeCounts(list), std::vector<int>{12});
    running->preemptedStepStartOnCoscheduleStep();
    EXPECT_EQ(freeCounts(list), std::vector<int>{10});
    suspended->holds_adapter_resources = true;
    running->preemptedStepStartOnCoscheduleStep();
    EXPECT_EQ(freeCounts(list), std::vector<int>{10});
}

// The books rebuilt after a restart: the worked example of a preemptor R
// with 6 windows and its two preempted steps of 4 windows each, recovered
// S1, S2, then R; a running preemptor whose preempted steps provide less
// than it has; a preempted step whose preemptor is no step.
TEST_F(PreemptedWindowsTest, TheRecoveryRebuildsTheBooksFromTheSteps) {
    begin("FULL");
    std::vector<CvAdapterManager*> list = adapters({{5, true}});
    cmStep* r = windowStep("rc.9.0", {{5, true, 6, 1}}, 1, 1, Step::STATE_RUNNING);
    cmStep* s1 = windowStep("rc.1.0", {{5, true, 4, 1}});
    cmStep* s2 = windowStep("rc.2.0", {{5, true, 4, 1}});
    for (cmStep* s : {r, s1, s2}) inPath(s);
    for (cmStep* s : {s1, s2}) {
        s->preemptingStepId(r->id());
        r->preemptedStepIdsForWrite().insert(s->id());
    }
    CvWindowIds& ids = list[0]->windowIds();
    auto recover = [](cmStep* s) {
        s->lock();
        s->recoveryStepWindowResources();
        s->unlock();
    };
    recover(s1);
    EXPECT_TRUE(logged("Step rc.1.0's Preemptor rc.9.0, residual 6 window need Step rc.1.0 to fill in on machine bk0"));
    EXPECT_EQ(ids.getPreemptedStepFreeWindows(), 10);
    EXPECT_EQ(ids.getPreemptingUsingPreemptedWindowCount(r->id(), s1->id()), 4);
    recover(s2);
    EXPECT_TRUE(logged("Step rc.2.0's Preemptor rc.9.0, residual 2 window need Step rc.2.0 to fill in on machine bk0"));
    EXPECT_EQ(ids.getPreemptedStepFreeWindows(), 12);
    EXPECT_EQ(ids.getPreemptingUsingPreemptedWindowCount(r->id(), s2->id()), 2);
    recover(r);
    EXPECT_TRUE(logged("Step rc.9.0's preempted step provide 8 window on machine bk0 network sn0"));
    EXPECT_EQ(ids.getPreemptedStepFreeWindows(), 12);

    // A running preemptor of 6 windows whose preempted steps provide 4.
    at = 1;
    std::vector<CvAdapterManager*> other = adapters({{5, true}});
    cmStep* big = windowStep("rd.9.0", {{5, true, 6, 1}}, 1, 1, Step::STATE_RUNNING);
    cmStep* small = windowStep("rd.1.0", {{5, true, 4, 1}});
    inPath(small);
    big->preemptedStepIdsForWrite().insert(small->id());
    recover(big);
    EXPECT_EQ(other[0]->windowIds().getPreemptedStepFreeWindows(), 12);

    // Suspended by a user: no preemptor step, every window is free.
    at = 2;
    std::vector<CvAdapterManager*> third = adapters({{5, true}});
    cmStep* by_user = windowStep("re.1.0", {{5, true, 3, 1}});
    by_user->preemptingStepId(string("user ann"));
    recover(by_user);
    EXPECT_EQ(third[0]->windowIds().getPreemptedStepFreeWindows(), 13);
    EXPECT_EQ(third[0]->windowIds().getUsingPreemptedWindowCount(string("user ann")), 0);
}

// Steps with nothing to recover leave every book alone: a running step
// that preempted none, a preempted step on IP only, and any step when the
// cluster's preemption leaves steps their adapters.
TEST_F(PreemptedWindowsTest, StepsWithNothingToRecoverLeaveTheBooksAlone) {
    for (const char* support : {"FULL", "NO_ADAPTER"}) {
        SCOPED_TRACE(support);
        if (std::string(support) == "NO_ADAPTER") {
            StepBookingTest::TearDown();
            for (auto& m : machine_at) m = nullptr;
            StepBookingTest::SetUp();
        }
        begin(support);
        std::vector<CvAdapterManager*> list = adapters({{5, true}});
        cmStep* running = windowStep("n.1.0", {{5, true, 2, 1}}, 1, 1, Step::STATE_RUNNING);
        cmStep* ip = windowStep("n.2.0", {{5, false, 2, 1}});
        cmStep* suspended = windowStep("n.3.0", {{5, true, 2, 1}});
        sink.clear();
        for (cmStep* s : {running, ip, suspended}) {
            if (s == suspended && std::string(support) == "FULL") continue;
            s->lock();
            s->recoveryStepWindowResources();
            s->unlock();
        }
        EXPECT_EQ(freeCounts(list), std::vector<int>{10});
        EXPECT_FALSE(logged("recoveryStepWindowResources")) << sink.text();
    }
}

// A machine whose startd has not reported is not accounted: the step goes
// on its preemption recovery list once for each node that lists it, each
// time with one reference; the machine's first report accounts it there.
TEST_F(PreemptedWindowsTest, AMachineNotYetReportedAccountsTheStepAtItsFirstReport) {
    begin("FULL");
    std::vector<CvAdapterManager*> list = adapters({{5, true}});
    cmStep* step = windowStep("m.1.0", {{5, true, 2, 1}});
    auto* second = new Node;
    auto* task = new Task;
    second->addTask(task);
    second->addMachine(machine(0)->name, 1);
    step->addNode(second);
    cmMachine* m = machine(0);
    m->setFlag(cmMachine::STARTD_REPORTED, false);
    const int refs_before = step->get_ref("test") - 1;
    step->rel_ref("test");
    step->lock();
    step->recoveryStepWindowResources();
    step->unlock();
    EXPECT_EQ(freeCounts(list), std::vector<int>{10});
    EXPECT_EQ(std::count(m->preemption_recovery_steps_list.begin(), m->preemption_recovery_steps_list.end(), step), 2);
    EXPECT_EQ(sink.count("Adding step m.1.0 to preemption_recovery_steps_list."), 2);
    EXPECT_EQ(step->get_ref("test") - 1, refs_before + 2);
    step->rel_ref("test");

    // The first report: both nodes' windows, 2 each.
    m->setFlag(cmMachine::STARTD_REPORTED, true);
    step->lock();
    step->recoveryStepWindowResourcesOnMachine(m);
    step->unlock();
    EXPECT_EQ(freeCounts(list), std::vector<int>{14});
    for (cmStep* listed : m->preemption_recovery_steps_list) listed->rel_ref("test");
    m->preemption_recovery_steps_list.clear();
}

}  // namespace
