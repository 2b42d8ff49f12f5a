#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BookingFixture.h"
#include "booking/PreemptResourcesTracker.h"
#include "config/ClassRules.h"
#include "scheduling/JobStartPreemptCollection.h"
#include "thread/LockTrace.h"
#include "util/VirtualSpaces.h"

namespace {

using Tracker = PreemptResourcesTracker;

// The process's collection on the booking fixture's steps and machines,
// under the backfill scheduler. Every test leaves the collection empty and
// its invariants hold after each step (`consistent`).
class JobStartCollectionTest : public StepBookingTest {
protected:
    void SetUp() override {
        StepBookingTest::SetUp();
        start("BACKFILL", 2);
        collection = JobStartPreemptCollection::theInstance();
        collection->locksem();
        VirtualSpaces& vs = virtual_spaces();
        vs.initialize();
        vs.setNumberVirtualSpaces(4);
        for (int v = 0; v < 4; v++) vs.setTimeAtVirtualSpace(v, 1000 + 60 * v);
        vs.setCurrentVirtualSpace(1);
        vs.setLastInterferingVirtualSpace(2);
    }
    void TearDown() override {
        EXPECT_EQ(collection->startingStepCount(), 0u);
        while (collection->startingStepCount() > 0)
            collection->removeStartingCMStep(*collection->startingStepsBegin(), collection->startingStepsBegin());
        while (collection->preemptPendingStepCount() > 0)
            collection->destroyPreemptPendingStep(collection->preemptPendingStepsBegin());
        collection->unlocksem();
        StepBookingTest::TearDown();
    }

    void consistent(const char* after) {
        const std::vector<std::string> problems = collection->consistencyProblems();
        std::string all;
        for (const std::string& p : problems) all += p + "; ";
        EXPECT_TRUE(problems.empty()) << "after " << after << ": " << all;
    }

    // A start of `step` that preempts `direct` itself and counts on
    // `indirect`, each link made from both ends.
    StartingCMStepContainer* starting(cmStep* step, const std::vector<cmStep*>& direct,
                                      const std::vector<cmStep*>& indirect) {
        auto* s = new StartingCMStepContainer(step);
        starting_list_iterator at = collection->insertStartingCMStepContainer(s);
        for (cmStep* d : direct) {
            preempt_pending_set_iterator p = collection->getPreemptPendingCMStepContainer(d);
            s->addDirectPreemptDependence(p);
            (*p)->setDirectPreemptDependence(at);
        }
        for (cmStep* i : indirect) {
            preempt_pending_set_iterator p = collection->getPreemptPendingCMStepContainer(i);
            s->addIndirectPreemptDependence(p);
            (*p)->addIndirectPreemptDependence(at);
        }
        return s;
    }
    PreemptPendingCMStepContainer* pending(cmStep* step) { return *collection->findPreemptPendingStep(step); }
    // The references the step holds now.
    static int refs(cmStep* step) {
        const int n = step->get_ref("test");
        step->rel_ref("test");
        return n - 1;
    }

