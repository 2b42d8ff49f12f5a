#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BookingFixture.h"
#include "FixtureReservations.h"
#include "booking/PreemptResourcesTracker.h"
#include "scheduling/AllocationSpaceIndex.h"
#include "scheduling/ClusterAvailabilityVSpace.h"
#include "scheduling/Hard.h"
#include "scheduling/JobStartPreemptCollection.h"
#include "scheduling/ResourceUpdatingContainer.h"
#include "scheduling/SchedulingServices.h"
#include "scheduling/TopDog.h"
#include "scheduling/TopDogTally.h"
#include "util/VirtualSpaces.h"

namespace {

using Tracker = PreemptResourcesTracker;
constexpr time_t kNow = 1000;

// The booking fixture's machines under the backfill scheduler and a time
// line whose space 0 is at kNow. Top dogs made here are deleted at the end.
class TopDogTest : public StepBookingTest {
protected:
    void SetUp() override {
        StepBookingTest::SetUp();
        start("BACKFILL", 2);
        hard = dynamic_cast<Hard*>(daemon->the_scheduler);
        ASSERT_NE(hard, nullptr);
        printer.setFlags(D_SCHED | D_CM);
        line({});
    }
    void TearDown() override {
        hard->useAvailabilitySpace(nullptr);
        space.reset();
        daemon->resource_allocation_list.clear();
        daemon->persistent_top_dogs.clear();
        for (int i = 0; i < 2; ++i) machine(i)->top_dogs.clear();
        top_dogs.clear();
        StepBookingTest::TearDown();
    }

    void line(const std::vector<long>& later) {
        vs.initialize();
        vs.setTimeAtVirtualSpace(0, kNow);
        vs.setCurrentVirtualSpace(0);
        vs.setLastInterferingVirtualSpace(0);
        for (long t : later) ASSERT_GE(hard->addVirtualSpace(t), 1);
    }
    // An idle step on machine 0 whose remaining time is `remaining` seconds
    // (the five seconds of fudge included).
    cmStep* idleStep(const char* id, int remaining, int machines = 1) {
        cmStep* s = runningStep(id, machines, Step::STATE_IDLE);
        s->stepVars().wallClockLimit.set(remaining - 5, remaining - 5);
        return s;
    }
    TopDog* topDog(cmStep* s, time_t start, bool persistent = false) {
        top_dogs.push_back(std::make_unique<TopDog>(s));
        TopDog* td = top_dogs.back().get();
        td->setStartTime(start);
        td->_persistent = persistent;
        return td;
    }
    // A top dog on the line at its own space, registered as the search does.
    TopDog* recorded(cmStep* s, time_t start) {
        TopDog* td = topDog(s, start);
        td->virtual_space = hard->addVirtualSpace(start);
        td->recordUsage(*hard);
        return td;
    }
    void useSpace() {
        space = std::make_unique<ClusterAvailabilityVSpace>(nullptr, hard);
        JobStartPreemptCollection* collection = JobStartPreemptCollection::theInstance();
        collection->locksem();
        space->initialize();
        collection->unlocksem();
        hard->useAvailabilitySpace(space.get());
    }
    bool inAllocations(ResourceAllocation* a) {
        for (int i = 0; i < daemon->resource_allocation_list.size(); ++i)
            if (daemon->resource_allocation_list[i] == a) return true;
        return false;
    }
    long tasksAt(int m, int v) { return machine(m)->tasks_running.getVirtual(v); }

    VirtualSpaces& vs = virtual_spaces();
    Hard* hard = nullptr;
    std::unique_ptr<ClusterAvailabilityVSpace> space;
    std::vector<std::unique_ptr<TopDog>> top_dogs;
};

// ---- the step's top-dog data ----

TEST_F(TopDogTest, StartTimeMovesAreLoggedWithTheirSize) {
    struct Case {
        const char* what;
        bool already_top_dog;
        time_t previous, next;
        const char* line;
    };
    const Case cases[] = {
        {"first cycle", false, 0, 5000, "TD: Step td.0 is a new top dog. Start time is "},
        {"same start", true, 5000, 5000, "TD: Step td.0 remains a top dog, no change in start time. Start time is "},
        {"90 s later", true, 5000, 5090,
         "TD: Step td.0 remains a top dog, start time increased by 90 seconds. Start time is "},
        {"90 s earlier", true, 5000, 4910,
         "TD: Step td.0 remains a top dog, start time decreased by 90 seconds. Start time is "},
    };
    cmStep* s = idleStep("td.0", 600);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TopDog* before = topDog(s, c.previous);
        if (c.already_top_dog) hard->setTopDogData(before);
        else hard->clearTopDogData(before);
        TopDog* now = topDog(s, c.next);
        sink.clear();
        hard->printTopDogData(now);
        char when[64];
        const time_t next = c.next;
        ASSERT_NE(ctime_r(&next, when), nullptr);
        EXPECT_TRUE(logged(std::string(c.line) + when)) << sink.text();
        EXPECT_EQ(sink.text().find("-90"), std::string::npos);
    }
    // Nothing is written, or worked out, with the category off.
    printer.setFlags(D_CM);
    sink.clear();
    hard->printTopDogData(top_dogs.back().get());
    EXPECT_EQ(sink.text().find("TD:"), std::string::npos) << sink.text();
}

