#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "config/CvConfig.h"
#include "daemon/cm.h"
#include "scheduling/AllocationSpaceIndex.h"
#include "scheduling/Hard.h"
#include "scheduling/ResourceAllocation.h"
#include "steps/cmStep.h"
#include "support/LogCapture.h"
#include "util/ResourceAmount.h"
#include "util/VirtualSpaces.h"

namespace {

// A daemon for its allocation list, and a time line whose space 0 is at 100.
class HardTimeLineTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        printer.setFlags(D_CM);
        CvConfig::clear_configuration();
        daemon = new cm;
        hard = std::make_unique<Hard>();
    }
    void TearDown() override {
        daemon->resource_allocation_list.clear();
        hard.reset();
        delete daemon;
        Machine::clear_machine_table();
        LogCaptureTest::TearDown();
    }

    // Space 0 at 100, then a space at each of `later`, added as the
    // scheduler adds them.
    void line(const std::vector<long>& later) {
        vs.initialize();
        vs.setTimeAtVirtualSpace(0, 100);
        vs.setCurrentVirtualSpace(0);
        vs.setLastInterferingVirtualSpace(0);
        for (long t : later) ASSERT_GE(hard->addVirtualSpace(t), 1);
        sink.clear();
    }
    std::vector<long> times() {
        std::vector<long> out;
        for (int v = 0; v < vs.getNumberVirtualSpaces(); v++) out.push_back(vs.getTimeAtVirtualSpace(v));
        return out;
    }
    // An allocation at space v for the length of the test.
    ResourceAllocation* occupy(int v) {
        held.push_back(std::make_unique<ResourceAllocation>());
        held.back()->virtual_space = v;
        daemon->resource_allocation_list.insert(held.back().get());
        return held.back().get();
    }
    int bfLines() const { return sink.count("BF PR:"); }
    // An allocation joining and leaving the list as a top dog does (the
    // last entry takes a leaver's place), the index told of each.
    ResourceAllocation* join(int v) {
        ResourceAllocation* a = occupy(v);
        hard->allocationSpaceIndex().added(daemon->resource_allocation_list, a);
        return a;
    }
    void leave(ResourceAllocation* a) {
        SimpleVector<ResourceAllocation*>& list = daemon->resource_allocation_list;
        list.fast_remove(list.locate(a));
        hard->allocationSpaceIndex().removed(list, a);
    }
    // Allocations at spaces 1-3 of the line 200/300/400, a first stretch of
    // the index ending with `during`, then `between` with the index closed;
    // the reopened index inserts a space at 150 and must leave every
    // allocation at `spaces` and answer `empty` at each space, as the scan
    // of the list does.
    void reopenAfter(const std::function<void()>& during, const std::function<void()>& between,
                     const std::vector<int>& spaces, const std::vector<bool>& empty) {
        daemon->resource_allocation_list.clear();
        held.clear();
        line({200, 300, 400});
        for (int v : {1, 2, 3}) occupy(v);
        {
            // A first stretch that ends with the index as exact as it was.
            const AllocationSpaceIndex::Scope scope(hard->allocationSpaceIndex());
            ASSERT_TRUE(hard->allocationSpaceIndex().isOpen());
            EXPECT_EQ(hard->moveVirtualSpace(2, 350), -1);  // refused: occupied
            during();
        }
        between();
        const AllocationSpaceIndex::Scope scope(hard->allocationSpaceIndex());
        EXPECT_EQ(hard->addVirtualSpace(150), 1);
        std::vector<int> spaces_now;
        for (const auto& a : held) spaces_now.push_back(a->virtual_space);
        EXPECT_EQ(spaces_now, spaces);
        std::vector<bool> empty_now;
        for (int v = 0; v < vs.getNumberVirtualSpaces(); v++) empty_now.push_back(hard->isEmptyVirtualSpace(v));
        EXPECT_EQ(empty_now, empty);
        EXPECT_TRUE(hard->allocationSpaceIndex().isOpen());
        EXPECT_TRUE(hard->allocationSpaceIndex().matches(daemon->resource_allocation_list));
    }

    cm* daemon = nullptr;
    std::unique_ptr<Hard> hard;
    std::vector<std::unique_ptr<ResourceAllocation>> held;
    VirtualSpaces& vs = virtual_spaces();
};

