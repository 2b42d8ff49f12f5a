#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

#include "util/SpaceValues.h"
#include "util/VirtualSpaces.h"

namespace {

// A dense copy of what the sparse store must answer: one value per space,
// a new space starting from its predecessor's.
struct DenseLine {
    std::vector<long> values{0};

    void insert(int p) { values.insert(values.begin() + p, values[p - 1]); }
    void remove(int p) { values.erase(values.begin() + p); }
    void shift(int from, int to) {
        if (from == to) return;
        values.erase(values.begin() + from);
        values.insert(values.begin() + to, values[to - 1]);
    }
    void add(int first, int last, long d) {
        for (int v = first; v <= last; v++) values[v] += d;
    }
};

class SpaceValuesTest : public ::testing::Test {
protected:
    void SetUp() override { vs.initialize(); }

    std::vector<long> read(const SpaceValues<long>& s) {
        std::vector<long> out;
        for (int v = 0; v < vs.getNumberVirtualSpaces(); v++) out.push_back(s.at(v));
        return out;
    }
    std::vector<long> walked(const SpaceValues<long>& s) {
        std::vector<long> out;
        s.forEach(0, vs.getNumberVirtualSpaces() - 1, [&](int, long v) { out.push_back(v); });
        return out;
    }

    // forEachRun over first..last against the dense values: runs in order
    // from `first`, each starting where its value is read, and every space
    // reading the value of the run it lies in.
    static void expectRuns(const SpaceValues<long>& s, const std::vector<long>& dense, int first, int last) {
        std::vector<std::pair<int, long>> runs;
        s.forEachRun(first, last, [&](int v, long value) { runs.emplace_back(v, value); });
        ASSERT_FALSE(runs.empty());
        ASSERT_EQ(runs.front().first, first);
        size_t r = 0;
        for (int v = first; v <= last; v++) {
            if (r + 1 < runs.size() && runs[r + 1].first == v) r++;
            ASSERT_EQ(runs[r].second, dense[static_cast<size_t>(v)]) << "space " << v << " in " << first << ".." << last;
        }
        ASSERT_EQ(r + 1, runs.size()) << "a run starts outside " << first << ".." << last;
        // The fold of the same window: its least and its most value.
        const auto begin = dense.begin() + first, end = dense.begin() + last + 1;
        ASSERT_EQ(s.fold(first, last, [](long a, long b) { return std::min(a, b); }), *std::min_element(begin, end))
            << "least over " << first << ".." << last;
        ASSERT_EQ(s.fold(first, last, [](long a, long b) { return std::max(a, b); }), *std::max_element(begin, end))
            << "most over " << first << ".." << last;
        // The last space below a bound: one the window's values cross, one
        // none of them meets and one all of them do.
        expectLastBelow(s, dense, first, last, dense[static_cast<size_t>(first + (last - first) / 2)]);
        expectLastBelow(s, dense, first, last, *std::min_element(begin, end));
        expectLastBelow(s, dense, first, last, *std::max_element(begin, end) + 1);
    }

    // lastWhere over first..last against the dense values read back from
    // the window's end.
    static void expectLastBelow(const SpaceValues<long>& s, const std::vector<long>& dense, int first, int last,
                                long bound) {
        int wanted = -1;
        for (int v = last; v >= first && wanted < 0; v--)
            if (dense[static_cast<size_t>(v)] < bound) wanted = v;
        ASSERT_EQ(s.lastWhere(first, last, [bound](long v) { return v < bound; }), wanted)
            << "last below " << bound << " over " << first << ".." << last;
    }

