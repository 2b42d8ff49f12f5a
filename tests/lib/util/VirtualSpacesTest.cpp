#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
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
    // like a scan from space 0 does. The halving's window splits unevenly
    // unless the line's length is a power of two, so lines around those
    // lengths and of one or two spaces are searched too, for every end
    // from before the first time to after the last.
    const auto scan = [&](time_t end) {
        for (int v = 0; v < vs.getNumberVirtualSpaces(); v++)
            if (end <= vs.getTimeAtVirtualSpace(v)) return v == 0 ? 0 : v - 1;
        return vs.getNumberVirtualSpaces() - 1;
    };
    std::vector<std::vector<long>> lines = {{100, 200, 200, 200, 300, 300, 400}, {100}, {100, 100}, {100, 200}};
    for (int length : {3, 4, 5, 7, 8, 9, 15, 16, 17, 33}) {
        std::vector<long> times;
        for (int v = 0; v < length; v++) times.push_back(100 + 100 * (v / 2));  // pairs of equal times
        lines.push_back(times);
    }
    for (const std::vector<long>& times : lines) {
        makeLine(times);
        for (time_t end = 50; end <= times.back() + 150; end += 25)
            EXPECT_EQ(vs.computeLastInterferingVirtualSpace(end), scan(end)) << times.size() << " spaces, end " << end;
    }

    // The search reads each space's time through its slot: on a line whose
    // spaces were inserted out of order and shifted, hardly any space sits
    // in the slot of its number, and a read by number lands on another's
    // time.
    makeLine({100});
    for (long t : {700, 300, 500, 300, 900, 200, 600, 800, 400}) insertAt(t);
    vs.shiftSpace(2, 7);
    vs.setTimeAtVirtualSpace(7, vs.getTimeAtVirtualSpace(6));
    vs.shiftSpace(9, 1);
    vs.setTimeAtVirtualSpace(1, 100);
    int in_own_slot = 0;
    for (int v = 1; v < vs.getNumberVirtualSpaces(); v++) in_own_slot += vs.vsMap(v) == v;
    ASSERT_LE(in_own_slot, 2) << "the line's slots are nearly in order; the case shows nothing";
    for (time_t end = 50; end <= 1000; end += 50)
        EXPECT_EQ(vs.computeLastInterferingVirtualSpace(end), scan(end)) << "shuffled slots, end " << end;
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

