/*
 * Drives an index of the virtual spaces that allocations occupy and compares it, step by step,
 * with a plain model of the same list. The model is a set of vectors filled side by side: the
 * allocations, the space each should have, and whether it is still listed. apply() performs a step
 * on both sides, then expectAsTheWalk() compares them. The cases mix renumberings, joins, leaves
 * and closings so that their effects overlap. Once the list changes without the index being told,
 * the index gives up and no space may move any more.
 */
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "scheduling/AllocationSpaceIndex.h"
#include "scheduling/ResourceAllocation.h"

namespace {

// The index over a list long enough to lie in several runs of slots, each
// step checked against a walk of the list: after every step each
// allocation's space, and the answer at every space, must be those the
// walk gives.
class AllocationSpaceIndexTest : public ::testing::Test {
protected:
    enum class Kind { Renumber, Join, Leave, Reopen, WriteClosed, Drop };
    struct Step {
        Kind kind;
        int first = 0;  // Renumber: first..last by `by`; Join/WriteClosed: the space
        int last = 0;
        int by = 0;
        int which = 0;  // Leave/WriteClosed: the allocation, in the order made
    };
    static Step renumber(int first, int last, int by) { return {Kind::Renumber, first, last, by, 0}; }
    static Step join(int space) { return {Kind::Join, space, 0, 0, 0}; }
    static Step leave(int which) { return {Kind::Leave, 0, 0, 0, which}; }
    // Closed and opened again over the same list.
    static Step reopen() { return {Kind::Reopen, 0, 0, 0, 0}; }
    // Closed, one allocation's space written, opened again.
    static Step writeClosed(int which, int space) { return {Kind::WriteClosed, space, 0, 0, which}; }
    // An allocation put on the list behind the index's back, which then
    // gives up; the allocations keep their spaces.
    static Step drop() { return {Kind::Drop, 0, 0, 0, 0}; }

    // A fresh index over allocations at 1, 1, 2, 3, 3, 4 ... 30 and one
    // without a space. The last index ends before its allocations, which
    // keep their spaces.
    void start() {
        index.reset();
        list.clear();
        held.clear();
        spaces.clear();
        listed.clear();
        open = true;
        // The division comes after the product, so i = 0 to 5 give 1, 1, 2, 3, 4, 4 and i = 39
        // gives 30. No number from 1 to 30 is left out, and allocation 20, which two cases write
        // to, starts at 16.
        for (int i = 0; i < 40; i++) make(1 + i * 3 / 4);
        make(-1);
        index = std::make_unique<AllocationSpaceIndex>();
        index->open(list);
        ASSERT_TRUE(index->isOpen());
    }
    // Appends to all the vectors together, so one number names the same allocation in each. The
    // index is not told; that is left to the caller.
    ResourceAllocation* make(int space) {
        held.push_back(std::make_unique<ResourceAllocation>());
        held.back()->virtual_space = space;
        list.insert(held.back().get());
        spaces.push_back(space);
        listed.push_back(true);
        return held.back().get();
    }

    void apply(const Step& s) {
        switch (s.kind) {
            case Kind::Renumber:
                index->renumber(s.first, s.last, s.by);
                // The index is called even after it has given up. The model then stands still, so
                // a shift the index still carried out would show as a difference.
                if (!open) break;
                for (size_t k = 0; k < held.size(); k++)
                    if (listed[k] && spaces[k] >= s.first && spaces[k] <= s.last) spaces[k] += s.by;
                break;
            case Kind::Join:
                // make() has put the allocation on the list before the index hears of it, just as
                // a leave takes it off first: the index is told about a list that has already
                // changed.
                index->added(list, make(s.first));
                break;
            case Kind::Leave: {
                ResourceAllocation* a = held[static_cast<size_t>(s.which)].get();
                list.fast_remove(list.locate(a));
                index->removed(list, a);
                // The model no longer shifts this allocation but still compares its space, so a
                // later renumbering must not reach it.
                listed[static_cast<size_t>(s.which)] = false;
                break;
            }
            case Kind::Reopen:
                index->close();
                index->open(list);
                break;
            case Kind::WriteClosed:
                index->close();
                held[static_cast<size_t>(s.which)]->virtual_space = s.first;
                spaces[static_cast<size_t>(s.which)] = s.first;
                index->open(list);
                break;
            case Kind::Drop:
                // The list grows by an allocation at space 5 that the index never hears of, and
                // the index must notice that it no longer describes the list.
                make(5);
                EXPECT_FALSE(index->describes(list));
                open = false;
                break;
        }
    }
    void expectAsTheWalk(const std::string& after) {
        for (size_t k = 0; k < held.size(); k++)
            EXPECT_EQ(held[k]->virtual_space, spaces[k]) << "allocation " << k << " after " << after;
        if (!open) return;
        // Starts below the -1 of the allocation without a space, which counts as occupied like
        // other numbers, and ends above 72, the highest space a case joins at.
        for (int v = -2; v < 80; v++) {
            bool walked = false;
            for (size_t k = 0; k < held.size(); k++) walked = walked || (listed[k] && spaces[k] == v);
            EXPECT_EQ(index->occupied(v), walked) << "space " << v << " after " << after;
        }
        EXPECT_TRUE(index->matches(list)) << after;
    }