TEST_F(HardTimeLineTest, Operations) {
    struct Case {
        const char* what;
        std::vector<long> later;  // the line before: V0 at 100, then these
        std::vector<int> occupied;
        std::function<int(Hard&)> op;
        int answer;
        std::vector<long> after;
        const char* logged;  // nullptr: no line of the time line at all
    };
    const Case cases[] = {
        {"add at an existing time goes after it", {200, 300}, {},
         [](Hard& h) { return h.addVirtualSpace(200); }, 2, {100, 200, 200, 300}, "BF PR: VR add  V2 at time 200"},
        {"add at space 0's time on a one-space line", {}, {}, [](Hard& h) { return h.addVirtualSpace(100); }, 1,
         {100, 100}, "BF PR: VR add  V1 at time 100"},
        {"add before space 0", {200}, {}, [](Hard& h) { return h.addVirtualSpace(99); }, -1, {100, 200}, nullptr},
        {"add between", {200, 300}, {}, [](Hard& h) { return h.addVirtualSpace(250); }, 2, {100, 200, 250, 300},
         "BF PR: VR add  V2 at time 250"},
        {"move to its own time", {200, 300}, {}, [](Hard& h) { return h.moveVirtualSpace(1, 200); }, 1,
         {100, 200, 300}, "BF PR: VR move V1 at time 200 to V1 at time 200"},
        {"move later past spaces not later than the new time", {200, 300, 300, 400}, {},
         [](Hard& h) { return h.moveVirtualSpace(1, 300); }, 3, {100, 300, 300, 300, 400},
         "BF PR: VR move V1 at time 200 to V3 at time 300"},
        {"move earlier never passes space 0", {200, 300}, {}, [](Hard& h) { return h.moveVirtualSpace(2, 100); }, 1,
         {100, 100, 200}, "BF PR: VR move V2 at time 300 to V1 at time 100"},
        {"move an occupied space", {200, 300}, {1}, [](Hard& h) { return h.moveVirtualSpace(1, 250); }, -1,
         {100, 200, 300}, "BF PR: VR ERROR: move V1 to time 250 failed - ResourceAllocation present at this virtual space"},
        {"move space 0", {200}, {}, [](Hard& h) { return h.moveVirtualSpace(0, 150); }, -1, {100, 200},
         "BF PR: VR ERROR: move V0 to time 150 failed - virtual space V0 is not allowed to be moved"},
        {"move past the line", {200}, {}, [](Hard& h) { return h.moveVirtualSpace(2, 150); }, -1, {100, 200},
         "BF PR: VR ERROR: move V2 to 150 failed - virtual space is outside currently allocated range [V0, V1]"},
        {"move a negative number", {200}, {}, [](Hard& h) { return h.moveVirtualSpace(-1, 150); }, -1, {100, 200},
         "BF PR: VR ERROR: move V-1 to 150 failed - virtual space is outside currently allocated range [V0, V1]"},
        {"move before now", {200}, {}, [](Hard& h) { return h.moveVirtualSpace(1, 50); }, -1, {100, 200},
         "BF PR: VR ERROR: move V1 to time 50 failed - requested time is before now, 100"},
        {"remove", {200, 300}, {}, [](Hard& h) { return int(h.removeVirtualSpace(1)); }, 1, {100, 300},
         "BF PR: VR remove V1"},
        {"remove an occupied space", {200, 300}, {2}, [](Hard& h) { return int(h.removeVirtualSpace(2)); }, 1,
         {100, 200, 300}, "BF PR: VR ERROR: remove V2 failed - ResourceAllocation present at this virtual space"},
        {"remove space 0", {200}, {}, [](Hard& h) { return int(h.removeVirtualSpace(0)); }, 1, {100, 200},
         "BF PR: VR ERROR: remove V0 failed - virtual space V0 is not allowed to be removed"},
        {"remove past the line", {200}, {}, [](Hard& h) { return int(h.removeVirtualSpace(5)); }, 1, {100, 200},
         "BF PR: VR ERROR: remove V5 failed - virtual space is outside currently allocated range [V0, V1]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        daemon->resource_allocation_list.clear();
        line(c.later);
        for (int v : c.occupied) occupy(v);
        EXPECT_EQ(c.op(*hard), c.answer);
        EXPECT_EQ(times(), c.after);
        if (c.logged) {
            EXPECT_TRUE(sink.contains(c.logged)) << sink.text();
            // An add also logs the move to its own time.
            const bool add = std::string(c.logged).find("VR add") != std::string::npos;
            EXPECT_EQ(bfLines(), add ? 2 : 1) << sink.text();
        } else {
            EXPECT_EQ(bfLines(), 0) << sink.text();
        }
    }
}

TEST_F(HardTimeLineTest, IsEmptyVirtualSpace) {
    line({200, 300});
    occupy(2);
    const struct {
        int space;
        bool empty;
    } cases[] = {{-1, false}, {0, false}, {1, true}, {2, false}, {3, false}};
    for (const auto& c : cases) EXPECT_EQ(hard->isEmptyVirtualSpace(c.space), c.empty) << "V" << c.space;
}

TEST_F(HardTimeLineTest, AllocationsFollowTheirSpace) {
    line({200, 300, 400});  // V1 200, V2 300, V3 400
    ResourceAllocation* at0 = occupy(0);
    ResourceAllocation* at2 = occupy(2);
    ResourceAllocation* at3 = occupy(3);
    EXPECT_EQ(hard->addVirtualSpace(250), 2);
    EXPECT_EQ((std::vector<int>{at0->virtual_space, at2->virtual_space, at3->virtual_space}),
              (std::vector<int>{0, 3, 4}));
    // V1 (200) moved to 350: past the 250 and the 300, which move down.
    EXPECT_EQ(hard->moveVirtualSpace(1, 350), 3);
    EXPECT_EQ((std::vector<int>{at0->virtual_space, at2->virtual_space, at3->virtual_space}),
              (std::vector<int>{0, 2, 4}));
    EXPECT_EQ(times(), (std::vector<long>{100, 250, 300, 350, 400}));
    // Back before the 250: the two pass it again and move up.
    EXPECT_EQ(hard->moveVirtualSpace(3, 150), 1);
    EXPECT_EQ(at2->virtual_space, 3);
    EXPECT_TRUE(hard->removeVirtualSpace(1));
    EXPECT_EQ((std::vector<int>{at0->virtual_space, at2->virtual_space, at3->virtual_space}),
              (std::vector<int>{0, 2, 3}));
    EXPECT_EQ(times(), (std::vector<long>{100, 250, 300, 400}));
}

// With the index open the time line answers from it, and must answer as
// the scan of the list does: each case is run with the index open and with
// it closed.
TEST_F(HardTimeLineTest, AnOpenIndexAnswersAsTheListDoes) {
    struct Case {
        const char* what;
        std::vector<long> later;
        std::vector<int> occupied;  // allocations on the list before, in list order
        std::function<void()> ops;
        std::vector<int> spaces;  // of every allocation made, in the order made
        std::vector<long> after;
        std::vector<bool> empty;  // the answer at each space afterwards
        bool stays_open;
    };
    const Case cases[] = {
        {"a renumbering moves an allocation onto a space that was empty", {200, 300, 400}, {3},
         [this] {
             EXPECT_EQ(hard->addVirtualSpace(250), 2);  // the allocation at 400 to V4
             EXPECT_EQ(hard->moveVirtualSpace(2, 450), 4);  // and back to V3
         },
         {3}, {100, 200, 300, 400, 450}, {false, true, true, false, true}, true},
        {"an allocation removed from the middle of the list", {200, 300, 400}, {1, 2, 3},
         [this] {
             leave(held[1].get());
             hard->removeVirtualSpace(2);
         },
         {1, 2, 2}, {100, 200, 400}, {false, false, false}, true},
        {"an allocation joins while the index is open", {200, 300}, {},
         [this] {
             join(2);
             EXPECT_EQ(hard->moveVirtualSpace(2, 350), -1);
             EXPECT_EQ(hard->addVirtualSpace(250), 2);
         },
         {3}, {100, 200, 250, 300}, {false, true, true, false}, true},
        {"two share a space and one leaves", {200, 300}, {2, 2},
         [this] {
             leave(held[0].get());
             hard->removeVirtualSpace(2);  // refused: the other holds it
             EXPECT_EQ(times(), (std::vector<long>{100, 200, 300}));
             leave(held[1].get());
             hard->removeVirtualSpace(2);
         },
         {2, 2}, {100, 200}, {false, true}, true},
        {"an allocation without a space stays without", {200}, {-1, 1},
         [this] { EXPECT_EQ(hard->addVirtualSpace(150), 1); }, {-1, 2}, {100, 150, 200},
         {false, true, false}, true},
        {"an allocation added behind the index's back", {200, 300}, {1},
         [this] {
             occupy(2);
             EXPECT_EQ(hard->moveVirtualSpace(2, 350), -1);
             EXPECT_EQ(hard->addVirtualSpace(150), 1);
         },
         {2, 3}, {100, 150, 200, 300}, {false, true, false, false}, false},
    };
    for (const Case& c : cases) {
        for (const bool indexed : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (indexed ? ", indexed" : ", scanned"));
            daemon->resource_allocation_list.clear();
            held.clear();
            line(c.later);
            for (int v : c.occupied) occupy(v);
            std::optional<AllocationSpaceIndex::Scope> scope;
            if (indexed) scope.emplace(hard->allocationSpaceIndex());
            c.ops();
            std::vector<int> spaces;
            for (const auto& a : held) spaces.push_back(a->virtual_space);
            EXPECT_EQ(spaces, c.spaces);
            EXPECT_EQ(times(), c.after);
            std::vector<bool> empty;
            for (int v = 0; v < vs.getNumberVirtualSpaces(); v++) empty.push_back(hard->isEmptyVirtualSpace(v));
            EXPECT_EQ(empty, c.empty);
            EXPECT_EQ(hard->allocationSpaceIndex().isOpen(), indexed && c.stays_open);
        }
    }
}

