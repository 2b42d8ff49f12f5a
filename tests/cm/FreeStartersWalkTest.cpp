#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "scheduling/FreeStartersWalk.h"
#include "scheduling/FullStarters.h"
#include "util/BitVector.h"

namespace {

using scheduling::FullStarters;
using scheduling::PathPlaces;
using scheduling::StarterRead;

constexpr int kBits = 40;

// A path and what the count would read of each machine on it.
struct Scene {
    std::vector<int> index_at;        // the machine index at each place
    std::vector<int> wanted;
    std::vector<int> may;             // in the index's set at the window's first space
    std::vector<int> counted;         // read: a starter free (the others read full)
    std::vector<int> skipped;         // read: off the path by now
    int needed;
    int bits = kBits;                 // machine indexes below this
    int may_bits = 0;                 // the width of `may` when not `bits`
};

BitVector bits_of(const std::vector<int>& indexes, int bits = kBits) {
    BitVector v(bits, 0);
    for (int i : indexes) v.set(i);
    return v;
}

BitVector may_of(const Scene& s) { return bits_of(s.may, s.may_bits ? s.may_bits : s.bits); }

struct Outcome {
    int count = 0;
    std::vector<int> full;
    std::vector<int> counted;
    std::vector<int> read;            // the places read, in order
    // The places before the stop, when classified: the stop, the full
    // machines before it, and each counted machine's place with the full
    // ones before that place.
    bool classified = false;
    size_t until = 0;
    int full_before_until = 0;
    std::vector<std::pair<size_t, int>> counted_at;

    bool operator==(const Outcome&) const = default;
};

std::string text(const std::vector<int>& v) {
    std::string s;
    for (int i : v) s += std::to_string(i) + " ";
    return s;
}

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    out << "count " << o.count << ", full [" << text(o.full) << "], counted [" << text(o.counted) << "], read ["
        << text(o.read) << "]";
    if (!o.classified) return out << ", unclassified";
    out << ", classified until " << o.until << " with " << o.full_before_until << " full, counted at [";
    for (const auto& [place, full_before] : o.counted_at) out << place << "/" << full_before << " ";
    return out << "]";
}

Outcome outcome_of(int count, const FullStarters& full, std::vector<int> read, int bits) {
    Outcome o;
    o.count = count;
    o.read = std::move(read);
    for (int i = 0; i < bits; ++i) {
        if (full.full(i)) o.full.push_back(i);
        if (full.counted(i)) o.counted.push_back(i);
    }
    if (const FullStarters::Classified* known = full.classified()) {
        o.classified = true;
        o.until = known->until;
        o.full_before_until = known->full_before_until;
        o.counted_at = known->counted_at;
    }
    return o;
}

StarterRead read_of(const Scene& s, int index) {
    if (std::count(s.skipped.begin(), s.skipped.end(), index)) return StarterRead::SKIPPED;
    return std::count(s.counted.begin(), s.counted.end(), index) ? StarterRead::COUNTED : StarterRead::FULL;
}

// The count as a walk of every place of the path in order does it: a
// machine not wanted is passed, one outside the set is full unread, the
// others are read, until `needed` are counted.
Outcome every_place(const Scene& s) {
    const BitVector wanted = bits_of(s.wanted, s.bits), may = may_of(s);
    FullStarters full(s.bits);
    std::vector<int> read;
    int count = 0;
    // Every wanted machine a place before the stop holds is full or
    // counted: the walk after the count may go by the counted ones.
    FullStarters::Classified known;
    int full_so_far = 0;
    size_t stop = s.index_at.size();
    for (size_t at = 0; at < s.index_at.size() && count < s.needed; ++at) {
        const int index = s.index_at[at];
        if (!wanted.test(index)) continue;
        if (!may.test(index)) {
            full.addFull(index);
            ++full_so_far;
            continue;
        }
        read.push_back(static_cast<int>(at));
        const StarterRead got = read_of(s, index);
        if (got == StarterRead::SKIPPED) continue;
        if (got == StarterRead::COUNTED) {
            ++count;
            full.addCounted(index);
            known.counted_at.emplace_back(at, full_so_far);
            if (count == s.needed) stop = at + 1;
        } else {
            full.addFull(index);
            ++full_so_far;
        }
    }
    if (stop < s.index_at.size()) {
        known.until = stop;
        known.full_before_until = full_so_far;
        full.classify(known);
    }
    return outcome_of(count, full, std::move(read), s.bits);
}

// The count over the candidates, on places already laid out (and kept
// from earlier counts on them) or on a path of its own.
Outcome over_candidates(const Scene& s, const PathPlaces& places) {
    FullStarters full(s.bits);
    std::vector<int> read;
    const int count = scheduling::count_in_path_order(places, bits_of(s.wanted, s.bits), may_of(s),
                                                      s.needed, &full, [&](size_t place) {
                                                          read.push_back(static_cast<int>(place));
                                                          return read_of(s, s.index_at[place]);
                                                      });
    return outcome_of(count, full, std::move(read), s.bits);
}

