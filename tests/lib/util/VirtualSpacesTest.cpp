#include <gtest/gtest.h>

#include <vector>

#include "util/VirtualSpaces.h"

namespace {

// Every test starts from a fresh process-wide time line.
class VirtualSpacesTest : public ::testing::Test {
protected:
    void SetUp() override {
        vs.initialize();
        vs.setCurrentVirtualSpace(0);
        vs.setLastInterferingVirtualSpace(0);
    }

    void makeLine(const std::vector<long>& times) {
        vs.initialize();
        vs.setNumberVirtualSpaces(static_cast<int>(times.size()));
        for (int v = 0; v < static_cast<int>(times.size()); v++) vs.setTimeAtVirtualSpace(v, times[v]);
    }

    // Adds a space at time t after every space not later than t, as the
    // scheduler does; answers its number.
    int insertAt(long t) {
        int i = vs.getNumberVirtualSpaces();
        while (i > 1 && vs.getTimeAtVirtualSpace(i - 1) > t) i--;
        vs.insertSpace(i);
        vs.setTimeAtVirtualSpace(i, t);
        return i;
    }

    std::vector<int> map() {
        std::vector<int> slots;
        for (int v = 0; v < vs.getNumberVirtualSpaces(); v++) slots.push_back(vs.vsMap(v));
        return slots;
    }