    JobStartPreemptCollection* collection = nullptr;
};

// Lookups: an empty vector finds nothing, the first of two entries of a
// step is found first, a second get of a step's preempt-pending entry gives
// the same one, and a lookup changes nothing.
TEST_F(JobStartCollectionTest, LookupsFindTheEntriesAndChangeNothing) {
    cmStep* a = newStep("js.1.0");
    cmStep* b = newStep("js.2.0", Step::STATE_RUNNING);
    EXPECT_EQ(collection->findToBePreemptedStep(a), collection->toBePreemptedStepsEnd());
    EXPECT_EQ(collection->findStartingStep(a), collection->startingStepsEnd());

    StartingCMStepContainer* first = starting(a, {}, {});
    StartingCMStepContainer* second = starting(a, {}, {});
    EXPECT_EQ(collection->startingStepCount(), 2u);
    EXPECT_EQ(*collection->findStartingStep(a), first);
    consistent("two entries of one step");

    preempt_pending_set_iterator p = collection->getPreemptPendingCMStepContainer(b);
    EXPECT_EQ(collection->getPreemptPendingCMStepContainer(b), p);
    EXPECT_EQ(collection->preemptPendingStepCount(), 1u);
    EXPECT_EQ(collection->findPreemptPendingStep(a), collection->preemptPendingStepsEnd());
    EXPECT_EQ(collection->preemptPendingStepCount(), 1u);
    EXPECT_EQ(collection->startingStepCount(), 2u);
    EXPECT_FALSE((*p)->directPreemptorStepExists());

    // The later entry of the step goes, not the first one found for it.
    collection->removeStartingCMStep(second);
    EXPECT_EQ(collection->startingStepCount(), 1u);
    EXPECT_EQ(*collection->findStartingStep(a), first);
    consistent("the second removed");
    collection->removeStartingCMStep(first);
    EXPECT_EQ(collection->findStartingStep(a), collection->startingStepsEnd());
    collection->destroyPreemptPendingStep(p);
    consistent("all removed");
}

// Every change is made under the lock held for write; one made under the
// shared hold, where a reader could see it half made, is logged.
TEST_F(JobStartCollectionTest, AChangeUnderTheSharedHoldIsLogged) {
    cmStep* step = newStep("js.9.0");
    StartingCMStepContainer* s = starting(step, {}, {});
    EXPECT_FALSE(logged("changes the collection without its lock held for write")) << sink.text();
    collection->unlocksem();
    collection->locsemread();
    collection->removeStartingCMStep(s);
    EXPECT_TRUE(logged("JobStartPreemptCollection: removeStartingCMStep changes the collection without its lock held "
                       "for write."))
        << sink.text();
    collection->unlocksem();
    collection->locksem();
    consistent("the removal");
}

// What a preempt-pending entry says of its step.
TEST_F(JobStartCollectionTest, APreemptPendingEntryReadsItsStep) {
    struct Case {
        Step::state_code state;
        bool marked;
        bool preempted, preemptable;
    };
    const Case cases[] = {{Step::STATE_RUNNING, false, false, true},  {Step::STATE_PENDING, false, false, true},
                          {Step::STATE_STARTING, false, false, false}, {Step::STATE_COMPLETED, false, true, false},
                          {Step::STATE_VACATED, false, true, false},   {Step::STATE_RUNNING, true, true, true}};
    cmStep* step = newStep("js.3.0", Step::STATE_RUNNING);
    PreemptPendingCMStepContainer* p = *collection->getPreemptPendingCMStepContainer(step);
    for (const Case& c : cases) {
        SCOPED_TRACE(Step::stateName(c.state));
        step->state(c.state);
        p->marked_preempted = c.marked;
        EXPECT_EQ(p->isPreempted(), c.preempted);
        EXPECT_EQ(p->isPreemptable(), c.preemptable);
    }
    EXPECT_EQ(p->getPreemptMethod(), Tracker::SUSPEND);
    p->preempt_method = CV_PREEMPT_REMOVE;
    EXPECT_EQ(p->getPreemptMethod(), Tracker::TERMINATE);
    collection->destroyPreemptPendingStep(collection->findPreemptPendingStep(step));
}

struct IndependenceCase {
    const char* what;
    Step::state_code state;
    Step::state_code direct;    // the directly preempted step's state (STATE_IDLE: none)
    Step::state_code indirect;  // the indirectly awaited step's state (STATE_IDLE: none)
    bool scale_across, ready;
    int independent;
};

class IndependenceTest : public JobStartCollectionTest, public ::testing::WithParamInterface<IndependenceCase> {};

TEST_P(IndependenceTest, AStartIsIndependentWhenItsStepWaitsAndItsDependenciesArePreempted) {
    const IndependenceCase& c = GetParam();
    cmStep* step = newStep("js.4.0", c.state);
    if (c.scale_across) step->stepVars().setFlag(STEPVARS_FLAG_SCALE_ACROSS, true);
    step->runningForWrite().scale_across_ready_for_start = c.ready;
    std::vector<cmStep*> direct, indirect;
    if (c.direct != Step::STATE_IDLE) direct.push_back(newStep("js.4.1", c.direct));
    if (c.indirect != Step::STATE_IDLE) indirect.push_back(newStep("js.4.2", c.indirect));
    StartingCMStepContainer* s = starting(step, direct, indirect);
    EXPECT_EQ(s->getPreemptMethod(), c.state == Step::STATE_PREEMPTED ? Tracker::SUSPEND : Tracker::TERMINATE);
    EXPECT_EQ(s->isIndependent(), c.independent);
    if (c.scale_across) {
        EXPECT_TRUE(logged(std::string("SA: step js.4.0 is ") + (c.ready ? "" : "not ") + "independent."))
            << sink.text();
    }
    consistent("the check");
    collection->removeStartingCMStep(s);
    consistent("the removal");
}

INSTANTIATE_TEST_SUITE_P(
    States, IndependenceTest,
    ::testing::Values(
        IndependenceCase{"idle_nothing_held", Step::STATE_IDLE, Step::STATE_IDLE, Step::STATE_IDLE, false, false, 1},
        IndependenceCase{"preempted_step_resumes", Step::STATE_PREEMPTED, Step::STATE_IDLE, Step::STATE_IDLE, false,
                         false, 1},
        IndependenceCase{"pending_is_not", Step::STATE_PENDING, Step::STATE_IDLE, Step::STATE_IDLE, false, false, 0},
        IndependenceCase{"starting_is_not", Step::STATE_STARTING, Step::STATE_IDLE, Step::STATE_IDLE, false, false,
                         0},
        IndependenceCase{"direct_still_running", Step::STATE_IDLE, Step::STATE_RUNNING, Step::STATE_IDLE, false, false,
                         0},
        IndependenceCase{"direct_completed_counts_as_preempted", Step::STATE_IDLE, Step::STATE_COMPLETED,
                         Step::STATE_IDLE, false, false, 1},
        IndependenceCase{"indirect_still_running", Step::STATE_IDLE, Step::STATE_PREEMPTED, Step::STATE_RUNNING, false,
                         false, 0},
        IndependenceCase{"scale_across_ready_despite_dependencies", Step::STATE_IDLE, Step::STATE_RUNNING,
                         Step::STATE_RUNNING, true, true, 1},
        IndependenceCase{"scale_across_not_ready", Step::STATE_IDLE, Step::STATE_IDLE, Step::STATE_IDLE, true, false,
                         0}),
    [](const ::testing::TestParamInfo<IndependenceCase>& info) { return std::string(info.param.what); });

// Taking a start out with one preempted and one running direct dependency
// and an indirect one: the preempted entry is destroyed (and leaves the
// to-be-preempted vector with it), the running one stays preempt pending
// without a preemptor, the indirect one forgets the start; the start that
// waits on the same step indirectly still sees a whole relation.
TEST_F(JobStartCollectionTest, RemovingAStartDetachesItFromEveryDependency) {
    cmStep* step = newStep("js.5.0");
    cmStep* done = newStep("js.5.1", Step::STATE_PREEMPTED);
    cmStep* running = newStep("js.5.2", Step::STATE_RUNNING);
    cmStep* shared = newStep("js.5.3", Step::STATE_RUNNING);
    cmStep* other = newStep("js.5.4");
    StartingCMStepContainer* s = starting(step, {done, running}, {shared});
    StartingCMStepContainer* t = starting(other, {}, {shared});
    collection->addToBePreemptedStep(pending(done));
    consistent("the starts");

    collection->removeStartingCMStep(s);
    consistent("the removal");
    EXPECT_EQ(collection->findPreemptPendingStep(done), collection->preemptPendingStepsEnd());
    EXPECT_EQ(collection->toBePreemptedStepCount(), 0u);
    ASSERT_NE(collection->findPreemptPendingStep(running), collection->preemptPendingStepsEnd());
    EXPECT_FALSE(pending(running)->directPreemptorStepExists());
    EXPECT_EQ(pending(shared)->indirectPreemptorStepList.size(), 1u);
    EXPECT_EQ(*pending(shared)->indirectPreemptorStepList.front(), t);
    EXPECT_TRUE(step->waitingOnSteps().size() == 0 && step->_waiting_on_steps_uptodate);

    collection->removeStartingCMStep(t);
    collection->destroyPreemptPendingStep(collection->findPreemptPendingStep(running));
    collection->destroyPreemptPendingStep(collection->findPreemptPendingStep(shared));
    consistent("all removed");
}

// The to-be-preempted vector holds each step once; a removal of a step not
// on it says so with the sizes unchanged.
TEST_F(JobStartCollectionTest, TheToBePreemptedVectorHoldsEachStepOnce) {
    cmStep* a = newStep("js.6.0", Step::STATE_STARTING);
    cmStep* b = newStep("js.6.1", Step::STATE_RUNNING);
    PreemptPendingCMStepContainer* pa = *collection->getPreemptPendingCMStepContainer(a);
    PreemptPendingCMStepContainer* pb = *collection->getPreemptPendingCMStepContainer(b);
    collection->addToBePreemptedStep(pa);
    collection->addToBePreemptedStep(pa);
    EXPECT_TRUE(logged("BF PR: ERROR tried adding duplicate step js.6.0 to to-be-preempted list")) << sink.text();
    EXPECT_EQ(collection->toBePreemptedStepCount(), 1u);
    EXPECT_TRUE(pa->on_to_be_preempted_vector);
    consistent("the additions");
    collection->removeToBePreemptedStep(pb);
    EXPECT_TRUE(logged("BF PR: removeToBePreemptedStep(js.6.1) not found on toBePreempted list; list size - old=1, "
                       "new=1"));
    collection->removeToBePreemptedStep(pa);
    EXPECT_TRUE(logged("BF PR: removeToBePreemptedStep(js.6.0) found on toBePreempted list; list size - old=1, new=0"));
    EXPECT_FALSE(pa->on_to_be_preempted_vector);
    consistent("the removals");
    collection->destroyPreemptPendingStep(collection->findPreemptPendingStep(a));
    collection->destroyPreemptPendingStep(collection->findPreemptPendingStep(b));
}

// The direct dependencies' steps are locked, the one the caller holds
// aside, and exactly those are released again.
TEST_F(JobStartCollectionTest, LockingTheDirectDependenciesSkipsTheStepTheCallerHolds) {
    cmStep* step = newStep("js.7.0");
    cmStep* held = newStep("js.7.1", Step::STATE_RUNNING);
    cmStep* other = newStep("js.7.2", Step::STATE_RUNNING);
    cmStep* indirect = newStep("js.7.3", Step::STATE_RUNNING);
    StartingCMStepContainer* s = starting(step, {held, other}, {indirect});
    s->lock_p_steps(held);
    EXPECT_EQ(held->stepLock().value(), 1);
    EXPECT_EQ(other->stepLock().value(), 0);
    EXPECT_EQ(indirect->stepLock().value(), 1);
    s->unlock_p_steps(held);
    EXPECT_EQ(other->stepLock().value(), 1);
    EXPECT_EQ(held->stepLock().value(), 1);
    collection->removeStartingCMStep(s);
    for (cmStep* p : {held, other, indirect}) collection->destroyPreemptPendingStep(collection->findPreemptPendingStep(p));
    consistent("all removed");
}

// ---- a start's extra on the time line ----

class StartExtraTest : public JobStartCollectionTest {
protected:
    // With `preempted_counts` the machines' virtually preempted steps too.
    std::vector<long> amounts(int machines, bool preempted_counts = true) {
        std::vector<long> all;
        for (auto* rec : {&user->steps_running, &user->cur_total_tasks, &cls->steps_running, &cls->cur_total_tasks})
            for (int v = 0; v < 4; v++) all.push_back(rec->getVirtual(v));
        for (int v = 0; v < 4; v++)
            all.push_back(static_cast<long>(CvConfig::this_cluster->getResource("licence", 0)->amount().getVirtual(v)));
        for (int i = 0; i < machines; ++i) {
            cmMachine* m = machine(i);
            for (int v = 0; v < 4; v++) {
                all.push_back(m->tasks_running.getVirtual(v));
                all.push_back(m->steps_running.getVirtual(v));
                all.push_back(static_cast<long>(
                    m->resources().resourceList().getResource("scratch", 0)->amount().getVirtual(v)));
                all.push_back(m->reserved.getVirtual(v));
            }
            if (preempted_counts) all.push_back(m->virtually_preempted_step_count);
        }
        return all;
    }
    void prepare(int machines) {
        for (int i = 0; i < machines; ++i) {
            cmMachine* m = machine(i);
            m->max_starters = 4;
            m->get_runclass(cls)->max_count = 4;
            m->setFlag(cmMachine::ON_SERVERPATH, true);
        }
    }
};

// A start that preempts nothing books exactly what the tracker books for
// its step (no machine's virtually preempted count aside) and gives it
// back; the entry's mark keeps an extra from being given back unbooked or
// booked twice.
TEST_F(StartExtraTest, AnExtraWithoutDependenciesIsTheStepsOwnBooking) {
    cmStep* step = runningStep("ex.1.0", 2, Step::STATE_IDLE);
    prepare(2);
    const std::vector<long> before = amounts(2);
    Tracker::decreaseVirtualResourcesWithLockingBy(step, Tracker::TERMINATE);
    const std::vector<long> own = amounts(2, false);
    Tracker::increaseVirtualResourcesWithLockingBy(step, Tracker::TERMINATE);
    ASSERT_EQ(amounts(2), before);
    const int preempted_count = machine(0)->virtually_preempted_step_count;

    StartingCMStepContainer* s = starting(step, {}, {});
    Tracker::increaseVirtualResourcesWithLockingByExtra(s, nullptr);
    EXPECT_EQ(amounts(2), before) << "an extra never booked was given back";
    Tracker::decreaseVirtualResourcesWithLockingByExtra(s, nullptr);
    EXPECT_EQ(amounts(2, false), own);
    EXPECT_EQ(machine(0)->virtually_preempted_step_count, preempted_count);
    EXPECT_TRUE(s->extra_booked);
    Tracker::decreaseVirtualResourcesWithLockingByExtra(s, nullptr);
    EXPECT_EQ(amounts(2, false), own) << "an extra booked twice";
    EXPECT_TRUE(logged("BF PR: VR -eV1..2(ex.1.0 by TERMINATE)")) << sink.text();
    Tracker::increaseVirtualResourcesWithLockingByExtra(s, nullptr);
    EXPECT_EQ(amounts(2), before);
    EXPECT_FALSE(s->extra_booked);
    EXPECT_EQ(step->stepLock().value(), 1);
    collection->removeStartingCMStep(s);
}

// A start on the machine of the step it preempts needs no more tasks
// there than that step gives back: the machine's tasks stay where they
// were, the second machine gets the start's own.
TEST_F(StartExtraTest, WhatThePreemptedStepsCoverIsNotBookedAgain) {
    cmStep* victim = runningStep("ex.2.1", 1, Step::STATE_RUNNING);
    cmStep* step = runningStep("ex.2.0", 2, Step::STATE_IDLE);
    prepare(2);
    const std::vector<long> before = amounts(2);
    StartingCMStepContainer* s = starting(step, {victim}, {});
    pending(victim)->preempt_method = CV_PREEMPT_VACATE;
    lockStepWrite(&step->stepLock(), "ex.2.0", "test", __LINE__);
    Tracker::decreaseVirtualResourcesWithLockingByExtra(s, step);
    EXPECT_EQ(step->stepLock().value(), 0) << "the caller still holds its step";
    unlockStep(&step->stepLock(), "ex.2.0", "test", __LINE__);
    EXPECT_EQ(victim->stepLock().value(), 1);
    for (int v = 1; v <= 2; v++) {
        EXPECT_EQ(machine(0)->tasks_running.getVirtual(v), 0) << v;
        EXPECT_EQ(machine(1)->tasks_running.getVirtual(v), 1) << v;
        EXPECT_EQ(user->steps_running.getVirtual(v), 0) << "one step for another, V" << v;
    }
    Tracker::increaseVirtualResourcesWithLockingByExtra(s, nullptr);
    EXPECT_EQ(amounts(2), before);
    collection->removeStartingCMStep(s);
    collection->destroyPreemptPendingStep(collection->findPreemptPendingStep(victim));
    consistent("all removed");
}

// Pulling out an independent start gives its extra back, drops the direct
// dependencies that were preempted and leaves the wait list empty and up
// to date; the step's lock is taken only when the caller does not hold it.
TEST_F(StartExtraTest, PullingOutAStartLeavesNothingWaiting) {
    cmStep* victim = runningStep("ex.3.1", 1, Step::STATE_RUNNING);
    cmStep* step = runningStep("ex.3.0", 1, Step::STATE_IDLE);
    prepare(1);
    const std::vector<long> before = amounts(1);
    StartingCMStepContainer* s = starting(step, {victim}, {});
    Tracker::decreaseVirtualResourcesWithLockingByExtra(s, nullptr);
    step->waitingOnStepsForWrite().insert(string("ex.3.1"));
    step->_waiting_on_steps_uptodate = false;
    victim->state(Step::STATE_PREEMPTED);
    lockStepWrite(&step->stepLock(), "ex.3.0", "test", __LINE__);
    collection->pullOutStartableCMStep(s, step);
    unlockStep(&step->stepLock(), "ex.3.0", "test", __LINE__);
    consistent("the pull-out");
    EXPECT_EQ(amounts(1), before);
    EXPECT_FALSE(s->extra_booked);
    EXPECT_TRUE(s->directPreemptDependenceStepList.empty());
    EXPECT_EQ(collection->findPreemptPendingStep(victim), collection->preemptPendingStepsEnd());
    EXPECT_EQ(step->waitingOnSteps().size(), 0);
    EXPECT_TRUE(step->_waiting_on_steps_uptodate);
    EXPECT_EQ(s->isIndependent(), 1);
    collection->removeStartingCMStep(s);
    consistent("the removal");
}

// Each entry holds one reference on its step while it lives, so a step
// that ends by a path that skips the collection's handlers is not freed
// under it.
TEST_F(JobStartCollectionTest, EntriesHoldOneReferenceOnTheirStep) {
    cmStep* step = newStep("js.8.0");
    cmStep* victim = newStep("js.8.1", Step::STATE_RUNNING);
    const int step_refs = refs(step);
    const int victim_refs = refs(victim);
    StartingCMStepContainer* s = starting(step, {victim}, {});
    StartingCMStepContainer* t = starting(step, {}, {victim});
    EXPECT_EQ(refs(step), step_refs + 2);
    EXPECT_EQ(refs(victim), victim_refs + 1);
    collection->removeStartingCMStep(s);
    collection->removeStartingCMStep(t);
    EXPECT_EQ(refs(step), step_refs);
    collection->destroyPreemptPendingStep(collection->findPreemptPendingStep(victim));
    EXPECT_EQ(refs(victim), victim_refs);
    consistent("all removed");
}

// The reserved forms give each machine exactly one unit in the window,
// whatever requirement it held; an empty list or an empty window changes
// nothing.
TEST_F(StartExtraTest, AReservationHoldsOneUnitOfEachMachine) {
    prepare(2);
    const std::vector<long> before = amounts(2);
    machine(0)->reserved.increaseRequirement(3);
    Tracker::decreaseVirtualResourcesBy(std::vector<cmMachine*>{machine(0), machine(1)});
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(machine(i)->reserved.getVirtual(0), 0) << i;
        EXPECT_EQ(machine(i)->reserved.getVirtual(1), 1) << i;
        EXPECT_EQ(machine(i)->reserved.getVirtual(2), 1) << i;
        EXPECT_EQ(machine(i)->reserved.getVirtual(3), 0) << i;
    }
    Tracker::increaseVirtualResourcesBy(std::vector<cmMachine*>{machine(0), machine(1)});
    EXPECT_EQ(amounts(2), before);
    Tracker::decreaseVirtualResourcesBy(std::vector<cmMachine*>{});
    virtual_spaces().setCurrentVirtualSpace(3);
    Tracker::decreaseVirtualResourcesBy(std::vector<cmMachine*>{machine(0)});
    EXPECT_EQ(amounts(2), before);
}

}  // namespace