    std::vector<std::unique_ptr<ResourceAllocation>> held;
    SimpleVector<ResourceAllocation*> list;
    std::vector<int> spaces;  // the walk's, in the order made
    std::vector<bool> listed;
    bool open = true;
    // Declared last and therefore destroyed first, while the list and the allocations still exist.
    std::unique_ptr<AllocationSpaceIndex> index;
};

TEST_F(AllocationSpaceIndexTest, RenumbersAndAnswersAsTheWalkOfTheList) {
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    // In the case of spaces that meet, two shifts of -1 from 12 on bring the allocations first at
    // 12 and 13 down to 11. The shift of 11 by 1 must then carry all of them to 12, where those
    // first at 14 already stand. In the case written with its own number, allocation 20 has moved
    // from 16 to 17 before the close, so writing 17 changes nothing and the last step takes it to
    // 18.
    const Case cases[] = {
        {"a read between two renumberings of the tail", {renumber(10, INT_MAX, 1), renumber(5, INT_MAX, -1)}},
        {"renumberings that overlap",
         {renumber(3, 30, 1), renumber(20, 45, -1), renumber(1, 25, 1), renumber(25, 26, -1)}},
        {"a renumbering within one run and one of a single space", {renumber(4, 6, 1), renumber(7, 7, -1)}},
        {"spaces that meet, then move on together",
         {renumber(12, INT_MAX, -1), renumber(12, INT_MAX, -1), renumber(11, 11, 1), renumber(1, 11, -1)}},
        {"a renumbering by more than one carries spaces past others", {renumber(5, 15, 3), renumber(16, 30, -2)}},
        {"renumberings that pass nothing", {renumber(60, 70, 1), renumber(9, 8, 1), renumber(-5, -2, 1)}},
        {"joins at an occupied space, an empty one and past the last, between renumberings",
         {renumber(10, INT_MAX, 1), join(7), join(11), renumber(8, 40, 1), join(50), renumber(1, INT_MAX, 1)}},
        {"enough joins past the last to split a run",
         {join(40), join(41), join(42), join(43), join(44), join(45), join(46), join(47), join(48), join(49),
          join(50), join(51), join(52), join(53), join(54), join(55), join(56), join(57), join(58), join(59),
          join(60), join(61), join(62), join(63), join(64), join(65), join(66), join(67), join(68), join(69),
          join(70), join(71), join(72), renumber(45, 60, -1), renumber(30, 50, 1)}},
        {"leaves between renumberings stay where they were left",
         {renumber(5, INT_MAX, 1), leave(3), renumber(1, INT_MAX, 1), leave(39), join(4), renumber(4, 4, -1)}},
        {"a close and take-up with shifts pending",
         {renumber(10, INT_MAX, 1), reopen(), renumber(5, 20, -1), reopen(), reopen(), renumber(1, INT_MAX, 1)}},
        {"a joined allocation taken up again", {join(12), renumber(12, 12, 1), reopen(), renumber(13, 13, -1)}},
        {"a space written with its own number while closed is still renumbered",
         {renumber(10, INT_MAX, 1), writeClosed(20, 17), renumber(17, 17, 1)}},
        {"a space written with another number while closed",
         {renumber(10, INT_MAX, 1), writeClosed(20, 3), renumber(3, 3, 1), renumber(17, 17, -1)}},
        {"the index given up keeps every space", {renumber(10, INT_MAX, 1), drop(), renumber(1, INT_MAX, 1)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start();
        // Comparing after each step, not just at the end, names the step that broke the match and
        // catches errors a later step would cancel out.
        for (size_t i = 0; i < c.steps.size(); i++) {
            apply(c.steps[i]);
            expectAsTheWalk("step " + std::to_string(i + 1));
        }
    }
}

}  // namespace