    VirtualSpaces& vs = virtual_spaces();
};

TEST_F(VirtualSpacesTest, InitializeLeavesSpaceZeroAlone) {
    makeLine({100, 200, 300});
    vs.free_vs_map_addr[0] = 9;
    vs.initialize();
    EXPECT_EQ(vs.getNumberVirtualSpaces(), 1);
    EXPECT_EQ(vs.getAllocatedVirtualSpaces(), 1);
    EXPECT_EQ(vs.free_vs_map_addr.size(), 0);
    EXPECT_EQ(vs.vsMap(0), 0);
    EXPECT_EQ(&vs, &virtual_spaces());
}

TEST_F(VirtualSpacesTest, FreshLineMapsSpacesToSlotsInOrder) {
    makeLine({100, 200, 300});
    EXPECT_EQ(map(), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(vs.getTimeAtVirtualSpace(2), 300);
    EXPECT_EQ(vs.systemTimeAtVirtualSpace[2], 300);
}

TEST_F(VirtualSpacesTest, NewSlotsComeFromTheTopOfTheFreeStack) {
    vs.free_vs_map_addr[0] = 5;
    vs.free_vs_map_addr[1] = 7;
    vs.setNumberVirtualSpaces(4);
    // 7 then 5 from the stack, then a new slot numbered by the map's length.
    EXPECT_EQ(map(), (std::vector<int>{0, 7, 5, 3}));
    EXPECT_EQ(vs.free_vs_map_addr.size(), 0);
}

TEST_F(VirtualSpacesTest, SettingFewerSpacesKeepsTheMap) {
    makeLine({100, 200, 300});
    vs.setNumberVirtualSpaces(1);
    EXPECT_EQ(vs.getNumberVirtualSpaces(), 1);
    EXPECT_EQ(vs.getAllocatedVirtualSpaces(), 3);
    vs.setNumberVirtualSpaces(3);
    EXPECT_EQ(map(), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(vs.getTimeAtVirtualSpace(2), 300);
}

TEST_F(VirtualSpacesTest, InsertionPermutesTheMapOnly) {
    makeLine({100, 200, 300});
    EXPECT_EQ(insertAt(250), 2);
    EXPECT_EQ(map(), (std::vector<int>{0, 1, 3, 2}));
    const long times[] = {100, 200, 250, 300};
    for (int v = 0; v < 4; v++) EXPECT_EQ(vs.getTimeAtVirtualSpace(v), times[v]) << "V" << v;
    // The times of the old slots did not move.
    EXPECT_EQ(vs.systemTimeAtVirtualSpace[2], 300);
    // A time equal to an existing space's goes after it.
    EXPECT_EQ(insertAt(200), 2);
    EXPECT_EQ(map(), (std::vector<int>{0, 1, 4, 3, 2}));
}

TEST_F(VirtualSpacesTest, RemovedSlotIsParkedAndReused) {
    makeLine({100, 200, 300, 400});
    vs.removeSpace(1);
    EXPECT_EQ(map(), (std::vector<int>{0, 2, 3}));
    EXPECT_EQ(vs.getAllocatedVirtualSpaces(), 4);
    // The parked slot 1 serves the new space, placed between 300 and 400.
    EXPECT_EQ(insertAt(350), 2);
    EXPECT_EQ(map(), (std::vector<int>{0, 2, 1, 3}));
    EXPECT_EQ(vs.getTimeAtVirtualSpace(2), 350);
    EXPECT_EQ(vs.getAllocatedVirtualSpaces(), 4);
}

TEST_F(VirtualSpacesTest, CurrentSpaceTime) {
    makeLine({100, 200});
    vs.setCurrentVirtualSpace(1);
    EXPECT_EQ(vs.getTimeAtCurrentVirtualSpace(), 200);
    vs.setTimeAtCurrentVirtualSpace(222);
    EXPECT_EQ(vs.getTimeAtVirtualSpace(1), 222);
}

TEST_F(VirtualSpacesTest, LastInterferingSpace) {
    makeLine({100, 200, 300});
    struct Case {
        time_t end;
        int expected;
    };
    const Case cases[] = {
        {50, 0}, {100, 0}, {101, 0}, {200, 0}, {201, 1}, {300, 1}, {301, 2}, {100000, 2},
    };
    for (const Case& c : cases) EXPECT_EQ(vs.computeLastInterferingVirtualSpace(c.end), c.expected) << "end " << c.end;

    // Runs of equal times: the search lands before the first of the run,
    // like a scan from space 0 does.
    makeLine({100, 200, 200, 200, 300, 300, 400});
    for (time_t end = 50; end <= 450; end += 25) {
        int scanned = vs.getNumberVirtualSpaces() - 1;
        for (int v = 0; v < vs.getNumberVirtualSpaces(); v++)
            if (end <= vs.getTimeAtVirtualSpace(v)) {
                scanned = v == 0 ? 0 : v - 1;
                break;
            }
        EXPECT_EQ(vs.computeLastInterferingVirtualSpace(end), scanned) << "end " << end;
    }
}

TEST_F(VirtualSpacesTest, MarksFollowTheSpacesInOrder) {
    // Whatever the line does, the marks of the positions keep increasing
    // labels, which is what the per-space amounts rely on.
    makeLine({100, 200, 300});
    auto ordered = [&] {
        for (int p = 1; p < vs.getAllocatedVirtualSpaces(); p++)
            if (vs.labelOf(vs.markAt(p - 1)) >= vs.labelOf(vs.markAt(p))) return false;
        return true;
    };
    EXPECT_TRUE(ordered());
    // Many spaces squeezed into one gap force the labels to be spread again.
    for (int k = 0; k < 200; k++) {
        vs.insertSpace(2);
        ASSERT_TRUE(ordered()) << "insert " << k;
    }
    vs.removeSpace(5);
    vs.shiftSpace(3, 150);
    vs.shiftSpace(140, 1);
    vs.setNumberVirtualSpaces(10);
    vs.setNumberVirtualSpaces(120);
    EXPECT_TRUE(ordered());
    const uint32_t epoch = vs.lineEpoch();
    vs.initialize();
    EXPECT_NE(vs.lineEpoch(), epoch);
    EXPECT_EQ(vs.marksOnLine(), 1u);
}

TEST_F(VirtualSpacesTest, ReadingASpaceWithoutAnEntryDoesNotGrowTheMap) {
    makeLine({100, 200});
    EXPECT_EQ(vs.vsMap(5), -1);
    EXPECT_EQ(vs.getAllocatedVirtualSpaces(), 2);
    // Growing later still hands out real slots.
    vs.setNumberVirtualSpaces(4);
    EXPECT_EQ(map(), (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(VirtualSpacesTest, WritingPastTheMapGivesSkippedSpacesSlots) {
    vs.vsMap(3, 9);
    EXPECT_EQ(vs.getAllocatedVirtualSpaces(), 4);
    EXPECT_EQ(vs.vsMap(1), 1);
    EXPECT_EQ(vs.vsMap(2), 2);
    EXPECT_EQ(vs.vsMap(3), 9);
    // A slot handed out for the first time has a defined time.
    EXPECT_EQ(vs.systemTimeAtVirtualSpace[9], 0);
}

TEST_F(VirtualSpacesTest, TimeOfASpaceWithoutASlotIsFatal) {
    EXPECT_DEATH(vs.getTimeAtVirtualSpace(4), "virtual space 4 has no slot");
    EXPECT_DEATH(vs.setTimeAtVirtualSpace(4, 10), "virtual space 4 has no slot");
}

}  // namespace