TEST_F(TopDogTest, SettingKeepsOnlyAPersistentTopDogOnTheStep) {
    cmStep* s = idleStep("td.0", 600);
    for (bool persistent : {false, true}) {
        SCOPED_TRACE(persistent);
        TopDog* td = topDog(s, 4321, persistent);
        hard->setTopDogData(td);
        EXPECT_EQ(s->isTopDogInLastDispatchingCycle(), 1);
        EXPECT_EQ(s->estimatedStartTime(), 4321);
        EXPECT_EQ(s->top_dog_obj, persistent ? td : nullptr);
        hard->clearTopDogData(td);
        EXPECT_EQ(s->isTopDogInLastDispatchingCycle(), 0);
        EXPECT_EQ(s->estimatedStartTime(), 0);
        EXPECT_EQ(s->top_dog_obj, nullptr);
    }
}

TEST_F(TopDogTest, TimeRegionsAtTheCurrentVirtualTime) {
    cmStep* s = idleStep("td.0", 600);
    struct Case {
        const char* what;
        time_t start, end;
        bool overlaps;
    };
    const Case windows[] = {
        {"starts when the run ends", 1600, 2000, false},
        {"starts a second before", 1599, 2000, true},
        {"ends when the run starts", 500, 1000, false},
        {"ends a second after", 500, 1001, true},
    };
    for (const Case& c : windows)
        EXPECT_EQ(s->overlapsTimeRegion(c.start, c.end), c.overlaps) << c.what;
    EXPECT_TRUE(s->willEndBy(1600));
    EXPECT_FALSE(s->willEndBy(1599));
    // A run that would end past the end of step times ends by no time.
    vs.setTimeAtVirtualSpace(0, INT_MAX - 100);
    EXPECT_FALSE(s->willEndBy(INT_MAX));
    EXPECT_FALSE(s->willEndBy(LONG_MAX));
}

// ---- the records ----

TEST_F(TopDogTest, AnOlderTopDogGoingLeavesTheStepsNewerOneInPlace) {
    cmStep* s = idleStep("td.0", 600);
    const int refs = s->get_ref(nullptr) - 1;
    s->rel_ref(nullptr);
    auto older = std::make_unique<TopDog>(s);
    auto newer = std::make_unique<TopDog>(s);
    EXPECT_EQ(s->top_dog_obj, newer.get());
    older.reset();
    EXPECT_EQ(s->top_dog_obj, newer.get()) << "a newer top dog keeps its step's pointer";
    newer.reset();
    EXPECT_EQ(s->top_dog_obj, nullptr);
    EXPECT_EQ(s->get_ref(nullptr) - 1, refs) << "each top dog gives its step reference back";
    s->rel_ref(nullptr);
}

TEST_F(TopDogTest, RegisteringAndUnregisteringATopDog) {
    useSpace();
    cmStep* plain = idleStep("td.0", 600, 2);
    cmStep* secondary = idleStep("td.1", 600);
    secondary->stepVars().setFlag(STEPVARS_FLAG_COSCHEDULE, true);
    secondary->secondary_coschedule_step = true;
    const int counted = cls->total_top_dogs;

    TopDog* td = recorded(plain, 1500);
    TopDog* td2 = recorded(secondary, 1500);
    EXPECT_TRUE(inAllocations(td));
    EXPECT_EQ(machine(0)->top_dogs, (std::vector<TopDog*>{td, td2}));
    EXPECT_EQ(machine(1)->top_dogs, (std::vector<TopDog*>{td}));
    EXPECT_EQ(cls->total_top_dogs, counted + 1) << "a secondary coscheduled step is not counted";
    EXPECT_GE(space->findTopDogContainer(td), 0);
    EXPECT_EQ(plain->top_dog_obj, td);

    td->removeUsage(*hard);
    EXPECT_FALSE(inAllocations(td));
    EXPECT_TRUE(inAllocations(td2));
    EXPECT_EQ(machine(0)->top_dogs, (std::vector<TopDog*>{td2}));
    EXPECT_TRUE(machine(1)->top_dogs.empty());
    EXPECT_EQ(cls->total_top_dogs, counted);
    EXPECT_EQ(space->findTopDogContainer(td), -1);
    EXPECT_TRUE(logged("BF PR: td.0 (td) removed from CAS\n"));
    EXPECT_EQ(plain->top_dog_obj, nullptr);
    td2->removeUsage(*hard);
    EXPECT_EQ(cls->total_top_dogs, counted) << "nor uncounted";

    // A container that is not in the space is an error, and the step's
    // pointer is cleared all the same.
    td->recordUsage(*hard);
    space->removeResourceContainer(space->findTopDogContainer(td));
    sink.clear();
    td->removeUsage(*hard);
    EXPECT_TRUE(logged("ERROR: TopDog::removeUsage() did not find td.0 in CAS\n")) << sink.text();
    EXPECT_EQ(plain->top_dog_obj, nullptr);
    EXPECT_FALSE(inAllocations(td));
}

