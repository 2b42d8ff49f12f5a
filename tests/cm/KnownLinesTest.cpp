#include <gtest/gtest.h>

#include <vector>

#include "scheduling/KnownLines.h"

namespace {

// Ids as a report's lines give them: distinct addresses of heap objects.
std::vector<SharedLines::LineId> ids(const std::vector<int>& objects) {
    std::vector<SharedLines::LineId> out;
    for (const int& o : objects) out.push_back(&o);
    return out;
}

// Each id is new once a round, through the growth of the table (the first
// table holds 64 slots, half of them filled at most), and a cleared round
// forgets every id, also those placed again by a growth.
TEST(KnownLinesTest, AnIdIsNewOnceARoundThroughGrowthAndClearing) {
    const std::vector<int> objects(1000);
    const std::vector<SharedLines::LineId> lines = ids(objects);
    KnownLines known;
    for (size_t count : {1u, 31u, 32u, 33u, 1000u, 40u}) {
        SCOPED_TRACE(count);
        for (size_t i = 0; i < count; ++i) EXPECT_TRUE(known.insert(lines[i])) << i;
        for (size_t i = 0; i < count; ++i) EXPECT_FALSE(known.insert(lines[i])) << i;
        // An id not given this round is still new.
        if (count < lines.size()) {
            EXPECT_TRUE(known.insert(lines[count]));
        }
        known.clear();
    }
}

}  // namespace