// What an index held at its close is taken up at the next opening only
// over the same list: each case changes the list or a space between two
// openings, behind the index's back, and the reopened index must answer as
// the scan of the list does and renumber every allocation.
TEST_F(HardTimeLineTest, AReopenedIndexAnswersForTheListAsItIsNow) {
    struct Case {
        const char* what;
        std::function<void()> between;
        std::vector<int> spaces;  // of every allocation made, after a space inserted at 150
        std::vector<bool> empty;  // the answer at each space then
    };
    const Case cases[] = {
        {"nothing changed", [] {}, {2, 3, 4}, {false, true, false, false, false}},
        {"an allocation added", [this] { occupy(2); }, {2, 3, 4, 3},
         {false, true, false, false, false}},
        {"an allocation removed", [this] {
             SimpleVector<ResourceAllocation*>& list = daemon->resource_allocation_list;
             list.fast_remove(list.locate(held[1].get()));
         },
         {2, 2, 4}, {false, true, false, true, false}},
        {"an allocation put at another space", [this] { held[2]->virtual_space = 1; }, {2, 3, 2},
         {false, true, false, false, true}},
        {"a space inserted before an allocation's space", [this] { EXPECT_EQ(hard->addVirtualSpace(250), 2); },
         {2, 4, 5}, {false, true, false, true, false, false}},
        {"the list reordered", [this] {
             SimpleVector<ResourceAllocation*>& list = daemon->resource_allocation_list;
             std::swap(list[0], list[2]);
         },
         {2, 3, 4}, {false, true, false, false, false}},
        {"an entry emptied", [this] { daemon->resource_allocation_list[1] = nullptr; }, {2, 2, 4},
         {false, true, false, true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reopenAfter([] {}, c.between, c.spaces, c.empty);
    }
}

// An index is taken up without reading the spaces only when no space of an
// allocation it took in changed since it read the count of such changes:
// each case changes a space or the list during the first stretch or
// between the two, in a way that leaves the list's length as it was, and
// the reopened index must still answer for the list as it is.
TEST_F(HardTimeLineTest, AReopenedIndexSeesEveryChangeOfATakenInSpace) {
    struct Case {
        const char* what;
        std::function<void()> during;   // at the end of the first stretch
        std::function<void()> between;  // after it, the index closed
        std::vector<int> spaces;        // of every allocation made, after a space inserted at 150
        std::vector<bool> empty;        // the answer at each space then
    };
    const Case cases[] = {
        {"the index's own renumbering only", [this] { EXPECT_EQ(hard->addVirtualSpace(250), 2); }, [] {},
         {2, 4, 5}, {false, true, false, true, false, false}},
        {"a space written behind the open index's back", [this] { held[2]->virtual_space = 1; }, [] {},
         {2, 3, 2}, {false, true, false, false, true}},
        {"a space shifted behind the open index's back", [this] { held[0]->virtual_space += 2; }, [] {},
         {4, 3, 4}, {false, true, true, false, false}},
        {"a joined allocation moved once closed", [this] { join(3); }, [this] { held[3]->virtual_space = 1; },
         {2, 3, 4, 2}, {false, true, false, false, false}},
        {"a renumbered allocation moved once closed", [this] { EXPECT_EQ(hard->addVirtualSpace(250), 2); },
         [this] { held[1]->virtual_space = 1; }, {2, 2, 5}, {false, true, false, true, true, false}},
        {"an allocation swapped for another of the same space", [] {},
         [this] {
             SimpleVector<ResourceAllocation*>& list = daemon->resource_allocation_list;
             list.fast_remove(list.locate(held[1].get()));
             occupy(3);
         },
         {2, 2, 4, 4}, {false, true, false, true, false}},
        {"an allocation ended and another made in its place", [] {},
         [this] {
             // The same address and list entry, at a space of its own.
             ResourceAllocation* a = held[1].get();
             a->~ResourceAllocation();
             new (a) ResourceAllocation();
             a->virtual_space = 1;
         },
         {2, 2, 4}, {false, true, false, true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reopenAfter(c.during, c.between, c.spaces, c.empty);
    }
}

TEST_F(HardTimeLineTest, RemovedSlotServesTheNextSpace) {
    line({200, 300});
    const int slot = vs.vsMap(2);
    EXPECT_TRUE(hard->removeVirtualSpace(2));
    EXPECT_EQ(hard->addVirtualSpace(500), 2);
    EXPECT_EQ(vs.vsMap(2), slot);
    EXPECT_EQ(vs.getAllocatedVirtualSpaces(), 3);
}

TEST_F(HardTimeLineTest, AddGivesTheWindowBackAtTheCurrentSpace) {
    line({200, 300});
    struct Case {
        int current, last;
        long time;
        int expected;  // c and l afterwards
    };
    const Case cases[] = {{0, 2, 250, 0}, {0, 0, 50, 0}, {1, 2, 400, 1}};
    for (const Case& c : cases) {
        vs.setCurrentVirtualSpace(c.current);
        vs.setLastInterferingVirtualSpace(c.last);
        hard->addVirtualSpace(c.time);
        EXPECT_EQ(vs.getCurrentVirtualSpace(), c.expected) << c.time;
        EXPECT_EQ(vs.getLastInterferingVirtualSpace(), c.expected) << c.time;
    }
    // Moves and removals give back what they found, whatever it was.
    vs.setCurrentVirtualSpace(2);
    vs.setLastInterferingVirtualSpace(3);
    hard->moveVirtualSpace(1, 350);
    hard->removeVirtualSpace(1);
    EXPECT_EQ(vs.getCurrentVirtualSpace(), 2);
    EXPECT_EQ(vs.getLastInterferingVirtualSpace(), 3);
}

TEST_F(HardTimeLineTest, NewSpaceStartsFromItsPredecessorsAmounts) {
    line({200, 300});
    ResourceAmount<int> used(ResourceAmount<int>::USED_CONNOTATION);
    used.increaseVirtual(5, 1, 1);  // V1 holds 5, V0 and V2 hold 0
    EXPECT_EQ(hard->addVirtualSpace(250), 2);
    EXPECT_EQ(used.getVirtual(2), 5);
    EXPECT_EQ(used.getVirtual(3), 0);
    EXPECT_EQ(hard->addVirtualSpace(100), 1);
    EXPECT_EQ(used.getVirtual(1), 0);
    EXPECT_EQ(used.getVirtual(2), 5);
    // A space moved elsewhere starts from its new predecessor.
    EXPECT_EQ(hard->moveVirtualSpace(1, 260), 3);
    EXPECT_EQ(used.getVirtual(3), 5);
    EXPECT_EQ(used.getVirtual(4), 0);
}

// A move lands after every other space not later than its new time and,
// moving earlier, before every other one later than it (never before V1).
// Every space of a line with runs of equal times and both ends of the line
// is moved to every time around its spaces, and where it lands is checked
// against that rule and the line must stay in order.
TEST_F(HardTimeLineTest, AMoveLandsWhereItsTimeBelongsOnALongLine) {
    const std::vector<long> later = {150, 200, 200, 200, 250, 300, 300, 350, 400, 400, 400, 400, 450, 500, 600,
                                     600, 700, 800, 800, 900};
    const std::vector<long> targets = {100, 125, 150, 175, 200, 225, 250, 300, 325, 400, 425, 500, 650, 800, 900, 950};
    for (size_t moved = 1; moved <= later.size(); ++moved) {
        for (long to : targets) {
            line(later);
            std::vector<long> before = times();
            const long from = before[moved];
            before.erase(before.begin() + static_cast<long>(moved));
            const auto not_later = std::count_if(before.begin(), before.end(), [to](long t) { return t <= to; });
            const int expected =
                to == from ? static_cast<int>(moved) : std::max(1, static_cast<int>(not_later));
            SCOPED_TRACE("V" + std::to_string(moved) + " at " + std::to_string(from) + " to " + std::to_string(to));
            ASSERT_EQ(hard->moveVirtualSpace(static_cast<int>(moved), to), expected);
            const std::vector<long> after = times();
            EXPECT_EQ(after[static_cast<size_t>(expected)], to);
            EXPECT_TRUE(std::is_sorted(after.begin(), after.end()));
        }
    }
}

// A new space goes after every space not later than its time (never
// before V1), wherever that is on a line with runs of equal times.
TEST_F(HardTimeLineTest, AnAddedSpaceGoesAfterEverySpaceNotLaterOnALongLine) {
    const std::vector<long> later = {150, 200, 200, 200, 250, 300, 300, 350, 400, 400, 400, 400, 450, 500, 600,
                                     600, 700, 800, 800, 900};
    for (long at : {100L, 125L, 150L, 175L, 200L, 225L, 250L, 400L, 425L, 650L, 800L, 900L, 950L}) {
        SCOPED_TRACE("add at " + std::to_string(at));
        line(later);
        const std::vector<long> before = times();
        const auto not_later = std::count_if(before.begin(), before.end(), [at](long t) { return t <= at; });
        const int expected = std::max(1, static_cast<int>(not_later));
        ASSERT_EQ(hard->addVirtualSpace(at), expected);
        const std::vector<long> after = times();
        EXPECT_EQ(after.size(), before.size() + 1);
        EXPECT_EQ(after[static_cast<size_t>(expected)], at);
        EXPECT_TRUE(std::is_sorted(after.begin(), after.end()));
    }
}

TEST_F(HardTimeLineTest, LastInterferingSpaceOfAStep) {
    line({200, 300, 300, 400});  // V0 100 .. V4 400
    cmStep step;
    struct Case {
        const char* what;
        int current;
        long limit;  // hard wall-clock limit; a step is given 5 s more
        int expected;
    };
    const Case cases[] = {
        {"ends after every space", 0, 1000, 4},
        {"ends exactly at a space", 0, 195, 1},
        {"ends between spaces", 0, 245, 3},
        {"no remaining time at space 0", 0, -5, 0},
        {"no remaining time at a run of equal times", 2, -5, 1},
        {"from a later space", 1, 95, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vs.setCurrentVirtualSpace(c.current);
        vs.setLastInterferingVirtualSpace(99);
        step.stepVars().wallClockLimit.set(c.limit, c.limit);
        EXPECT_EQ(hard->computeLastInterferingVirtualSpace(&step), c.expected);
        EXPECT_EQ(vs.getLastInterferingVirtualSpace(), 99);  // changes nothing
        hard->calculateInterfereTime(&step);
        EXPECT_EQ(vs.getLastInterferingVirtualSpace(), c.expected);
    }
    EXPECT_TRUE(sink.contains("BF PR: last interfering virtual space for "));
}

}  // namespace
