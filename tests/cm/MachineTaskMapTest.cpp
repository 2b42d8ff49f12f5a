#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <vector>

#include "steps/MachineTaskMap.h"

namespace {

// What one entry per machine answers; machine m is in group groupOf(m).
using Flat = std::map<int, int>;

int groupOf(int machine) { return machine % 9 == 0 ? 0 : 1 + machine % 3; }

struct Write {
    int machine;
    int value;
};
constexpr Write kClear{-1, 0};

void apply(const std::vector<Write>& writes, MachineTaskMap& map, Flat& flat) {
    for (const Write& w : writes) {
        if (w.machine < 0) {
            map.clear();
            flat.clear();
            continue;
        }
        map.set(w.machine, groupOf(w.machine), w.value);
        flat[w.machine] = w.value;
    }
}

void expectAnswers(const MachineTaskMap& map, const Flat& flat, int machines) {
    for (int m = 0; m < machines; ++m) {
        const auto it = flat.find(m);
        EXPECT_EQ(map.get(m, groupOf(m)), it == flat.end() ? 0 : it->second) << "machine " << m;
    }
}

// Each machine, on either side of the words its group marks are kept in
// (31, 32, 63, 64, ...), reads what it was given last, and 0 after a clear
// until it is given something again; so does every copy of the map, made,
// assigned over a full map or moved.
TEST(MachineTaskMap, EveryCopyAnswersWhatEachMachineWasGivenSinceTheLastClear) {
    const struct {
        const char* what;
        std::vector<Write> writes;
    } cases[] = {
        {"never written", {}},
        {"one word", {{1, 4}, {2, 4}, {5, 4}, {31, 4}}},
        {"across word ends", {{31, 4}, {32, 4}, {62, 4}, {64, 4}, {95, 4}, {96, 4}, {1000, 4}}},
        {"far member first", {{1000, 4}, {1, 4}, {33, 4}}},
        {"members and exceptions", {{1, 4}, {4, 4}, {7, -9}, {10, 2}, {40, 4}, {43, 0}, {9, 6}}},
        {"written again", {{1, 4}, {4, 4}, {4, -3}, {4, 4}, {70, 4}, {70, 5}}},
        {"cleared", {{1, 4}, {2, 4}, {64, 4}, {100, 4}, kClear}},
        {"cleared, then fewer written", {{1, 4}, {2, 4}, {64, 4}, {100, 4}, kClear, {4, 4}}},
        {"cleared, then far ones written", {{1, 4}, {34, 4}, kClear, {200, 4}, {70, 4}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MachineTaskMap map;
        Flat flat;
        apply(c.writes, map, flat);
        expectAnswers(map, flat, 1100);

        const MachineTaskMap copied(map);
        expectAnswers(copied, flat, 1100);
        MachineTaskMap assigned;
        for (int m = 0; m < 300; ++m) assigned.set(m, groupOf(m), 7);
        assigned = map;
        expectAnswers(assigned, flat, 1100);
        MachineTaskMap moved(std::move(assigned));
        expectAnswers(moved, flat, 1100);
    }
}

// Maps that share their answers through a copy: each row's writes to the
// first map, the copy (made, assigned or moved into a written map), then
// writes to either; each reads only its own writes since the copy, and a
// later copy of the first keeps what the first had when it was made.
TEST(MachineTaskMap, MapsThatShareAnswersEachKeepOnlyTheirOwnLaterWrites) {
    enum class Copy { Made, Assigned, MovedFromACopy };
    const struct {
        const char* what;
        std::vector<Write> before;
        Copy copy;
        std::vector<Write> first_after;
        std::vector<Write> second_after;
    } cases[] = {
        {"never written, both written after", {}, Copy::Made, {{1, 4}}, {{2, 5}}},
        {"copy written, an exception and a member", {{1, 4}, {2, 4}, {9, 3}}, Copy::Made, {}, {{4, -9}, {9, 6}, {40, 4}}},
        {"first written after the copy", {{1, 4}, {2, 4}, {9, 3}}, Copy::Made, {{1, -9}, {2, 4}, {70, 4}}, {}},
        {"both written after the copy", {{1, 4}, {10, 2}}, Copy::Assigned, {{1, 5}, {10, 2}}, {{1, 4}, {10, 7}, {64, 4}}},
        {"first cleared after the copy", {{1, 4}, {2, 4}, {9, 3}}, Copy::Assigned, {kClear, {2, 6}}, {{5, 4}}},
        {"copy cleared after the copy", {{1, 4}, {2, 4}, {9, 3}}, Copy::Assigned, {{4, 4}}, {kClear}},
        {"moved from a copy", {{1, 4}, {33, 4}, {18, -2}}, Copy::MovedFromACopy, {{33, -3}}, {{1, 6}, {18, 5}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MachineTaskMap first;
        Flat first_flat;
        apply(c.before, first, first_flat);
        Flat second_flat = first_flat;

        MachineTaskMap second;
        for (int m = 0; m < 200; ++m) second.set(m, groupOf(m), 7);  // what an assignment replaces
        if (c.copy == Copy::Made) {
            MachineTaskMap made(first);
            second = std::move(made);
        } else if (c.copy == Copy::Assigned) {
            second = first;
        } else {
            MachineTaskMap middle = first;
            second = std::move(middle);
            MachineTaskMap moved(std::move(second));
            second = std::move(moved);
        }
        const MachineTaskMap snapshot(first);
        const Flat snapshot_flat = first_flat;

        apply(c.second_after, second, second_flat);
        apply(c.first_after, first, first_flat);
        expectAnswers(first, first_flat, 1100);
        expectAnswers(second, second_flat, 1100);
        expectAnswers(snapshot, snapshot_flat, 1100);
    }
}

// Groups numbered on from any first number, densely or with gaps, some
// groups never written: every machine reads what it was given last, a
// member with an answer of its own reads that and not its group's, and a
// machine of a group the map never saw reads 0.
TEST(MachineTaskMap, GroupsNumberedFromAnyFirstNumberAnswerTheirOwnMembers) {
    const struct {
        const char* what;
        int first;   // the lowest group number
        int gap;     // between two groups' numbers
        int groups;
    } cases[] = {
        {"from 1, dense", 1, 1, 12},
        {"from 0, dense", 0, 1, 12},
        {"from far on, dense", 5000, 1, 40},
        {"from far on, every other", 700, 2, 40},
        {"from 1, sparse", 1, 7, 20},
        {"one group, far on", 90, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Machine m is in no group when m % 11 == 0; the last group is never written.
        auto group = [&](int m) { return m % 11 == 0 ? 0 : c.first + (m % c.groups) * c.gap; };
        auto written = [&](int m) { return m % 11 == 0 || m % c.groups != c.groups - 1 || c.groups == 1; };
        MachineTaskMap map;
        Flat flat;
        for (int m = 0; m < 600; ++m) {
            if (!written(m)) continue;
            // Each group's members give it one answer, every 13th member one of its own.
            const int value = m % 13 == 0 ? -(m % 5) - 1 : 2 + m % c.groups;
            map.set(m, group(m), value);
            flat[m] = value;
        }
        for (int m = 0; m < 700; ++m) {
            const auto it = flat.find(m);
            EXPECT_EQ(map.get(m, group(m)), it == flat.end() ? 0 : it->second) << "machine " << m;
        }
        // A group number the map never saw, next to the ones it did.
        EXPECT_EQ(map.get(3, c.first + c.groups * c.gap + 1), 0);
        if (c.first > 0) {
            EXPECT_EQ(map.get(3, c.first - 1), 0);
        }
    }
}

// Machines from `from` toward `to` (not reached) in strides of `stride`,
// which may be negative.
std::vector<int> machines(int from, int to, int stride) {
    std::vector<int> out;
    for (int m = from; stride > 0 ? m < to : m > to; m += stride) out.push_back(m);
    return out;
}

std::vector<int> joined(std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A map over 400 machines with gaps (every fifth never written), machines
// in no group answering on their own, and every 13th member of a group an
// exception to its group's answer.
void writeMixed(MachineTaskMap& map, Flat& flat) {
    for (int m = 0; m < 400; ++m) {
        if (m % 5 == 4) continue;
        const int value = groupOf(m) == 0 ? m % 7 - 3 : (m % 13 == 0 ? -2 : 4);
        map.set(m, groupOf(m), value);
        flat[m] = value;
    }
}

// A cursor answers what get does for each machine it reads, whatever the
// order of the reads (rising, falling, in strides, scattered, the same
// machine again), and goes on answering so after the map is written, has
// another map copied into it, or is cleared between two reads.
TEST(MachineTaskMap, ACursorAnswersWhatGetDoesInAnyOrderAndAfterTheMapChanges) {
    enum class Between { Nothing, Written, CopiedInto, Cleared, CopiedFromThenWritten };
    const struct {
        const char* what;
        std::vector<int> reads;
        Between between;
        std::vector<int> reads_after;
    } cases[] = {
        {"rising", machines(-2, 420, 1), Between::Nothing, {}},
        {"falling", machines(420, -2, -1), Between::Nothing, {}},
        {"in strides", machines(0, 420, 7), Between::Nothing, machines(3, 420, 29)},
        {"scattered", {200, 3, 399, 0, 17, 16, 18, 250, 249, 401, -1, 9, 90, 45}, Between::Nothing, {}},
        {"the same machine again", {27, 27, 26, 27, 28, 28, 90, 90}, Between::Nothing, {}},
        {"members of groups only", machines(1, 400, 3), Between::Nothing, machines(2, 400, 3)},
        {"written between", machines(0, 200, 1), Between::Written, joined(machines(0, 420, 1), machines(150, 0, -4))},
        {"another map copied in between", machines(0, 400, 2), Between::CopiedInto, machines(0, 420, 1)},
        {"cleared between", machines(0, 300, 1), Between::Cleared, joined(machines(0, 400, 3), machines(100, 0, -1))},
        {"copied from, then written", machines(100, 300, 1), Between::CopiedFromThenWritten, machines(0, 420, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MachineTaskMap map;
        Flat flat;
        writeMixed(map, flat);
        MachineTaskMap::Cursor cursor(map);
        auto expectReads = [&](const std::vector<int>& reads) {
            for (int m : reads) {
                const auto it = flat.find(m);
                const int want = it == flat.end() ? 0 : it->second;
                EXPECT_EQ(map.get(m, groupOf(m)), want) << "machine " << m;
                EXPECT_EQ(cursor.get(m, groupOf(m)), want) << "machine " << m;
            }
        };
        expectReads(c.reads);

        MachineTaskMap kept;
        switch (c.between) {
            case Between::Nothing:
                break;
            case Between::Written:
                // New exceptions before and after where the cursor stands,
                // beyond the last one, and members written into the gaps
                // and past the last machine with their group's answer.
                apply({{5, -4}, {10, 9}, {14, 4}, {150, 3}, {199, 2}, {250, -1}, {404, 5}, {411, 4}}, map, flat);
                break;
            case Between::CopiedInto: {
                MachineTaskMap other;
                Flat other_flat;
                apply({{3, 6}, {40, 6}, {41, -5}, {207, 2}, {300, 1}}, other, other_flat);
                map = other;
                flat = other_flat;
                break;
            }
            case Between::Cleared:
                apply({kClear, {7, 3}, {250, 4}}, map, flat);
                break;
            case Between::CopiedFromThenWritten:
                kept = map;
                apply({{0, 1}, {120, -6}, {121, 4}, {299, 8}}, map, flat);
                break;
        }
        expectReads(c.reads_after);
    }
}

}  // namespace
