#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "scheduling/VectorMapShares.h"

namespace {

using scheduling::SharedVectorMap;
using scheduling::VectorMapShares;
using scheduling::VectorMapStamp;

// The store only compares the machines it is told of: stand-ins that are
// never read do.
const cmMachine* machine(int i) { return reinterpret_cast<const cmMachine*>(static_cast<uintptr_t>(0x1000 + 16 * i)); }

const VectorMapStamp kStamp{1, 10, 32};

std::shared_ptr<SharedVectorMap> recordingOf(VectorMapShares& shares) {
    auto map = std::make_shared<SharedVectorMap>();
    map->shape = "shape";
    map->stamp = kStamp;
    shares.startRecording(*map);
    return map;
}

std::vector<const cmMachine*> unseen(VectorMapShares& shares, const SharedVectorMap& map) {
    std::vector<const cmMachine*> out;
    for (const auto& [m, index] : shares.changesBetween(map.changes_seen, shares.changesNoted())) out.push_back(m);
    return out;
}

// A map is told every change noted since it last saw them, however many
// came while it was being built, kept or refreshed, and none before.
TEST(VectorMapShares, AMapIsToldEveryChangeSinceItLastSawThemAndNoneBefore) {
    VectorMapShares shares;
    shares.noteChange(machine(0), 0);
    std::shared_ptr<SharedVectorMap> built = recordingOf(shares);
    // More notes than are kept past what nothing reads, while it is built.
    constexpr int kDuringBuild = 10000;
    for (int i = 1; i <= kDuringBuild; ++i) shares.noteChange(machine(i), i);
    shares.keep(built);
    shares.noteChange(machine(kDuringBuild + 1), kDuringBuild + 1);

    std::shared_ptr<SharedVectorMap> taken = shares.take("shape", kStamp);
    ASSERT_TRUE(taken);
    std::vector<const cmMachine*> told = unseen(shares, *taken);
    ASSERT_EQ(told.size(), static_cast<size_t>(kDuringBuild + 1));
    EXPECT_EQ(told.front(), machine(1));
    EXPECT_EQ(told.back(), machine(kDuringBuild + 1));

    taken->changes_seen = shares.changesNoted();
    for (int i = 0; i < kDuringBuild; ++i) shares.noteChange(machine(7), 7);  // while refreshed
    shares.keep(taken);
    shares.noteChange(machine(8), 8);
    std::shared_ptr<SharedVectorMap> again = shares.take("shape", kStamp);
    ASSERT_TRUE(again);
    told = unseen(shares, *again);
    ASSERT_EQ(told.size(), static_cast<size_t>(kDuringBuild + 1));
    EXPECT_EQ(told.back(), machine(8));
    shares.drop(again);
}

// A map kept with no step to take it does not keep every later change: past
// a bound the notes go, and the map with them.
TEST(VectorMapShares, AKeptMapPastTheBoundOfNotesIsDroppedAtTheNextTake) {
    VectorMapShares shares;
    shares.keep(recordingOf(shares));
    for (int i = 0; i < (1 << 20); ++i) shares.noteChange(machine(i % 64), i % 64);
    EXPECT_FALSE(shares.take("shape", kStamp));
    // A map built after is kept and told again.
    shares.keep(recordingOf(shares));
    shares.noteChange(machine(3), 3);
    std::shared_ptr<SharedVectorMap> taken = shares.take("shape", kStamp);
    ASSERT_TRUE(taken);
    EXPECT_EQ(unseen(shares, *taken), std::vector<const cmMachine*>{machine(3)});
}

// Builds of equal inputs are given one content, any other inputs a content
// never given before, also once the store let the inputs it knew go: two
// steps holding one content must hold the same map.
TEST(VectorMapShares, EqualInputsShareAContentAndNoContentIsGivenTwice) {
    VectorMapShares shares;
    const uint64_t first = shares.contentOf("inputs 0");
    EXPECT_EQ(shares.contentOf("inputs 0"), first);
    std::set<uint64_t> given{first};
    // Past the inputs the store keeps, the first is forgotten and asked again.
    for (int i = 1; i <= 5000; ++i) given.insert(shares.contentOf("inputs " + std::to_string(i)));
    given.insert(shares.newContent());
    given.insert(shares.contentOf("inputs 0"));
    EXPECT_EQ(given.size(), 5003u);
    EXPECT_EQ(given.count(0), 0u);
}

// An own map's walk is found only under the key and the stamp it was filed
// with, and by then for as long as the stamp holds.
TEST(VectorMapShares, AWalkIsFoundOnlyUnderItsKeyAndStamp) {
    VectorMapShares shares;
    auto walk = std::make_shared<SharedVectorMap>();
    walk->shape = "key";
    walk->stamp = kStamp;
    walk->content = shares.newContent();
    shares.fileRefreshed(walk);
    EXPECT_FALSE(shares.findRefreshed("other key", kStamp));
    EXPECT_EQ(shares.findRefreshed("key", kStamp), walk);
    EXPECT_EQ(shares.findRefreshed("key", kStamp), walk);
    const VectorMapStamp next_cycle{kStamp.cycle + 1, kStamp.machine_number, kStamp.bits};
    EXPECT_FALSE(shares.findRefreshed("key", next_cycle));
    EXPECT_FALSE(shares.findRefreshed("key", kStamp));
}

// Changes asked for from a point the store let go are not answered as if
// fewer had come: a walk filed at that point cannot be told what it missed.
TEST(VectorMapShares, ChangesLetGoAreAnsweredAsUnknownNotAsNone) {
    VectorMapShares shares;
    auto walk = std::make_shared<SharedVectorMap>();
    walk->shape = "key";
    walk->stamp = kStamp;
    walk->changes_seen = shares.changesNoted();
    shares.fileRefreshed(walk);
    shares.noteChange(machine(1), 1);
    const auto told = shares.keptChangesBetween(walk->changes_seen, shares.changesNoted());
    ASSERT_TRUE(told);
    EXPECT_EQ(told->size(), 1u);
    // Past the bound of notes kept with no map taken, the notes go.
    for (int i = 0; i < (1 << 19); ++i) shares.noteChange(machine(i % 64), i % 64);
    EXPECT_FALSE(shares.keptChangesBetween(walk->changes_seen, shares.changesNoted()));
}

}  // namespace
