// The end of a backfill cycle: the wait queue put back together, the top
// dogs settled across cycles, the time line emptied, the query copies of
// the changed steps; then the interactive steps that did not get machines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "JobStartFixture.h"
#include "scheduling/SchedWindow.h"
#include "steps/DstgSchedHelper.h"
#include "scheduling/TopDog.h"
#include "steps/StepsState.h"
#include "support/TextFiles.h"

namespace {

// An allocation of a kind post-processing leaves where it is.
class OtherAllocation : public ResourceAllocation {};

class CyclePostProcessTest : public JobStartDispatchTest {
protected:
    void SetUp() override {
        JobStartDispatchTest::SetUp();
        // The schedd answers the not-run notices too, so that its queue
        // ends with the test.
        kit.onCode(JobNotRunCmd, PeerReply::acknowledge(1));
    }
    void TearDown() override {
        DstgSchedHelper::theInstance().removeAllSchedWindows();
        // From the end: a window allocation takes itself out of the list as
        // it goes, the last entry (already seen) moving into its place.
        SimpleVector<ResourceAllocation*>& list = daemon->resource_allocation_list;
        for (int i = list.size() - 1; i >= 0; --i)
            if (!dynamic_cast<TopDog*>(list[i])) delete list[i];
        list.clear();
        for (int i = 0; i < daemon->top_dogs_from_last_dispatching_cycle.size(); ++i)
            delete daemon->top_dogs_from_last_dispatching_cycle[i];
        daemon->top_dogs_from_last_dispatching_cycle.clear();
        daemon->persistent_top_dogs.clear();
        for (cmMachine* m : machines) m->top_dogs.clear();
        JobStartDispatchTest::TearDown();
    }
    // The post-processing under the cycle's locks.
    void postProcess() {
        LOCK_TRACE(lockNamedWrite, &daemon->serverpath.lock, "serverpath");
        LOCK_TRACE(lockNamedWrite, &daemon->globalTopologyPath_lock, "globalTopologyPath_lock");
        daemon->lockQueues("test");
        hard->do_dispatching_post_process();
        daemon->unlockQueues("test");
        LOCK_TRACE(unlockNamed, &daemon->globalTopologyPath_lock, "globalTopologyPath_lock");
        LOCK_TRACE(unlockNamed, &daemon->serverpath.lock, "serverpath");
    }
    void interactivePass() {
        daemon->lockQueues("test");
        hard->interactive_steps_post_process();
        daemon->unlockQueues("test");
    }
    // A top dog of the step on its placement, registered in this cycle.
    TopDog* topDog(cmStep* step, int machine, bool persistent = false) {
        place(step, placement({{machine}}, false));
        auto* td = new TopDog(step);
        td->setStartTime(clock.now().tv_sec + 600);
        td->virtual_space = 1;
        td->_persistent = persistent;
        td->recordUsage(*hard);
        return td;
    }
    int allocationsOfKind(bool top_dogs) {
        int n = 0;
        SimpleVector<ResourceAllocation*>& list = daemon->resource_allocation_list;
        for (int i = 0; i < list.size(); ++i) n += (dynamic_cast<TopDog*>(list[i]) != nullptr) == top_dogs;
        return n;
    }
    static bool contains(SimpleVector<TopDog*>& list, TopDog* td) {
        for (int i = 0; i < list.size(); ++i)
            if (list[i] == td) return true;
        return false;
    }
};

TEST_F(CyclePostProcessTest, aCycleWithoutTopDogsLogsNone) {
    postProcess();
    EXPECT_TRUE(sink.contains("TD: cm::thecm->countOfTopDogs() = 0.")) << sink.text();
    EXPECT_EQ(daemon->top_dogs_from_last_dispatching_cycle.size(), 0);
    EXPECT_EQ(daemon->persistent_top_dogs.size(), 0);
    EXPECT_EQ(virtual_spaces().getNumberVirtualSpaces(), 1);
}

TEST_F(CyclePostProcessTest, theWaitQueueWalkedIsPutBackInItsOrder) {
    cmStep* a = addStep({"w.1"});
    cmStep* b = addStep({"w.2"});
    for (cmStep* s : {b, a}) {
        daemon->globalwaitpath.dequeue(s);
        daemon->secondary_globalwaitpath.enqueue(s);
    }
    postProcess();
    EXPECT_EQ(daemon->secondary_globalwaitpath.count(), 0);
    ASSERT_EQ(daemon->globalwaitpath.count(), 2);
    EXPECT_EQ(daemon->globalwaitpath.first(), a);
}

// Each top dog of this cycle and of the last, and what post-processing
// leaves of it.
struct TopDogCase {
    const char* what;
    bool former;            // the step was a top dog of the last cycle
    bool again;             // ... and is one of this cycle too
    bool persistent;        // this cycle's top dog persists
    bool started;           // its step left IDLE in this cycle
    bool keeps_assignment;  // the step's placement stays written into it
    bool no_longer_line;
};

class TopDogSettlingTest : public CyclePostProcessTest, public ::testing::WithParamInterface<TopDogCase> {};

TEST_P(TopDogSettlingTest, settlesTheTopDogsOfBothCycles) {
    const TopDogCase& c = GetParam();
    cmStep* step = addStep({"td.1"});
    TopDog* old = nullptr;
    if (c.former) {
        old = new TopDog(step);
        old->setStartTime(clock.now().tv_sec + 900);
        daemon->top_dogs_from_last_dispatching_cycle.insert(old);
        step->topDog(1);
    }
    TopDog* now = nullptr;
    if (!c.former || c.again) {
        now = topDog(step, 0, c.persistent);
        if (c.started) changeState(step, Step::STATE_STARTING);
    }
    auto* other = new OtherAllocation;
    daemon->resource_allocation_list.insert(other);
    sink.clear();
    postProcess();

    EXPECT_EQ(step->num_nodes > 0, c.keeps_assignment) << c.what;
    EXPECT_EQ(sink.contains("TD: Step td.1 is no longer a top dog."), c.no_longer_line) << c.what;
    EXPECT_EQ(machines[0]->top_dogs.size(), 0u) << c.what;
    // Only the entry of another kind stays on the cycle's list.
    EXPECT_EQ(allocationsOfKind(true), 0) << c.what;
    EXPECT_EQ(allocationsOfKind(false), 1) << c.what;
    SimpleVector<TopDog*>& former = daemon->top_dogs_from_last_dispatching_cycle;
    if (now) {
        EXPECT_EQ(former.size(), 1) << c.what;
        EXPECT_TRUE(contains(former, now)) << c.what;
        EXPECT_EQ(step->isTopDogInLastDispatchingCycle(), 1) << c.what;
        EXPECT_EQ(step->estimatedStartTime(), now->getStartTime()) << c.what;
        EXPECT_EQ(contains(daemon->persistent_top_dogs, now), c.persistent) << c.what;
        if (c.persistent) {
            EXPECT_EQ(now->virtual_space, -1) << c.what;
            EXPECT_EQ(step->top_dog_obj, now) << c.what;
        } else {
            EXPECT_EQ(step->top_dog_obj, nullptr) << c.what;
        }
    } else {
        EXPECT_EQ(former.size(), 0) << c.what;
        EXPECT_EQ(step->isTopDogInLastDispatchingCycle(), 0) << c.what;
        EXPECT_EQ(step->estimatedStartTime(), 0) << c.what;
    }
    if (c.started) changeState(step, Step::STATE_IDLE);
    LOCK_TRACE(lockStepWrite, &step->stepLock(), "td.1");
    hard->virtual_unassign_single_step(step);
    LOCK_TRACE(unlockStep, &step->stepLock(), "td.1");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TopDogSettlingTest,
    ::testing::Values(TopDogCase{"a new top dog", false, false, false, false, false, false},
                      TopDogCase{"a former top dog again a top dog", true, true, false, false, false, false},
                      TopDogCase{"a former top dog no longer one", true, false, false, false, false, true},
                      TopDogCase{"a persistent top dog", false, false, true, false, true, false},
                      TopDogCase{"a started non-persistent top dog", false, false, false, true, true, false}),
    [](const ::testing::TestParamInfo<TopDogCase>& info) { return "case" + std::to_string(info.index); });

TEST_F(CyclePostProcessTest, stagingWindowsEndWithTheCycle) {
    auto* window = new SchedWindowAllocation(nullptr);
    daemon->resource_allocation_list.insert(window);
    postProcess();
    EXPECT_EQ(daemon->resource_allocation_list.size(), 0);
    EXPECT_FALSE(logged("DSTG: Total SchedWindows")) << "no window is listed";
}

// The windows outlive the cycle; their allocations, booked on the step's
// machines, end with it and take their bookings along.
TEST_F(CyclePostProcessTest, AListedWindowStaysAndItsAllocationsBookingsEnd) {
    cmStep* step = placedStep("w.1.0", 1);
    DstgSchedHelper& dstg = DstgSchedHelper::theInstance();
    auto* window = new SchedWindow(step, clock.now().tv_sec + 300);
    ASSERT_TRUE(dstg.insertSchedWindowInList(window, step));
    auto* booked = new SchedWindowAllocation(window);
    booked->virtual_space = hard->addVirtualSpace(clock.now().tv_sec + 300);
    booked->recordUsage();
    daemon->resource_allocation_list.insert(new OtherAllocation);
    ASSERT_EQ(machines[1]->sched_window_allocations.size(), 1u);
    sink.clear();
    postProcess();
    EXPECT_TRUE(logged("DSTG: Total SchedWindows = 1.\n")) << sink.text();
    EXPECT_TRUE(machines[1]->sched_window_allocations.empty());
    EXPECT_EQ(dstg.findSchedWindowAllocationInResourceList(step), nullptr);
    ASSERT_EQ(daemon->resource_allocation_list.size(), 1);
    EXPECT_NE(dynamic_cast<OtherAllocation*>(daemon->resource_allocation_list[0]), nullptr);
    EXPECT_EQ(dstg.findSchedWindowInList(step), 0);
    EXPECT_EQ(step->schedWindow(), window);
}

// The query data a copy shows.
std::string shown(cmStep* s) {
    cmStep* copy = s->getStepForQuery();
    if (!copy) return std::string(s->id().data()) + ": no copy";
    string messages;
    copy->getMessages(messages);
    return std::string(s->id().data()) + " " + Step::stateName(copy->state()) + " td=" +
           std::to_string(copy->isTopDogInLastDispatchingCycle()) + " at=" +
           std::to_string(copy->estimatedStartTime()) + " " + messages.data();
}

TEST_F(CyclePostProcessTest, theChangedStepsCopiesAreThoseOfAFullRefresh) {
    writeConfig("SCHEDULER_TYPE = BACKFILL\nCOPY_STEP_FOR_QUERY = true\nFLOATING_RESOURCES = licence(12)\n"
                "SCHEDULE_BY_RESOURCES = licence scratch\n");
    daemon->init_params();
    std::vector<cmStep*> all;
    for (const char* id : {"q.1", "q.2", "q.3", "q.4"}) {
        all.push_back(addStep({id}));
        all.back()->copyStepForQuery(1);
    }
    // A former top dog that is none now, a new top dog, and two steps the
    // walk decided (one told why it waits).
    auto* old = new TopDog(all[0]);
    old->setStartTime(clock.now().tv_sec + 900);
    daemon->top_dogs_from_last_dispatching_cycle.insert(old);
    all[0]->topDog(1);
    all[0]->copyStepForQuery(1);
    topDog(all[1], 0);
    all[2]->setMessages(string("Not enough resources to start now.\n"));
    hard->steps_considered = 2;
    hard->noteQueryChange(all[1]);
    hard->noteQueryChange(all[2]);
    sink.clear();
    postProcess();
    EXPECT_TRUE(sink.contains("there are 2 steps considered at this diapatching cycle, update the steps query."))
        << sink.text();
    EXPECT_EQ(hard->steps_considered, 0);
    std::vector<std::string> after_cycle;
    for (cmStep* s : all) after_cycle.push_back(shown(s));
    for (cmStep* s : all) s->copyStepForQuery(1);
    std::vector<std::string> full;
    for (cmStep* s : all) full.push_back(shown(s));
    EXPECT_EQ(after_cycle, full);
    LOCK_TRACE(lockStepWrite, &all[1]->stepLock(), "q.2");
    hard->virtual_unassign_single_step(all[1]);
    LOCK_TRACE(unlockStep, &all[1]->stepLock(), "q.2");
}

TEST_F(CyclePostProcessTest, noStepConsideredRefreshesNoCopy) {
    writeConfig("SCHEDULER_TYPE = BACKFILL\nCOPY_STEP_FOR_QUERY = true\n");
    daemon->init_params();
    postProcess();
    EXPECT_FALSE(sink.contains("update the steps query")) << sink.text();
}

// The steps a case's cycles note, by their index in q.0 .. q.3, one list a
// cycle: each cycle's notes, repeats among them, before its post-processing.
struct NotedCase {
    const char* what;
    std::vector<std::vector<int>> cycles;
};

class QueryNotesTest : public CyclePostProcessTest, public ::testing::WithParamInterface<NotedCase> {};

// How many times the log says the step was copied for a query.
int copies(const std::string& log, cmStep* s) {
    return test_support::countOf(log, std::string("Copying step ") + s->id().data() + " for query.");
}

// A step noted in a cycle is copied once at the end of that cycle however
// often it was noted; a step noted in an earlier cycle only keeps the copy
// that cycle's end made.
TEST_P(QueryNotesTest, eachNotedStepIsCopiedOnceAtItsCyclesEnd) {
    const NotedCase& c = GetParam();
    writeConfig("SCHEDULER_TYPE = BACKFILL\nCOPY_STEP_FOR_QUERY = true\n");
    daemon->init_params();
    std::vector<cmStep*> all;
    for (const char* id : {"q.0", "q.1", "q.2", "q.3"}) {
        all.push_back(addStep({id}));
        all.back()->setMessages(string("before any cycle\n"));
        all.back()->copyStepForQuery(1);
    }
    std::vector<std::string> expected(all.size(), "before any cycle\n");
    for (size_t cycle = 0; cycle < c.cycles.size(); ++cycle) {
        const std::string text = "cycle " + std::to_string(cycle) + "\n";
        std::vector<bool> noted(all.size(), false);
        for (cmStep* s : all) s->setMessages(string(text.c_str()));
        for (int i : c.cycles[cycle]) {
            hard->noteQueryChange(all[static_cast<size_t>(i)]);
            noted[static_cast<size_t>(i)] = true;
        }
        hard->steps_considered = static_cast<int>(c.cycles[cycle].size());
        sink.clear();
        postProcess();
        const std::string log = sink.text();
        for (size_t i = 0; i < all.size(); ++i) {
            if (noted[i]) expected[i] = text;
            EXPECT_EQ(copies(log, all[i]), noted[i] ? 1 : 0) << c.what << ", cycle " << cycle << ", q." << i;
            string shown_messages;
            all[i]->getStepForQuery()->getMessages(shown_messages);
            EXPECT_EQ(std::string(shown_messages.data()), expected[i]) << c.what << ", cycle " << cycle << ", q." << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QueryNotesTest,
    ::testing::Values(NotedCase{"each step noted once", {{0, 1, 2, 3}}},
                      NotedCase{"a step noted again later in the cycle", {{0, 1, 0, 2, 1, 0}}},
                      NotedCase{"one step noted many times", {{3, 3, 3, 3}}},
                      NotedCase{"the same steps noted in two cycles", {{0, 1}, {1, 0, 1}}},
                      NotedCase{"other steps noted in the next cycle", {{0, 0, 2}, {1, 3, 1}, {2}}},
                      NotedCase{"a cycle noting none between two", {{1, 2}, {}, {2, 1, 2}}}),
    [](const ::testing::TestParamInfo<NotedCase>& info) { return "case" + std::to_string(info.index); });

// The interactive steps of a cycle and what the pass does with each.
struct InteractiveCase {
    const char* what;
    const char* messages;  // the step's messages before the pass
    bool already_notrun;
    bool placed;           // it got machines in the cycle
    bool waiting;          // it waits in the job-start collection
    bool notice;
    const char* messages_after;
    bool state_line;
};

class InteractivePassTest : public CyclePostProcessTest, public ::testing::WithParamInterface<InteractiveCase> {};

TEST_P(InteractivePassTest, tellsTheScheddOfEachStepNotRun) {
    const InteractiveCase& c = GetParam();
    cmStep* step = addStep({"i.1"});
    if (c.already_notrun) changeState(step, Step::STATE_NOTRUN);
    if (*c.messages) step->setMessages(string(c.messages));
    if (c.placed) place(step, placement({{0}}, false));
    step->_waitingOnIdleQueue = c.waiting;
    step->get_ref("void cm::check_new_steps(UiList<string>*)");
    daemon->immediate_steps_list.insert(step);
    sink.clear();
    interactivePass();
    EXPECT_EQ(daemon->immediate_steps_list.size(), 0) << c.what;
    EXPECT_EQ(sink.contains("Sent JobNotRunCommand to schedd on sch for immediate step i.1 that was not scheduled in "
                            "this cycle"),
              c.notice)
        << c.what << sink.text();
    EXPECT_EQ(sink.contains("CV: Step i.1: state change"), c.state_line) << c.what;
    string messages;
    step->getMessages(messages);
    EXPECT_STREQ(messages.data(), c.messages_after) << c.what;
    EXPECT_EQ(step->state() == Step::STATE_NOTRUN, c.notice || c.already_notrun) << c.what;
    EXPECT_EQ(daemon->globalwaitpath.count(), c.notice ? 0 : 1) << c.what;
    step->_waitingOnIdleQueue = false;
    if (c.placed) {
        LOCK_TRACE(lockStepWrite, &step->stepLock(), "i.1");
        hard->virtual_unassign_single_step(step);
        LOCK_TRACE(unlockStep, &step->stepLock(), "i.1");
    }
}

constexpr const char* kNotConsidered =
    "Step i.1 was not considered to be run in this scheduling cycle due to its relatively low priority or because "
    "there were not enough free resources.\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, InteractivePassTest,
    ::testing::Values(
        InteractiveCase{"no message yet", "", false, false, false, true, kNotConsidered, true},
        InteractiveCase{"its messages kept", "Not enough resources to start now.\n", false, false, false, true,
                        "Not enough resources to start now.\n", true},
        InteractiveCase{"already not run", "why\n", true, false, false, true, "why\n", false},
        InteractiveCase{"placed in the cycle", "", false, true, false, false, "", false},
        InteractiveCase{"waiting in the collection", "", false, false, true, false, "", false}),
    [](const ::testing::TestParamInfo<InteractiveCase>& info) { return "case" + std::to_string(info.index); });

}  // namespace