    VirtualSpaces& vs = virtual_spaces();
};

TEST_F(SpaceValuesTest, ChangesStayInsideTheirRangeAndOnlyChangesAreKept) {
    vs.setNumberVirtualSpaces(6);
    SpaceValues<long> s(vs, 10);
    struct Step {
        int first, last;
        long delta;
        std::vector<long> expected;
        size_t points;
    };
    const Step steps[] = {
        {2, 3, 5, {10, 10, 15, 15, 10, 10}, 2},
        {0, 0, 1, {11, 10, 15, 15, 10, 10}, 3},
        {0, 5, 1, {12, 11, 16, 16, 11, 11}, 3},
        {2, 3, -5, {12, 11, 11, 11, 11, 11}, 1},
        {0, 0, -1, {11, 11, 11, 11, 11, 11}, 0},
        {5, 5, 2, {11, 11, 11, 11, 11, 13}, 1},
        {4, 2, 7, {11, 11, 11, 11, 11, 13}, 1},
    };
    for (const Step& st : steps) {
        s.change(st.first, st.last, [&](long& v) { v += st.delta; });
        EXPECT_EQ(read(s), st.expected) << st.first << ".." << st.last;
        EXPECT_EQ(walked(s), st.expected) << st.first << ".." << st.last;
        EXPECT_EQ(s.changePoints(), st.points) << st.first << ".." << st.last;
    }
}

TEST_F(SpaceValuesTest, TheLineChangingUnderTheValuesMatchesADenseLine) {
    // Random inserts, removals, shifts and range changes on a few values at
    // once; after each operation every value reads as the dense copy does.
    std::mt19937 rng(20261228);
    std::mt19937 ranges(20261229);
    for (int round = 0; round < 40; round++) {
        vs.initialize();
        std::vector<SpaceValues<long>> sparse(3, SpaceValues<long>(vs, 0));
        std::vector<DenseLine> dense(3);
        auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        for (int op = 0; op < 300; op++) {
            const int n = vs.getNumberVirtualSpaces();
            const int kind = pick(0, 9);
            if (kind <= 2) {
                const int p = pick(1, n);
                vs.insertSpace(p);
                for (DenseLine& d : dense) d.insert(p);
            } else if (kind == 3 && n > 1) {
                const int p = pick(1, n - 1);
                vs.removeSpace(p);
                for (DenseLine& d : dense) d.remove(p);
            } else if (kind == 4 && n > 1) {
                const int from = pick(1, n - 1), to = pick(1, n - 1);
                vs.shiftSpace(from, to);
                for (DenseLine& d : dense) d.shift(from, to);
            } else {
                const int which = pick(0, 2);
                const int first = pick(0, n - 1), last = pick(first, n - 1);
                const long delta = pick(-3, 3);
                sparse[which].change(first, last, [&](long& v) { v += delta; });
                dense[which].add(first, last, delta);
            }
            for (int k = 0; k < 3; k++) {
                ASSERT_EQ(read(sparse[k]), dense[k].values) << "round " << round << " op " << op << " value " << k;
                ASSERT_EQ(walked(sparse[k]), dense[k].values) << "round " << round << " op " << op;
                // The runs of a range drawn apart, so the line's operations stay as they were.
                const int m = vs.getNumberVirtualSpaces();
                const int first = std::uniform_int_distribution<int>(0, m - 1)(ranges);
                expectRuns(sparse[k], dense[k].values, first, std::uniform_int_distribution<int>(first, m - 1)(ranges));
                expectRuns(sparse[k], dense[k].values, 0, m - 1);
            }
        }
    }
}

TEST_F(SpaceValuesTest, ReadsInAnyOrderAnswerWhatTheSpaceHolds) {
    // A search starts from where the one before ended: reads that jump
    // back, forward, stay on one space or follow a change elsewhere must
    // each still find their own space's value. Spaces 1..8 hold
    // 10 15 15 13 13 13 20 20 over a space 0 of 10, space 9 on 10.
    vs.setNumberVirtualSpaces(10);
    SpaceValues<long> s(vs, 10);
    s.change(2, 3, [](long& v) { v += 5; });
    s.change(4, 6, [](long& v) { v += 3; });
    s.change(7, 8, [](long& v) { v += 10; });
    const std::vector<long> dense{10, 10, 15, 15, 13, 13, 13, 20, 20, 10};
    ASSERT_EQ(read(s), dense);
    struct Order {
        const char* name;
        std::vector<int> spaces;
    };
    const Order orders[] = {
        {"downwards", {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
        {"one space again and again", {5, 5, 5, 4, 4, 6, 6}},
        {"far jumps", {1, 9, 2, 8, 3, 7, 4, 6}},
        {"each side of a change", {3, 4, 3, 4, 6, 7, 6, 7}},
    };
    for (const Order& order : orders) {
        for (int v : order.spaces) {
            EXPECT_EQ(s.at(v), dense[static_cast<size_t>(v)]) << order.name << ": space " << v;
            // A window of one space, or none, folds to what the space reads.
            EXPECT_EQ(s.fold(v, v, [](long a, long b) { return std::min(a, b); }), dense[static_cast<size_t>(v)])
                << order.name << ": space " << v;
            EXPECT_EQ(s.fold(v, v - 1, [](long a, long b) { return std::max(a, b); }), dense[static_cast<size_t>(v)])
                << order.name << ": space " << v;
        }
    }
    // A read right after a change elsewhere, or of the space just changed.
    struct Change {
        int first, last;
        long delta;
        int read;
    };
    std::vector<long> now = dense;
    const Change changes[] = {{8, 8, 1, 2}, {1, 1, 4, 8}, {5, 5, -3, 5}, {5, 5, 3, 6}, {0, 9, 2, 9}, {9, 9, -12, 9}};
    for (const Change& c : changes) {
        s.change(c.first, c.last, [&](long& v) { v += c.delta; });
        for (int v = c.first; v <= c.last; v++) now[static_cast<size_t>(v)] += c.delta;
        EXPECT_EQ(s.at(c.read), now[static_cast<size_t>(c.read)]) << c.first << ".." << c.last << " then " << c.read;
        EXPECT_EQ(read(s), now) << c.first << ".." << c.last;
    }
}

TEST_F(SpaceValuesTest, ReadsThatMissTheLastSearchFindTheirSpaceAtEveryDistance) {
    // Every space of a long line holds a value of its own, so each read
    // that does not land where the last search ended widens from there up
    // or down the list: by one, by a few, by a doubling that overshoots the
    // list's start or end, to either end of the line.
    const int n = 300;
    vs.setNumberVirtualSpaces(n);
    SpaceValues<long> s(vs, 0);
    std::vector<long> dense(static_cast<size_t>(n), 0);
    for (int v = 1; v < n; v++) {
        const long value = (v * 37) % 101 + 1;
        s.change(v, v, [&](long& x) { x = value; });
        dense[static_cast<size_t>(v)] = value;
    }
    ASSERT_EQ(s.changePoints(), static_cast<size_t>(n - 1));
    struct Walk {
        const char* name;
        std::vector<int> spaces;
    };
    const Walk walks[] = {
        {"one down at a time", {150, 149, 148, 147}},
        {"a few down, a few up", {150, 147, 143, 146, 150, 151}},
        {"from the top to the first space", {299, 1, 299, 2}},
        {"down past what a doubling reaches", {200, 136, 7, 71, 70}},
        {"from the first space to the top", {1, 299, 1, 298}},
        {"to space 0 and back", {100, 0, 100, 0, 1}},
    };
    const auto least = [](long a, long b) { return std::min(a, b); };
    for (const Walk& walk : walks) {
        for (int v : walk.spaces) {
            EXPECT_EQ(s.at(v), dense[static_cast<size_t>(v)]) << walk.name << ": space " << v;
            // A window starts where a read of its first space would.
            const int last = std::min(n - 1, v + 3);
            EXPECT_EQ(s.fold(v, last, least),
                      *std::min_element(dense.begin() + v, dense.begin() + last + 1))
                << walk.name << ": " << v << ".." << last;
        }
    }
}

TEST_F(SpaceValuesTest, FoldsOfLongListsMatchADenseLine) {
    // Long lists of changes, changed the ways a cycle changes them; after
    // every operation the least and the most over windows of every width
    // read as the dense copy does. A space that moves or leaves the line
    // leaves its change behind under a mark no space holds: when that
    // change is far out, it would move the fold, yet no space reads it.
    struct Scenario {
        const char* name;
        int spaces;
        int widest;     // of a change's range
        long spread;    // of a change's delta
        int moves;      // in 10 operations: spaces shifted or removed and added back
        int reset_at;   // the operation that resets the line, or -1
    };
    const Scenario scenarios[] = {
        {"one space at a time", 1500, 1, 50, 0, -1},
        {"wide ranges", 1500, 300, 20, 0, -1},
        {"spaces moving", 1500, 1, 1000, 4, -1},
        {"spaces moving, wide ranges", 1500, 40, 1000, 3, -1},
        {"line reset", 1500, 3, 100, 2, 1000},
    };
    std::mt19937 rng(20261230);
    for (const Scenario& sc : scenarios) {
        vs.initialize();
        vs.setNumberVirtualSpaces(sc.spaces);
        SpaceValues<long> s(vs, 7);
        DenseLine dense;
        dense.values.assign(static_cast<size_t>(sc.spaces), 7);
        auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        for (int op = 0; op < 2500; op++) {
            const int n = vs.getNumberVirtualSpaces();
            const int kind = pick(0, 9);
            if (op == sc.reset_at) {
                vs.initialize();
                vs.setNumberVirtualSpaces(sc.spaces);
                dense.values.assign(static_cast<size_t>(sc.spaces), dense.values[0]);
            } else if (kind < sc.moves && kind % 2 == 0) {
                const int from = pick(1, n - 1), to = pick(1, n - 1);
                vs.shiftSpace(from, to);
                dense.shift(from, to);
            } else if (kind < sc.moves) {
                const int p = pick(1, n - 1);
                vs.removeSpace(p);
                dense.remove(p);
                const int q = pick(1, n - 1);
                vs.insertSpace(q);
                dense.insert(q);
            } else {
                const int first = pick(1, n - 1), last = std::min(n - 1, first + pick(0, sc.widest - 1));
                const long delta = std::uniform_int_distribution<long>(-sc.spread, sc.spread)(rng);
                s.change(first, last, [&](long& v) { v += delta; });
                dense.add(first, last, delta);
            }
            const int m = vs.getNumberVirtualSpaces();
            for (int w = 0; w < 4; w++) {
                const int first = w == 0 ? 0 : pick(0, m - 1);
                const int last = w == 0 ? m - 1 : std::min(m - 1, first + pick(0, m / (w * 2)));
                const auto begin = dense.values.begin() + first, end = dense.values.begin() + last + 1;
                const long least = *std::min_element(begin, end), most = *std::max_element(begin, end);
                ASSERT_EQ(s.fold(first, last, [](long a, long b) { return std::min(a, b); }), least)
                    << sc.name << " op " << op << " over " << first << ".." << last;
                ASSERT_EQ(s.fold(first, last, [](long a, long b) { return std::max(a, b); }), most)
                    << sc.name << " op " << op << " over " << first << ".." << last;
                // Bounds that the fold just meets: the latest space at the
                // least value, or below the most, lies behind changes that
                // would move a fold but that no space reads.
                expectLastBelow(s, dense.values, first, last, least + 1);
                expectLastBelow(s, dense.values, first, last, most);
            }
        }
        // The lists did grow long.
        EXPECT_GE(s.changePoints(), 1000u) << sc.name;
    }
}

TEST_F(SpaceValuesTest, ASpaceStartedAgainLeavesNoChangesBehind) {
    // A space started again from its predecessor (shifted past a neighbour
    // and back, as a move of the availability space does) takes a new mark
    // and leaves its changes under the old one, right after it; a space
    // moved along the line leaves them where it was. Changed again and
    // again that way, every space must still read as the dense copy does,
    // and the list must not keep one change for every move. A space that
    // read through the old mark reads what it read there.
    struct Case {
        const char* name;
        int spaces;
        int space;      // the one started again and changed
        int neighbour;  // shifted past and back; 0: moved to the end and back instead
        bool next_own;  // the space after it has a change of its own
        bool to_end;    // changed with every space after it, not alone
    };
    const Case cases[] = {
        {"past the next space, which has a change of its own", 8, 3, 4, true, false},
        {"past the next space, which reads through", 8, 3, 4, false, false},
        {"past the next space, changed to the end of the line", 8, 3, 4, false, true},
        {"past the space before, changed to the end of the line", 8, 3, 2, false, true},
        {"past the space before", 8, 3, 2, true, false},
        {"the last space, past the one before", 8, 7, 6, false, false},
        {"moved to the end and back", 8, 3, 0, true, false},
        {"moved to the end and back, changed to the end of the line", 8, 3, 0, false, true},
    };
    for (const Case& c : cases) {
        vs.initialize();
        vs.setNumberVirtualSpaces(c.spaces);
        SpaceValues<long> s(vs, 5);
        DenseLine dense;
        dense.values.assign(static_cast<size_t>(c.spaces), 5);
        auto change = [&](int first, int last, long d) {
            s.change(first, last, [d](long& v) { v += d; });
            dense.add(first, last, d);
        };
        change(1, c.spaces - 1, 1);
        if (c.next_own) change(c.space + 1, c.space + 1, 7);
        for (int round = 0; round < 300; round++) {
            if (c.neighbour > 0) {
                vs.shiftSpace(c.space, c.neighbour);
                dense.shift(c.space, c.neighbour);
                vs.shiftSpace(c.neighbour, c.space);
                dense.shift(c.neighbour, c.space);
            } else {
                vs.shiftSpace(c.space, c.spaces - 1);
                dense.shift(c.space, c.spaces - 1);
                vs.shiftSpace(c.spaces - 1, c.space);
                dense.shift(c.spaces - 1, c.space);
            }
            change(c.space, c.to_end ? c.spaces - 1 : c.space, round % 3 + 1);
            ASSERT_EQ(read(s), dense.values) << c.name << ", round " << round;
            ASSERT_EQ(walked(s), dense.values) << c.name << ", round " << round;
            expectRuns(s, dense.values, 0, c.spaces - 1);
        }
        // A new space after each one reads its predecessor's value.
        for (int v = c.spaces - 1; v >= 1; v--) {
            vs.insertSpace(v + 1);
            dense.insert(v + 1);
        }
        EXPECT_EQ(read(s), dense.values) << c.name;
        // At most a change of its own for every space of the line as it was.
        EXPECT_LE(s.changePoints(), static_cast<size_t>(c.spaces)) << c.name;
    }
}

TEST_F(SpaceValuesTest, ValuesSurviveTheMarksBeingSpreadAgain) {
    // Spaces added and removed again and again at one place crowd the marks
    // there until they are spread out; the values must not notice.
    vs.setNumberVirtualSpaces(4);
    SpaceValues<long> s(vs, 0);
    DenseLine dense;
    dense.values.assign(4, 0);
    for (int k = 0; k < 400; k++) {
        vs.insertSpace(2);
        dense.insert(2);
        s.change(2, 2, [&](long& v) { v += k; });
        dense.add(2, 2, k);
        if (k % 3 == 0) {
            vs.removeSpace(3);
            dense.remove(3);
        }
        ASSERT_EQ(read(s), dense.values) << "round " << k;
    }
}

TEST_F(SpaceValuesTest, ANewSpaceCostsTheValuesNothing) {
    vs.setNumberVirtualSpaces(3);
    SpaceValues<long> s(vs, 1);
    s.change(1, 1, [](long& v) { v = 7; });
    const size_t before = s.changePoints();
    for (int k = 0; k < 1000; k++) vs.insertSpace(vs.getNumberVirtualSpaces());
    EXPECT_EQ(s.changePoints(), before);
    // The new spaces all follow V2 and read its value.
    EXPECT_EQ(s.at(vs.getNumberVirtualSpaces() - 1), 1);
    vs.insertSpace(2);
    EXPECT_EQ(s.at(2), 7);
}

TEST_F(SpaceValuesTest, BookingsAndTheirReleasesNearTheLastEditReadAsADenseLine) {
    // A list of changes on every other space of 40, then bookings (a
    // decrease of a window) and releases of them in orders that put each
    // edit at, next to or across the place of the last one. After each, the
    // spaces read through the kept search position (the window's first
    // space, the spaces around it) and all spaces in order read as the dense
    // line, and a released booking leaves as many changes as before it.
    struct Booking {
        int first, last;
    };
    struct Case {
        const char* name;
        std::vector<Booking> bookings;  // booked in order, released last first
        bool reset_between;             // the line is reset before the releases
    };
    const Case cases[] = {
        {"one window, booked and released", {{10, 14}}, false},
        {"the first space and the last", {{1, 1}, {39, 39}}, false},
        {"a window ending where the next begins", {{10, 14}, {15, 20}}, false},
        {"a window beginning where the last ended", {{15, 20}, {10, 14}}, false},
        {"nested windows", {{5, 30}, {10, 12}, {11, 11}}, false},
        {"windows across the whole line", {{0, 39}, {1, 38}, {20, 39}}, false},
        {"far apart, then between", {{2, 3}, {35, 37}, {18, 19}}, false},
        {"spaces that keep a change of their own", {{4, 6}, {8, 8}}, false},
        {"a window whose ends are both pinned, with changes between", {{3, 8}}, false},
        {"windows pinned at both ends, then one inside them", {{11, 12}, {25, 31}, {13, 13}, {26, 28}}, false},
        {"bookings of a line reset before their release", {{10, 14}, {12, 30}}, true},
    };
    for (const Case& c : cases) {
        vs.initialize();
        vs.setNumberVirtualSpaces(40);
        SpaceValues<long> s(vs, 100);
        DenseLine dense;
        dense.values.assign(40, 100);
        for (int v = 2; v < 40; v += 2) {
            s.change(v, v, [v](long& x) { x += v; });
            dense.add(v, v, v);
        }
        const size_t points = s.changePoints();
        auto expectLine = [&](const char* when, const Booking& b) {
            for (int v : {b.first, b.first - 1, b.last + 1, b.last, b.first}) {
                if (v < 0 || v >= 40) continue;
                ASSERT_EQ(s.at(v), dense.values[static_cast<size_t>(v)]) << c.name << ", " << when << ", space " << v;
            }
            ASSERT_EQ(read(s), dense.values) << c.name << ", " << when;
            ASSERT_EQ(walked(s), dense.values) << c.name << ", " << when;
        };
        for (const Booking& b : c.bookings) {
            s.change(b.first, b.last, [](long& x) { x -= 7; });
            dense.add(b.first, b.last, -7);
            expectLine("booked", b);
        }
        if (c.reset_between) {
            vs.initialize();
            vs.setNumberVirtualSpaces(40);
            dense.values.assign(40, 100);
        }
        for (auto b = c.bookings.rbegin(); b != c.bookings.rend(); ++b) {
            s.change(b->first, b->last, [](long& x) { x += 7; });
            dense.add(b->first, b->last, 7);
            expectLine("released", *b);
        }
        if (!c.reset_between) {
            EXPECT_EQ(s.changePoints(), points) << c.name;
        }
    }
}

TEST_F(SpaceValuesTest, AResetLineKeepsSpaceZeroOnly) {
    vs.setNumberVirtualSpaces(3);
    SpaceValues<long> s(vs, 4);
    s.change(1, 2, [](long& v) { v = 9; });
    vs.initialize();
    vs.setNumberVirtualSpaces(3);
    EXPECT_EQ(read(s), (std::vector<long>{4, 4, 4}));
    EXPECT_EQ(s.changePoints(), 0u);
}

}  // namespace