TEST_F(TopDogTest, PreemptingATopDogRemovesItsSpaceOnlyWhenNothingElseIsThere) {
    cmStep* a = idleStep("td.a", 600);
    cmStep* b = idleStep("td.b", 600);
    TopDog* first = recorded(a, 1500);
    TopDog* second = topDog(b, 1500);
    second->virtual_space = first->virtual_space;
    second->recordUsage(*hard);
    ASSERT_EQ(vs.getNumberVirtualSpaces(), 2);
    first->preempt(*hard);
    EXPECT_EQ(vs.getNumberVirtualSpaces(), 2) << "the other top dog still occupies the space";
    second->preempt(*hard);
    EXPECT_EQ(vs.getNumberVirtualSpaces(), 1);
}

// A top-dog search keeps the allocation index open over its probes and the
// top dogs it makes; the top dogs joining and leaving must keep it
// describing the list, or the time line would answer from a stale one.
TEST_F(TopDogTest, TopDogsJoiningAndLeavingKeepTheOpenIndex) {
    struct Case {
        const char* what;
        int preempted;  // of the three at 2000, 3000 and 4000; -1: none
        time_t recorded_at;  // a fourth one; 0: none
        std::vector<int> spaces;  // of those left, in the order made
        std::vector<long> after;
    };
    const Case cases[] = {
        {"the middle one preempted", 1, 0, {1, 2}, {kNow, 2000, 4000}},
        {"the first one preempted", 0, 0, {1, 2}, {kNow, 3000, 4000}},
        {"one recorded between the others", -1, 2500, {1, 3, 4, 2}, {kNow, 2000, 2500, 3000, 4000}},
        {"one recorded, then an older one preempted", 2, 3500, {1, 2, 3}, {kNow, 2000, 3000, 3500}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        daemon->resource_allocation_list.clear();
        line({});
        std::vector<TopDog*> made;
        for (time_t start : {2000, 3000, 4000})
            made.push_back(recorded(idleStep(("td." + std::to_string(start)).c_str(), 600), start));
        const AllocationSpaceIndex::Scope indexed(hard->allocationSpaceIndex());
        ASSERT_TRUE(hard->allocationSpaceIndex().isOpen());
        if (c.recorded_at) made.push_back(recorded(idleStep("td.new", 600), c.recorded_at));
        if (c.preempted >= 0) {
            made[c.preempted]->preempt(*hard);
            made.erase(made.begin() + c.preempted);
        }
        std::vector<int> spaces;
        for (TopDog* td : made) spaces.push_back(td->virtual_space);
        EXPECT_EQ(spaces, c.spaces);
        std::vector<long> after;
        for (int v = 0; v < vs.getNumberVirtualSpaces(); v++) after.push_back(vs.getTimeAtVirtualSpace(v));
        EXPECT_EQ(after, c.after);
        for (int v = 1; v < vs.getNumberVirtualSpaces(); v++) EXPECT_FALSE(hard->isEmptyVirtualSpace(v)) << "V" << v;
        EXPECT_TRUE(hard->allocationSpaceIndex().isOpen()) << "a top dog joined or left behind its back";
        for (TopDog* td : made) td->removeUsage(*hard);
    }
}

// The availability space reads a top dog's start from its container at
// every move: it is the start of the top dog the container stands for.
TEST_F(TopDogTest, ATopDogsContainerStartsAtItsTopDogsStart) {
    TopDog* early = recorded(idleStep("td.0", 600), 2000);
    TopDog* late = recorded(idleStep("td.1", 600), 3000);
    std::unique_ptr<ResourceUpdatingContainer> made(early->createResourceUpdatingContainer());
    auto* c = static_cast<ResourceUpdatingTopDogContainer*>(made.get());
    EXPECT_EQ(c->getStartTime(), 2000);
    EXPECT_EQ(hard->addVirtualSpace(1500), 1);  // the top dog's space is renumbered, its start stays
    EXPECT_EQ(c->getStartTime(), 2000);
    c->setTopDog(late);
    EXPECT_EQ(c->getStartTime(), 3000);
    EXPECT_EQ(c->getExpectedEndTime(), late->expectedEndTime());
    early->removeUsage(*hard);
    late->removeUsage(*hard);
}

TEST_F(TopDogTest, ReleasingATopDogGivesItsBookingBack) {
    line({1800});
    cmStep* s = idleStep("td.0", 600);
    TopDog* td = recorded(s, 1500);
    vs.setCurrentVirtualSpace(td->virtual_space);
    hard->calculateInterfereTime(s);
    Tracker::decreaseVirtualResourcesWithLockingBy(s, Tracker::TERMINATE);
    vs.setCurrentVirtualSpace(0);
    vs.setLastInterferingVirtualSpace(0);
    ASSERT_EQ(tasksAt(0, 2), 1) << "booked up to the space at 1800";
    td->_persistent = true;

    s->lock();
    hard->removeTopDogConsumer(td);
    s->unlock();
    EXPECT_EQ(vs.getNumberVirtualSpaces(), 2) << "its space leaves the line";
    EXPECT_EQ(vs.getTimeAtVirtualSpace(1), 1800);
    EXPECT_EQ(tasksAt(0, 1), 0);
    EXPECT_FALSE(td->_persistent);
    EXPECT_FALSE(inAllocations(td));
    EXPECT_EQ(s->previousTopDogStartTime(), 1500);
    EXPECT_EQ(vs.getCurrentVirtualSpace(), 0);
    EXPECT_TRUE(logged("TD: removeTopDogConsumer(td.0) removing step from V1\n")) << sink.text();
}

// ---- restoring the persistent top dogs of the last cycle ----

TEST_F(TopDogTest, PersistentTopDogsAreRestoredOrReleasedByTheirFudge) {
    struct Case {
        const char* what;
        time_t start;
        int fudge;
        bool restored;
        time_t start_after;
        int fudge_after;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"a later start is kept", 2000, 0, true, 2000, 0, {"TD: Restore persistent top-dog td.0\n"}},
        {"a start of now moves a second", kNow, 1, true, kNow + 1, 0,
         {"TD: adjust persistent top-dog fudge for step td.0 from 1s to 0s\n",
          "TD: start_time for persistent top-dog td.0, 1000, is equal to now, 1000.\n",
          "TD: start_time for persistent top-dog td.0 is adjusted to 1001.\n"}},
        {"an earlier start within the fudge", kNow - 9, 30, true, kNow + 1, 20,
         {"TD: start_time for persistent top-dog td.0, 991, is earlier than now, 1000.\n"}},
        {"a delay beyond the fudge", kNow - 10, 10, false, kNow - 10, 0,
         {"TD: remaining persistent fudge of 10s is not enough to account for 11s of increase in start time for "
          "step td.0\n",
          "TD: top-dog td.0 with new start_time=1001 end_time=1601 interferes with top-dog td.1 start_time=1200 "
          "end_time=1800\n",
          "TD: top-dog td.0 can not be restored. releasing its resources.\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        line({});
        sink.clear();
        cmStep* s = idleStep("td.0", 600);
        s->_persistent_top_dog_fudge = c.fudge;
        cmStep* later = idleStep("td.1", 600);
        later->_persistent_top_dog_fudge = 0;
        TopDog* td = topDog(s, c.start, true);
        TopDog* next = topDog(later, 1200, true);
        daemon->persistent_top_dogs.insert(td);
        daemon->persistent_top_dogs.insert(next);

        hard->initializePersistentTopDogs();
        EXPECT_TRUE(logged("TD: Restore 2 persistent top-dog step(s).\n")) << sink.text();
        for (const std::string& l : c.lines) EXPECT_TRUE(logged(l)) << l << sink.text();
        EXPECT_EQ(daemon->persistent_top_dogs.size(), 0);
        EXPECT_EQ(td->getStartTime(), c.start_after);
        EXPECT_EQ(s->_persistent_top_dog_fudge, c.fudge_after);
        EXPECT_EQ(td->_persistent, c.restored);
        EXPECT_EQ(inAllocations(td), c.restored);
        EXPECT_TRUE(inAllocations(next));
        EXPECT_EQ(vs.getCurrentVirtualSpace(), 0);
        EXPECT_EQ(vs.getLastInterferingVirtualSpace(), 0);
        if (c.restored) {
            EXPECT_EQ(vs.getTimeAtVirtualSpace(td->virtual_space), c.start_after);
            EXPECT_EQ(tasksAt(0, td->virtual_space), 1) << "booked from its space on";
            EXPECT_EQ(tasksAt(0, 0), 0);
        }
        // Undo the bookings for the next case.
        for (TopDog* t : {td, next}) {
            if (!inAllocations(t)) continue;
            t->cm_step->lock();
            hard->removeTopDogConsumer(t);
            t->cm_step->unlock();
        }
        EXPECT_EQ(tasksAt(0, 0), 0);
    }
}

TEST_F(TopDogTest, ALateTopDogThatMeetsNoOtherCannotBeMoved) {
    cmStep* s = idleStep("td.0", 600);
    s->_persistent_top_dog_fudge = 0;
    daemon->persistent_top_dogs.insert(topDog(s, kNow - 1, true));
    hard->initializePersistentTopDogs();
    EXPECT_TRUE(logged("TD: top-dog td.0 can not be moved to a new time.\n")) << sink.text();
    EXPECT_TRUE(logged("TD: top-dog td.0 can not be restored. releasing its resources.\n"));
    EXPECT_EQ(vs.getNumberVirtualSpaces(), 1);
    // Nothing kept: nothing logged.
    sink.clear();
    hard->initializePersistentTopDogs();
    EXPECT_EQ(sink.text().find("TD:"), std::string::npos);
}

TEST_F(TopDogTest, AFormerTopDogIsLogged) {
    hard->formerTopDog(topDog(idleStep("td.0", 600), 1500));
    EXPECT_TRUE(logged("TD: Step td.0 is no longer a top dog.\n"));
}

// ---- who may become a top dog ----

// ---- a top dog's end, kept for a search ----

// A top dog's end read twice, something changing it in between: the second
// read gives what its step makes of it then, unless both reads fall in one
// scope that keeps the ends (whose owner sees to it that nothing changes
// them). Another thread's read and a read in a later or an inner scope
// compute the end again, as does one after a new start.
TEST_F(TopDogTest, AKeptEndIsReadOnlyInTheScopeThatKeptIt) {
    enum Where { kNoScope, kOneScope, kTwoScopes, kInnerScope, kOtherThread };
    struct Case {
        const char* what;
        Where where;
        bool new_start;  // else the step's wall clock grows
        bool kept;       // the second read gives the first one's end
    };
    const Case cases[] = {
        {"outside a scope", kNoScope, false, false},
        {"in a scope, a new start", kOneScope, true, false},
        {"in a scope", kOneScope, false, true},
        {"the next scope", kTwoScopes, false, false},
        {"an inner scope", kInnerScope, false, false},
        {"another thread, outside a scope", kOtherThread, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cmStep* s = idleStep("td.end", 600);
        TopDog* td = topDog(s, 2000);
        auto outer = c.where == kNoScope ? nullptr : std::make_unique<TopDog::EndsKept>();
        const time_t first = td->expectedEndTime();
        EXPECT_EQ(first, static_cast<time_t>(s->expectedEndTime(2000)));
        if (c.new_start)
            td->setStartTime(2500);
        else
            s->stepVars().wallClockLimit.set(895, 895);
        const time_t now_made = s->expectedEndTime(static_cast<long>(td->getStartTime()));
        ASSERT_NE(now_made, first);
        time_t second = 0;
        switch (c.where) {
        case kNoScope:
        case kOneScope:
            second = td->expectedEndTime();
            break;
        case kTwoScopes: {
            outer.reset();
            const TopDog::EndsKept next;
            second = td->expectedEndTime();
            break;
        }
        case kInnerScope: {
            const TopDog::EndsKept inner;
            second = td->expectedEndTime();
            break;
        }
        case kOtherThread:
            std::thread([&] { second = td->expectedEndTime(); }).join();
            break;
        }
        EXPECT_EQ(second, c.kept ? first : now_made);
    }
}

// ---- the count under the global limit, the allocations' starts ----

// The count of top dogs under the global MAX_TOP_DOGS limit and the sorted
// starts of the allocations that the scheduler keeps during a queue walk
// are, at every read, those the list gives: top dogs joining and leaving it
// at starts out of order, a coscheduled set's secondary steps (not
// counted), allocations of other kinds (whose start is their space's time)
// and the cycle's end changing the list behind the kept figures, a listed
// top dog's start moved, a new walk clearing the partner marks, and
// changes made outside a walk.
TEST_F(TopDogTest, TheKeptTopDogCountAndStartsAreThoseOfTheList) {
    enum Action {
        kRecord,           // a top dog of a plain step joins
        kRecordSecondary,  // one of a coscheduled set's secondary step
        kRemoveFirst,      // the first made leaves (removeUsage)
        kPreemptLast,      // the last made is preempted
        kWindowJoins,      // an allocation of another kind joins untold
        kCycleEndTakesLast,  // taken off the list as the cycle's end does
        kNewWalk,          // the walk ends, the next begins and clears the marks
        kInnerWalk,        // a walk inside this one begins and clears the marks
        kWalkEnds,
        kSwapUntold,       // outside a walk: the first entry replaced by a secondary's top dog
        kStartMoves,       // the first made gets a later start
        kSpaceMoves,       // the time of space 0 (the window allocation's) moves
    };
    struct Case {
        const char* what;
        std::vector<Action> actions;
        int expected;
    };
    const Case cases[] = {
        {"top dogs join and leave", {kRecord, kRecord, kRemoveFirst, kRecord, kPreemptLast}, 1},
        {"a secondary step's top dog is not counted", {kRecord, kRecordSecondary, kRecord, kPreemptLast, kRemoveFirst}, 0},
        {"a secondary step's top dog leaves", {kRecordSecondary, kRecord, kRemoveFirst}, 1},
        {"a window allocation joins before a top dog", {kRecord, kWindowJoins, kRecord, kRemoveFirst}, 1},
        {"the cycle's end takes a top dog out", {kRecord, kRecord, kCycleEndTakesLast}, 1},
        {"a new walk clears the partner marks", {kRecord, kRecordSecondary, kNewWalk}, 2},
        {"a walk inside the walk clears the partner marks", {kRecordSecondary, kRecord, kInnerWalk, kRecord}, 3},
        {"a change outside a walk", {kRecord, kRecord, kWalkEnds, kSwapUntold}, 1},
        {"starts out of order join and leave", {kRecord, kRecord, kRecord, kRecord, kRemoveFirst, kPreemptLast}, 2},
        {"a listed top dog's start moves", {kRecord, kRecord, kStartMoves, kRecord}, 3},
        {"a window allocation's space moves", {kRecord, kWindowJoins, kSpaceMoves, kRecord}, 2},
    };
    // The starts of the top dogs in the order made: out of order, one twice.
    const time_t starts[] = {2300, 2100, 2400, 2100, 2200, 2600, 2500, 2700};
    SchedulingServices* services = SchedulingServices::current();
    ASSERT_NE(services, nullptr);
    daemon->max_top_dogs = 100;
    ResourceAllocation window;
    int made_steps = 0;
    auto next_step = [&](bool secondary) {
        cmStep* s = idleStep(("td." + std::to_string(made_steps++)).c_str(), 600);
        s->stepVars().setFlag(STEPVARS_FLAG_COSCHEDULE, secondary);
        s->secondary_coschedule_step = secondary;
        return s;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        daemon->resource_allocation_list.clear();
        line({});
        std::vector<TopDog*> made;
        std::vector<cmStep*> steps;
        auto walk = std::make_unique<TopDogTally::Walk>(hard->topDogTally());
        std::unique_ptr<TopDogTally::Walk> inner;
        auto kept_is_counted = [&](const char* after) {
            EXPECT_EQ(hard->countOfTopDogs(*services), services->countOfTopDogs()) << "after " << after;
            const SimpleVector<ResourceAllocation*>& list = daemon->resource_allocation_list;
            std::vector<time_t> sorted;
            for (int i = 0; i < list.size(); ++i)
                if (list[i]) sorted.push_back(list[i]->getStartTime());
            std::sort(sorted.begin(), sorted.end());
            EXPECT_EQ(hard->topDogTally().starts(list), sorted) << "after " << after;
        };
        kept_is_counted("nothing");
        for (size_t k = 0; k < c.actions.size(); ++k) {
            const std::string step_text = "action " + std::to_string(k);
            switch (c.actions[k]) {
            case kRecord:
            case kRecordSecondary:
                steps.push_back(next_step(c.actions[k] == kRecordSecondary));
                made.push_back(recorded(steps.back(), starts[steps.size() - 1]));
                break;
            case kRemoveFirst:
                made.front()->removeUsage(*hard);
                made.erase(made.begin());
                break;
            case kPreemptLast:
                made.back()->preempt(*hard);
                made.pop_back();
                break;
            case kWindowJoins:
                daemon->resource_allocation_list.insert(&window);
                break;
            case kCycleEndTakesLast: {
                SimpleVector<ResourceAllocation*>& list = daemon->resource_allocation_list;
                for (int i = list.size() - 1; i >= 0; --i)
                    if (list[i] == made.back()) {
                        list[i] = list[list.size() - 1];
                        list.resize(list.size() - 1);
                    }
                made.pop_back();
                break;
            }
            case kNewWalk:
                walk.reset();
                walk = std::make_unique<TopDogTally::Walk>(hard->topDogTally());
                for (cmStep* s : steps) s->secondary_coschedule_step = false;
                break;
            case kInnerWalk:
                inner = std::make_unique<TopDogTally::Walk>(hard->topDogTally());
                for (cmStep* s : steps) s->secondary_coschedule_step = false;
                break;
            case kWalkEnds:
                walk.reset();
                break;
            case kSwapUntold:
                daemon->resource_allocation_list[0] = topDog(next_step(true), 2000);
                break;
            case kStartMoves:
                made.front()->setStartTime(made.front()->getStartTime() + 1000);
                break;
            case kSpaceMoves:
                vs.setTimeAtVirtualSpace(0, kNow + 50);
                break;
            }
            kept_is_counted(step_text.c_str());
        }
        EXPECT_EQ(services->countOfTopDogs(), c.expected);
        inner.reset();
        walk.reset();
        for (TopDog* td : made)
            if (inAllocations(td)) td->removeUsage(*hard);
        for (int i = 0; i < 2; ++i) machine(i)->top_dogs.clear();
    }
    daemon->resource_allocation_list.clear();
    cls->total_top_dogs = 0;
}

// ---- the availability space's kept ends ----

// The ends the availability space keeps from one top-dog search to the next
// are, at every search, those its containers give then, and the
// interference read from them is the one the containers' walk finds, the
// cut time equal to an end (less the duration) too: top dogs joining
// between two searches (at equal ends, out of order) and leaving, a listed
// top dog's start set again as the restoring of a persistent top dog does
// (its end out of the list's order), a start's hand-over using up a top
// dog's fudge as the start's container joins, and a reservation's
// container joining.
TEST_F(TopDogTest, TheSpacesKeptEndsAreThoseOfItsContainersAtEverySearch) {
    enum Action {
        kRecord,         // a top dog joins
        kRemoveSecond,   // the second made, which ends first, leaves
        kRestoreFirst,   // the first made restored without its fudge
        kHandOverFirst,  // the first made's fudge used up, a start's container joins
        kReservation,    // a reservation's container joins
    };
    struct Case {
        const char* what;
        std::vector<Action> actions;
    };
    const Case cases[] = {
        {"top dogs join at ends out of order and equal", {kRecord, kRecord, kRecord, kRecord}},
        {"a top dog leaves", {kRecord, kRecord, kRecord, kRemoveSecond, kRecord}},
        {"a persistent top dog restored, its fudge used up", {kRecord, kRecord, kRestoreFirst, kRecord}},
        {"a start's hand-over", {kRecord, kRecord, kHandOverFirst, kRecord}},
        {"a reservation's container joins", {kRecord, kReservation, kRecord}},
    };
    // In the order made: the second ends first, the third with the first.
    const time_t starts[] = {2300, 2100, 2300, 2000};
    cmStep* started = runningStep("td.started", 1);
    int made_steps = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        daemon->resource_allocation_list.clear();
        line({});
        useSpace();
        std::vector<TopDog*> made;
        // The moves' look-ups answer as the containers' own halving does,
        // whether the ends kept from the last search still follow them or
        // not (a stale set read would answer for ends that moved).
        auto indexes_follow = [&](const std::vector<time_t>& read, const std::string& when) {
            for (time_t end : read)
                for (time_t t : {end - 1, end, end + 1}) {
                    const auto past = std::upper_bound(read.begin(), read.end(), t);
                    EXPECT_EQ(int(space->computeIndexAtTime(t)), static_cast<int>(past - read.begin()) - 1)
                        << when << ", at " << t;
                }
        };
        // Each read as a search makes it, in a scope of its own.
        auto kept_ends_are_read = [&](const std::string& after) {
            const TopDog::EndsKept search;
            std::vector<time_t> read;
            for (int i = 0; i < space->getTotalResourceContainers(); ++i)
                read.push_back(space->getResourceUpdatingContainer(i)->getExpectedEndTime());
            indexes_follow(read, "before the search, after " + after);
            const std::vector<time_t> kept = space->expectedEnds();
            EXPECT_EQ(kept, read) << "after " << after;
            indexes_follow(read, "in the search, after " + after);
            for (int start = 0; start <= space->getTotalResourceContainers(); ++start)
                for (time_t end : read)
                    for (time_t duration : {time_t{0}, time_t{600}})
                        for (time_t off : {-1, 0, 1}) {
                            const time_t limit = end + duration + off;
                            EXPECT_EQ(space->nextInterferenceOfEnds(start, duration, limit),
                                      int(space->nextInterference({start, space.get()}, duration, limit)))
                                << "after " << after << ", from " << start << " cut at " << limit - duration;
                        }
        };
        kept_ends_are_read("nothing");
        for (size_t k = 0; k < c.actions.size(); ++k) {
            switch (c.actions[k]) {
            case kRecord: {
                cmStep* s = idleStep(("td.kept." + std::to_string(made_steps++)).c_str(), 600);
                s->_persistent_top_dog_fudge = 120;
                made.push_back(recorded(s, starts[made.size()]));
                break;
            }
            case kRemoveSecond:
                made[1]->removeUsage(*hard);
                made.erase(made.begin() + 1);
                break;
            case kRestoreFirst: {
                // As a restore whose fudge does not cover the delay: the
                // fudge is used up, the start tried later and kept.
                TopDog* td = made.front();
                const time_t start = td->getStartTime();
                td->cm_step->_persistent_top_dog_fudge = 0;
                td->setStartTime(start + 500);
                td->setStartTime(start);
                break;
            }
            case kHandOverFirst:
                made.front()->cm_step->_persistent_top_dog_fudge = 0;
                space->addResourceContainer(new ResourceUpdatingCMStepContainer(started, 2200, kNow, Tracker::TERMINATE));
                break;
            case kReservation:
                space->addResourceContainer(new ResourceUpdatingCMReservationContainer(2725, 1500, "r.kept"));
                break;
            }
            kept_ends_are_read("action " + std::to_string(k));
        }
        for (TopDog* td : made) td->removeUsage(*hard);
        hard->useAvailabilitySpace(nullptr);
        space.reset();
    }
}

TEST_F(TopDogTest, TopDogLimitsOfTheClusterAndTheClassAndTheReservation) {
    const std::string global = "This step can not become a top-dog. Global MAX_TOP_DOGS limit of 1 reached.";
    const std::string of_class = "This step can not become a top-dog. MAX_TOP_DOGS limit of 2 reached for class \"batch\".";
    const std::string firm = "This step can not become a top-dog. No top-dogs are allowed for reservation-firm-bound steps.";
    struct Case {
        const char* what;
        int global_limit, cycle_top_dogs;
        int class_limit, class_top_dogs;
        bool in_reservation, soft;
        bool allowed;
        std::string refusal;
    };
    const Case cases[] = {
        {"room everywhere", 1, 0, 2, 1, false, false, true, ""},
        {"a class limit below 0 is no limit", 1, 0, -1, 500, false, false, true, ""},
        {"a class limit of 0 allows none", 1, 0, 0, 0, false, false, false,
         "This step can not become a top-dog. MAX_TOP_DOGS limit of 0 reached for class \"batch\"."},
        {"the class's limit reached", 1, 0, 2, 2, false, false, false, of_class},
        {"the cluster's limit reached", 1, 1, 2, 0, false, false, false, global},
        {"the cluster's limit is told first", 1, 1, 2, 2, true, false, false, global},
        {"the cluster's limit of 0", 0, 0, -1, 0, false, false, false,
         "This step can not become a top-dog. Global MAX_TOP_DOGS limit of 0 reached."},
        {"inside a reservation", 1, 0, -1, 0, true, false, false, firm},
        {"soft-bound outside its reservation: no text", 1, 0, -1, 0, false, true, false, ""},
    };
    cmStep* s = idleStep("td.0", 600);
    cmStep* other = idleStep("td.other", 600);
    WindowReservation reservation("r.1", 5000, 600);
    reservation.get_ref("test");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        daemon->max_top_dogs = c.global_limit;
        daemon->resource_allocation_list.clear();
        for (int i = 0; i < c.cycle_top_dogs; ++i) daemon->resource_allocation_list.insert(topDog(other, 2000));
        cls->max_top_dogs = c.class_limit;
        cls->total_top_dogs = c.class_top_dogs;
        s->setReservationBindingMethod(c.soft ? RESERVATION_BIND_SOFT : 0);
        const Hard::TopDogPermission p = hard->topDogPermission(s, c.in_reservation ? &reservation : nullptr);
        EXPECT_EQ(p.allowed, c.allowed);
        EXPECT_EQ(std::string(p.refusal.data()), c.refusal);
    }
    cls->total_top_dogs = 0;
    cls->max_top_dogs = -1;
}

}  // namespace
