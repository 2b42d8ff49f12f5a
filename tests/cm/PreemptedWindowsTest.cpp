#include <gtest/gtest.h>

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
            step->network_usages.push_back(net);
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
    const bool in_force = std::string(GetParam()) == "NO_ADAPTER";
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
            step->preempted_step_ids.insert(s->id());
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
        EXPECT_EQ(preemptor->preempted_step_ids.size(), c.preemptor_list);
        EXPECT_EQ(step->preempted_step_ids.size() == 0, c.cleared);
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

}  // namespace