// Inserts, removals and shifts move a run of map entries with their marks
// at once: every position must hold the slot and mark the one-at-a-time
// move gives it, and a mark is on the line exactly while some position
// holds it.
TEST_F(VirtualSpacesTest, MovesCarryEverySlotAndMarkAndKeepWhichMarksAreOnTheLine) {
    enum Kind { INSERT, REMOVE, SHIFT };
    struct Move {
        Kind kind;
        int a;  // the position inserted at or removed, or the space shifted
        int b;  // where it is shifted to
    };
    struct Case {
        const char* what;
        int spaces;
        std::vector<Move> moves;
    };
    const Case cases[] = {
        {"inserts at the first, a middle and the last place", 6, {{INSERT, 1, 0}, {INSERT, 4, 0}, {INSERT, 8, 0}}},
        {"removals of the first, a middle and the last space", 7, {{REMOVE, 1, 0}, {REMOVE, 3, 0}, {REMOVE, 4, 0}}},
        {"shifts later by one and by many", 8, {{SHIFT, 2, 3}, {SHIFT, 1, 7}, {SHIFT, 3, 6}}},
        {"shifts earlier by one and by many", 8, {{SHIFT, 3, 2}, {SHIFT, 7, 1}, {SHIFT, 6, 3}}},
        {"a shift onto itself, a removal, an insert into the parked entry", 5,
         {{SHIFT, 2, 2}, {REMOVE, 2, 0}, {INSERT, 2, 0}, {SHIFT, 4, 1}}},
    };
    struct Entry {
        int slot;
        VirtualSpaces::Mark mark;
    };
    const auto entries = [&] {
        std::vector<Entry> out;
        for (int p = 0; p < vs.getAllocatedVirtualSpaces(); p++) out.push_back({vs.vsMap(p), vs.markAt(p)});
        return out;
    };
    for (const Case& c : cases) {
        std::vector<long> times;
        for (int v = 0; v < c.spaces; v++) times.push_back(100 * (v + 1));
        makeLine(times);
        for (const Move& m : c.moves) {
            SCOPED_TRACE(std::string(c.what) + ": move " + std::to_string(m.kind) + " " + std::to_string(m.a) + " " +
                         std::to_string(m.b));
            std::vector<Entry> expected = entries();
            const int n = vs.getNumberVirtualSpaces();
            int fresh = -1;  // the position that gets a new mark
            if (m.kind == INSERT) {
                const bool parked = static_cast<int>(expected.size()) > n;
                vs.insertSpace(m.a);
                if (!parked) expected.push_back({-1, 0});  // a new entry, its slot the line's choice
                const Entry taken = expected[n];
                for (int p = n; p > m.a; p--) expected[p] = expected[p - 1];
                expected[m.a].slot = parked ? taken.slot : vs.vsMap(m.a);
                fresh = m.a;
            } else if (m.kind == REMOVE) {
                vs.removeSpace(m.a);
                const Entry removed = expected[m.a];
                for (int p = m.a; p < n - 1; p++) expected[p] = expected[p + 1];
                expected[n - 1].slot = removed.slot;
                fresh = n - 1;
            } else {
                vs.shiftSpace(m.a, m.b);
                const Entry moved = expected[m.a];
                const int step = m.a < m.b ? 1 : -1;
                for (int p = m.a; p != m.b; p += step) expected[p] = expected[p + step];
                expected[m.b].slot = moved.slot;
                if (m.a != m.b) fresh = m.b;
            }
            const std::vector<Entry> got = entries();
            ASSERT_EQ(got.size(), expected.size());
            if (fresh >= 0) expected[fresh].mark = got[fresh].mark;
            for (size_t p = 0; p < got.size(); p++) {
                EXPECT_EQ(got[p].slot, expected[p].slot) << "position " << p;
                EXPECT_EQ(got[p].mark, expected[p].mark) << "position " << p;
            }
            for (VirtualSpaces::Mark mark = 0; mark < vs.marksOnLine(); mark++) {
                const bool held = std::any_of(got.begin(), got.end(), [&](const Entry& e) { return e.mark == mark; });
                EXPECT_EQ(vs.onLine(mark), held) << "mark " << mark;
            }
        }
    }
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
    // The line lives as long as the process: a slot no earlier test timed
    // lies past every time it holds.
    const int unused = vs.systemTimeAtVirtualSpace.size() + 5;
    vs.vsMap(3, unused);
    EXPECT_EQ(vs.getAllocatedVirtualSpaces(), 4);
    EXPECT_EQ(vs.vsMap(1), 1);
    EXPECT_EQ(vs.vsMap(2), 2);
    EXPECT_EQ(vs.vsMap(3), unused);
    // A slot handed out for the first time has a defined time.
    EXPECT_EQ(vs.systemTimeAtVirtualSpace[unused], 0);
}

TEST_F(VirtualSpacesTest, TimeOfASpaceWithoutASlotIsFatal) {
    EXPECT_DEATH(vs.getTimeAtVirtualSpace(4), "virtual space 4 has no slot");
    EXPECT_DEATH(vs.setTimeAtVirtualSpace(4, 10), "virtual space 4 has no slot");
}

