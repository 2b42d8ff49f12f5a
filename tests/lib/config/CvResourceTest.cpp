/*
 * Checks the arithmetic of CvResource and the name lookup of CvResourceList. The fixture resets
 * the time line behind virtual_spaces() before each test, because the virtual amounts are read and
 * booked over its current window. The table tests build a fresh resource per row, book real and
 * virtual amounts through amount(), and compare the answers, with rows where unsigned arithmetic
 * would wrap. The last two tests cover state that moves: the context chosen by set_mpl_id, and a
 * list that is filled, walked and cleared.
 */
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "config/CvResource.h"
#include "config/CvResourceList.h"
#include "util/VirtualSpaces.h"

namespace {

// Every test starts from a time line of two spaces, both in the window the
// resource operations act on.
class CvResourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The time line is not a member of the fixture, so the count and the window are set afresh
        // rather than taken over from an earlier test.
        vs.initialize();
        vs.setNumberVirtualSpaces(2);
        vs.setCurrentVirtualSpace(0);
        // Both ends belong to the window: bookings made over it show up in space 0 and in space 1.
        vs.setLastInterferingVirtualSpace(1);
    }

    VirtualSpaces& vs = virtual_spaces();
};

TEST_F(CvResourceTest, AvailableAmountsNeverWrapBelowZero) {
    struct Case {
        unsigned long total, real, virtual_extra;
        unsigned long available_real, available_virtual;
    };
    // The amounts are unsigned, so going below zero would give a huge number instead of a
    // shortage. With a total of 10, 4 real and 9 extra virtual, 6 is really available, and 6 - 9
    // must come out as 0.
    const Case cases[] = {
        {10, 4, 0, 6, 6},
        {10, 10, 0, 0, 0},
        {10, 12, 0, 0, 0},
        {10, 4, 3, 6, 3},
        {10, 4, 9, 6, 0},
        {0, 0, 1, 0, 0},
    };
    for (const Case& c : cases) {
        CvResource r("ConsumableCpus", c.total);
        r.amount().increaseReal(c.real);
        r.amount().increaseVirtual(c.virtual_extra);
        EXPECT_EQ(r.availableReal(), c.available_real) << c.total << " " << c.real << " " << c.virtual_extra;
        EXPECT_EQ(r.availableVirtual(), c.available_virtual) << c.total << " " << c.real << " " << c.virtual_extra;
    }
}

TEST_F(CvResourceTest, UsedVirtualCountsTheReservedAmount) {
    CvResource r("ConsumableMemory", 100);
    r.amount().increaseReal(10);
    r.amount().increaseVirtual(5);
    r.setReserved(7);
    // 10 real + 5 virtual + 7 reserved = 22.
    EXPECT_EQ(r.usedVirtual(), 22u);
}

TEST_F(CvResourceTest, ConsumeTakesFromTheReservedAmount) {
    struct Case {
        unsigned long reserved, left;
    };
    // Consuming 5 lowers the reserve by at most what it holds: 8 leaves 3, 5 leaves 0, and 3 also
    // leaves 0 instead of wrapping.
    for (const Case& c : {Case{3, 0}, Case{8, 3}, Case{5, 0}}) {
        CvResource r("Licenses", 20);
        r.amount().increaseReal(2);
        r.setReserved(c.reserved);
        r.consume(5);
        EXPECT_EQ(r.reserved(), c.left) << c.reserved;
        // The real amount rises by the full 5 whatever the reserve covered: 2 + 5 = 7.
        EXPECT_EQ(r.amount().getReal(), 7u);
    }
}

TEST_F(CvResourceTest, EnoughWithTopDog) {
    struct Case {
        unsigned long total, real, reserved, top_dog, n;
        bool enough;
    };
    // What is left is total - real - reserved, and n plus the top dog uses must fit in it: 10 - 4
    // - 3 = 3 holds 1 + 2 but not 2 + 2. In the last two rows ULONG_MAX + 2 wraps to 1, which
    // would seem to leave 9 free, so the n = 1 row catches a plain sum.
    const Case cases[] = {
        {10, 8, 5, 0, 0, true},  // overcommitted: room only for nothing
        {10, 8, 5, 0, 1, false},
        {10, 8, 5, 1, 0, false},
        {10, 4, 3, 2, 1, true},  // exactly what is left
        {10, 4, 3, 2, 2, false},
        {10, 0, 0, 0, 10, true},
        {10, 0, 0, 1, ULONG_MAX, false},  // n + top dog would wrap to 0
        {10, ULONG_MAX, 2, 0, 0, true},   // committed amount wraps: overcommitted
        {10, ULONG_MAX, 2, 0, 1, false},
    };
    for (const Case& c : cases) {
        CvResource r("Licenses", c.total);
        r.amount().increaseReal(c.real);
        r.setReserved(c.reserved);
        r.setTopDogUses(c.top_dog);
        EXPECT_EQ(r.enoughWithTopDog(c.n), c.enough)
            << c.total << " " << c.real << " " << c.reserved << " " << c.top_dog << " " << c.n;
    }
}