Outcome over_candidates(const Scene& s) {
    PathPlaces places;
    places.assign(s.index_at);
    return over_candidates(s, places);
}

// A scene of `machines` places drawn from indexes below `bits`.
Scene drawn_scene(std::mt19937& draw, int machines, int bits) {
    Scene s;
    s.bits = bits;
    for (int i = 0; i < bits; ++i) s.index_at.push_back(i);
    std::shuffle(s.index_at.begin(), s.index_at.end(), draw);
    s.index_at.resize(static_cast<size_t>(machines));
    for (int i = 0; i < bits; ++i) {
        if (draw() % 4 != 0) s.wanted.push_back(i);
        if (draw() % 3 == 0) s.may.push_back(i);
        if (draw() % 2 == 0) s.counted.push_back(i);
        if (draw() % 10 == 0) s.skipped.push_back(i);
    }
    s.needed = static_cast<int>(draw() % 8);
    return s;
}

// The count over the set's candidates finds what the walk of every place
// finds: the same machines read in the same order, the same count, the
// same full and counted machines, the same stop.
TEST(FreeStartersWalkTest, TheCandidatesWalkFindsWhatEveryPlaceFinds) {
    struct Case {
        const char* what;
        Scene scene;
    };
    const Case cases[] = {
        {"nothing wanted", {{0, 1, 2, 3}, {}, {0, 1, 2, 3}, {0, 1, 2, 3}, {}, 2}},
        {"nothing in the set: every wanted machine full unread", {{3, 1, 0, 2}, {0, 1, 2, 3}, {}, {}, {}, 1}},
        {"the path's order against the indexes: the first to count in path order stop it",
         {{7, 5, 3, 1, 0, 2, 4, 6}, {0, 1, 2, 3, 4, 5, 6, 7}, {1, 2, 5, 6}, {1, 2, 5, 6}, {}, 2}},
        {"stopped early: the full ones after the stop are left unmarked, those before it classified",
         {{4, 0, 5, 1, 6, 2, 7, 3}, {0, 1, 2, 3, 4, 5, 6, 7}, {0, 1}, {0, 1}, {}, 1}},
        {"counted up to the last candidate", {{2, 0, 3, 1}, {0, 1, 2, 3}, {0, 1}, {0, 1}, {}, 2}},
        {"short of needed: every place passed", {{2, 0, 3, 1}, {0, 1, 2, 3}, {0, 1, 3}, {3}, {}, 3}},
        {"a candidate read full and one off the path by now",
         {{5, 4, 3, 2, 1, 0}, {0, 1, 2, 3, 4, 5}, {0, 2, 4, 5}, {0}, {4}, 2}},
        {"nothing needed", {{0, 1, 2}, {0, 1, 2}, {0, 1}, {0, 1}, {}, 0}},
        {"set and wanted machines that are not on the path",
         {{8, 2, 6}, {2, 6, 8, 20, 31}, {2, 31, 33}, {2, 31, 33}, {}, 5}},
        {"wanted machines not on the path, stopped early",
         {{8, 2, 6, 9}, {2, 6, 8, 9, 20}, {6, 20}, {6, 20}, {}, 1}},
        {"counted machines between full ones read and full ones outside the set",
         {{9, 3, 8, 2, 7, 1, 6, 0, 5, 4}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 3, 6, 7}, {2, 6, 7}, {}, 3}},
        {"stopped at the path's last place: nothing after it, left unclassified",
         {{3, 0, 2, 1}, {0, 1, 2, 3}, {0, 1}, {0, 1}, {}, 2}},
        {"a machine off the path by now and unwanted places before the stop",
         {{5, 11, 4, 12, 3, 2}, {2, 3, 4, 5}, {2, 3, 4, 5}, {3, 2}, {4}, 1}},
        {"counted machines side by side: the machines outside the set before the first count for each",
         {{0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2, 3, 4, 5, 6, 7}, {2, 3, 4}, {2, 3, 4}, {}, 3}},
        {"the first place counted, then a machine outside the set between each two counted",
         {{6, 0, 7, 1, 8, 2, 9}, {0, 1, 2, 6, 7, 8, 9}, {6, 7, 8, 9}, {6, 7, 8}, {}, 3}},
        {"machines outside the set and unwanted ones in one stretch, the stop just after it",
         {{10, 0, 11, 1, 12, 2, 13, 3}, {0, 1, 2, 3, 13}, {3, 13}, {3, 13}, {}, 1}},
        {"a machine in the set read full between counted ones, and outside ones after the stop",
         {{1, 0, 3, 2, 5, 4}, {0, 1, 2, 3, 4, 5}, {1, 3, 5}, {1, 5}, {}, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(over_candidates(c.scene), every_place(c.scene));
    }
}

// The index's sets are as wide as the path's highest machine index, the
// wanted set as wide as the vector map: the bits one has past the other's
// end are not candidates.
TEST(FreeStartersWalkTest, ASetOfAnotherWidthThanTheWantedOnesGivesTheCandidatesOfBoth) {
    const auto with_may_bits = [](Scene s, int may_bits) {
        s.may_bits = may_bits;
        return s;
    };
    struct Case {
        const char* what;
        Scene scene;
    };
    const Case cases[] = {
        {"a set a word shorter: the wanted machines past it are full unread",
         with_may_bits({{0, 33, 1, 34, 2, 39}, {0, 1, 2, 33, 34, 39}, {0, 2, 31}, {0, 2, 33}, {}, 3}, 32)},
        {"a set shorter inside a word", with_may_bits({{34, 1, 36, 0}, {0, 1, 34, 36}, {1, 34}, {1, 34}, {}, 2}, 35)},
        {"a set longer than the wanted ones, its machines past them on the path",
         with_may_bits({{39, 64, 3, 99}, {3, 39}, {3, 39, 64, 99}, {3, 39, 64, 99}, {}, 3}, 100)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(over_candidates(c.scene), every_place(c.scene));
    }
}

// The same over many paths drawn with a fixed seed: every mix of order,
// wanted, set, reads and need.
TEST(FreeStartersWalkTest, DrawnPathsAgreeWithEveryPlace) {
    std::mt19937 draw(20261230);
    for (int round = 0; round < 500; ++round) {
        Scene s;
        const int machines = 1 + static_cast<int>(draw() % kBits);
        for (int i = 0; i < kBits; ++i) s.index_at.push_back(i);
        std::shuffle(s.index_at.begin(), s.index_at.end(), draw);
        s.index_at.resize(static_cast<size_t>(machines));
        for (int i = 0; i < kBits; ++i) {
            if (draw() % 4 != 0) s.wanted.push_back(i);
            if (draw() % 3 == 0) s.may.push_back(i);
            if (draw() % 2 == 0) s.counted.push_back(i);
            if (draw() % 10 == 0) s.skipped.push_back(i);
        }
        s.needed = static_cast<int>(draw() % 8);
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(over_candidates(s), every_place(s));
    }
}

// Paths longer than a word of places, at and around the words' ends, with
// stops deep in them: the full ones before each counted machine are counted
// across words.
TEST(FreeStartersWalkTest, PathsAcrossWordsOfPlacesAgreeWithEveryPlace) {
    std::mt19937 draw(20270101);
    for (int machines : {63, 64, 65, 127, 128, 129, 300}) {
        for (int round = 0; round < 60; ++round) {
            Scene s = drawn_scene(draw, machines, machines + 20);
            s.needed = static_cast<int>(draw() % static_cast<unsigned>(machines / 2));
            SCOPED_TRACE("machines " + std::to_string(machines) + ", round " + std::to_string(round));
            ASSERT_EQ(over_candidates(s), every_place(s));
        }
    }
}

// One path's places serve many counts, as a cycle's do: steps that want
// other machines, more sets than are kept and each asked for again, and
// the same places laid out afresh for another order. Each count finds what
// a count on a path of its own finds.
TEST(FreeStartersWalkTest, PlacesKeptAcrossCountsAnswerEachWantedSetAsAFreshPath) {
    constexpr int kMachines = 150;
    std::mt19937 draw(20270102);
    std::vector<std::vector<int>> wanted_sets;
    for (int k = 0; k < 7; ++k) wanted_sets.push_back(drawn_scene(draw, kMachines, kMachines + 10).wanted);
    // A set that differs from the first by one machine only.
    std::vector<int> near_first = wanted_sets[0];
    near_first.erase(near_first.begin() + static_cast<std::ptrdiff_t>(near_first.size() / 2));
    wanted_sets.push_back(near_first);
    PathPlaces places;
    for (int order = 0; order < 3; ++order) {
        const Scene base = drawn_scene(draw, kMachines, kMachines + 10);
        places.assign(base.index_at);
        for (int round = 0; round < 40; ++round) {
            Scene s = drawn_scene(draw, kMachines, kMachines + 10);
            s.index_at = base.index_at;
            s.wanted = wanted_sets[draw() % wanted_sets.size()];
            s.needed = static_cast<int>(draw() % 60);
            SCOPED_TRACE("order " + std::to_string(order) + ", round " + std::to_string(round));
            ASSERT_EQ(over_candidates(s, places), every_place(s));
        }
    }
}

}  // namespace