// The amounts keep values under marks that left the line, so the order of
// every mark handed out, on the line or not, must hold through the
// relabelling that crowded places force; and a new mark goes right after
// the mark before its position, ahead of every other mark. The cases crowd
// one place with many shifts, insert and shift at the first and the last
// space, and squeeze the last position while marks that left lie after it.
TEST_F(VirtualSpacesTest, EveryMarkKeepsItsPlaceInTheOrderAndANewMarkFollowsItsPredecessor) {
    enum Kind { INSERT, REMOVE, SHIFT, USE };
    struct Move {
        Kind kind;
        int a;  // the position inserted at or removed, the space shifted, the spaces used
        int b;  // where it is shifted to
    };
    struct Case {
        const char* what;
        int spaces;
        std::vector<Move> moves;
    };
    const auto repeated = [](std::vector<Move> round, int times) {
        std::vector<Move> out;
        for (int k = 0; k < times; k++) out.insert(out.end(), round.begin(), round.end());
        return out;
    };
    const Case cases[] = {
        {"one space shifted back and forth past its neighbour", 4, repeated({{SHIFT, 1, 2}, {SHIFT, 2, 1}}, 150)},
        {"the last space shifted to the first and back", 6, repeated({{SHIFT, 5, 1}, {SHIFT, 1, 5}}, 120)},
        {"inserts at the first place and shifts to the last", 3, repeated({{INSERT, 1, 0}, {SHIFT, 1, 2}}, 100)},
        {"a far space shifted into the same gap", 40, repeated({{SHIFT, 39, 2}}, 200)},
        {"removals park entries whose marks lie after the last space", 8,
         repeated({{REMOVE, 3, 0}, {INSERT, 7, 0}, {USE, 3, 0}, {USE, 8, 0}}, 60)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<long> times;
        for (int v = 0; v < c.spaces; v++) times.push_back(100 * (v + 1));
        makeLine(times);
        // The marks in the order the line should keep them.
        std::vector<VirtualSpaces::Mark> order;
        for (int p = 0; p < vs.getAllocatedVirtualSpaces(); p++) order.push_back(vs.markAt(p));
        for (size_t k = 0; k < c.moves.size(); k++) {
            const Move& m = c.moves[k];
            const size_t before = vs.marksOnLine();
            if (m.kind == INSERT) vs.insertSpace(m.a);
            if (m.kind == REMOVE) vs.removeSpace(m.a);
            if (m.kind == SHIFT) vs.shiftSpace(m.a, m.b);
            if (m.kind == USE) vs.setNumberVirtualSpaces(m.a);
            // Each new mark, in the order made, follows the mark before it.
            // A mark made for an appended entry that the move then wrote
            // over holds no position: from now on it keeps the place its
            // label gives it.
            for (VirtualSpaces::Mark fresh = static_cast<VirtualSpaces::Mark>(before); fresh < vs.marksOnLine();
                 fresh++) {
                int position = 0;
                while (position < vs.getAllocatedVirtualSpaces() && vs.markAt(position) != fresh) position++;
                if (position == vs.getAllocatedVirtualSpaces()) {
                    ASSERT_FALSE(vs.onLine(fresh)) << "move " << k << ": mark " << fresh;
                    const auto after = std::find_if(order.begin(), order.end(), [&](VirtualSpaces::Mark other) {
                        return vs.labelOf(other) > vs.labelOf(fresh);
                    });
                    order.insert(after, fresh);
                    continue;
                }
                const auto after = std::find(order.begin(), order.end(), vs.markAt(position - 1));
                order.insert(after + 1, fresh);
            }
            std::vector<VirtualSpaces::Mark> by_label = order;
            std::sort(by_label.begin(), by_label.end(),
                      [&](VirtualSpaces::Mark x, VirtualSpaces::Mark y) { return vs.labelOf(x) < vs.labelOf(y); });
            ASSERT_EQ(by_label, order) << "move " << k;
            for (size_t i = 1; i < order.size(); i++)
                ASSERT_LT(vs.labelOf(order[i - 1]), vs.labelOf(order[i])) << "move " << k << ": equal labels";
        }
    }
}

// Only the thread that changes the line reads it without the lock: a
// reader on another thread, while the line's spaces keep moving, reads
// under it and sees one of the times the line holds (a read that skipped
// the lock is what the thread-checking build reports here).
TEST_F(VirtualSpacesTest, AnotherThreadReadsTimesWhileTheLineMoves) {
    makeLine({100, 200, 300, 400, 500});
    constexpr int kMoves = 2000;
    std::atomic<bool> done{false};
    std::atomic<int> strange{0};
    std::thread reader([&] {
        while (!done.load()) {
            for (int v = 1; v < 5; v++) {
                const long t = vs.getTimeAtVirtualSpace(v);
                if (t < 200 || t > 500 || t % 100 != 0) strange++;
            }
        }
    });
    for (int k = 0; k < kMoves; k++) {
        vs.shiftSpace(1, 4);
        vs.setTimeAtVirtualSpace(4, 500);
        vs.setTimeAtVirtualSpace(1, 200);
    }
    done = true;
    reader.join();
    EXPECT_EQ(strange.load(), 0);
    EXPECT_EQ(vs.getTimeAtVirtualSpace(4), 500);
}

}  // namespace