TEST_F(CvResourceTest, ScheduleWithRequirements) {
    struct Case {
        unsigned long requirement;
        // The first two amounts count once and the third once per task: {10, 10, 5} with 6 tasks
        // takes 10 + 10 + 6 * 5 = 50.
        StepResourceAmounts step;
        int tasks;
        bool fits;
    };
    // 100 in all, 20 used: 80 virtually available.
    const Case cases[] = {
        {30, {10, 10, 5}, 6, true},   // 80 - 30 - 10 - 10 - 30 = 0
        {30, {10, 10, 5}, 7, false},  // -5
        {0, {0, 0, 0}, 0, true},
        {0, {0, 0, 80}, 1, true},
        {0, {0, 0, 81}, 1, false},
        {81, {0, 0, 0}, 0, false},
    };
    for (const Case& c : cases) {
        CvResource r("ConsumableCpus", 100);
        r.amount().increaseReal(20);
        // The requirement already gathered is taken off before the step is looked at, so 81 of the
        // 80 available fails even for an empty step.
        r.increaseRequirementsOnResources(c.requirement);
        EXPECT_EQ(r.test_schedule_with_requirements(c.step, c.tasks), c.fits) << c.requirement << " " << c.tasks;
    }
}

TEST_F(CvResourceTest, RequirementOperationsActOnTheCurrentContext) {
    CvResource r("ConsumableCpus", 8);
    r.increaseRequirementsOnResources(3);
    // Amounts are kept per context: the 3 stays behind in context 0, and context 2 starts with no
    // requirement.
    r.set_mpl_id(2);
    EXPECT_EQ(r.amount().getAmountRequirement(), 0u);
    r.increaseRequirementsOnResources(5);
    r.decreaseRequirementsOnResources(1);
    EXPECT_EQ(r.amount().getAmountRequirement(), 4u);
    // Booking the requirement raises the used amount over the window; giving
    // it back lowers it again; the requirement itself stays.
    r.decreaseVirtualResourcesByRequirements();
    EXPECT_EQ(r.amount().getVirtual(0), 4u);
    EXPECT_EQ(r.amount().getVirtual(1), 4u);
    // 8 - 4 = 4, the requirement of 5 - 1 now being booked in both spaces.
    EXPECT_EQ(r.availableVirtual(), 4u);
    r.increaseVirtualResourcesByRequirements();
    EXPECT_EQ(r.availableVirtual(), 8u);
    r.amount().increaseReal(2);
    // The extra 3 goes into space 1 alone, so the reading of 2 after the reset shows that it was
    // dropped while the real 2 was kept.
    r.amount().increaseVirtual(3, 1, 1);
    r.initializeVirtualResources(1);  // space 1 starts again from space 0
    EXPECT_EQ(r.amount().getVirtual(1), 2u);
    r.initializeRequirementsOnResources();
    EXPECT_EQ(r.amount().getAmountRequirement(), 0u);

    r.set_mpl_id(0);
    // Context 0 still has its own 3, untouched by the reset, and saw neither of the bookings made
    // in context 2.
    EXPECT_EQ(r.amount().getAmountRequirement(), 3u);
    EXPECT_EQ(r.amount().getReal(), 0u);
    EXPECT_EQ(r.reserved(), 0u);
    r.set_mpl_id(-1);
    EXPECT_EQ(r.mpl_id(), 0);
}

TEST_F(CvResourceTest, ListFindsByNameAndSetsTheLevel) {
    CvResourceList list;
    list.addResource("ConsumableCpus", 16);
    list.addResource("ConsumableMemory", 4096);
    list.addResource("RDMA", 4);
    EXPECT_EQ(list.resourceCount(), 3);

    std::vector<std::string> order;
    CvResourceList::cursor_t cursor = nullptr;
    // The walk follows the order of adding and ends with a null pointer; the cursor carries the
    // position between calls.
    for (CvResource* r = list.getFirstResource(cursor); r; r = list.getNextResource(cursor))
        order.push_back(r->name().data());
    EXPECT_EQ(order, (std::vector<std::string>{"ConsumableCpus", "ConsumableMemory", "RDMA"}));

    // The name matches without regard to case, and the resource found is switched to the level
    // asked for.
    CvResource* mem = list.getResource("consumablememory", 3);
    ASSERT_NE(mem, nullptr);
    EXPECT_EQ(mem->initial(), 4096u);
    EXPECT_EQ(mem->mpl_id(), 3);
    // A negative level finds nothing, even though the name is in the list.
    EXPECT_EQ(list.getResource("ConsumableMemory", -1), nullptr);
    EXPECT_EQ(list.getResource("Licenses", 0), nullptr);

    list.clearResourceList();
    EXPECT_EQ(list.resourceCount(), 0);
    // The cursor left over from the finished walk can be used to start again; on an empty list the
    // walk ends at once.
    EXPECT_EQ(list.getFirstResource(cursor), nullptr);
}

}  // namespace
