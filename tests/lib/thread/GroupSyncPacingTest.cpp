// How a group-sync writer gathers a batch after the batches before it: how
// many queued synced writes it waits for, and whether it waits at all,
// given what the earlier batches held and what queued while they committed.
#include "thread/GroupSyncPacing.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

namespace {

constexpr size_t kMaxBatch = 16;

// One batch the writer took and answered.
struct Batch {
    size_t synced;        // its writes that wanted a sync
    size_t still_queued;  // the synced writes waiting when it was answered
};

struct Case {
    const char* what;
    std::vector<Batch> batches;
    size_t queued;     // synced writes queued when the next batch is taken
    bool waits;
    size_t expected;   // the queued synced writes that end the wait early
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class GroupSyncPacingTest : public ::testing::TestWithParam<Case> {};

TEST_P(GroupSyncPacingTest, TheNextBatchWaitsForTheCompanyOfTheLast) {
    const Case& c = GetParam();
    GroupSyncPacing pacing(kMaxBatch, std::chrono::milliseconds(2));
    for (const Batch& b : c.batches) {
        pacing.taken(b.synced);
        pacing.answered(b.synced, b.still_queued);
    }
    EXPECT_EQ(pacing.worthWaiting(c.queued), c.waits);
    EXPECT_EQ(pacing.expected(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Histories, GroupSyncPacingTest,
    ::testing::Values(
        Case{"a lone writer is synced at once", {{1, 0}}, 1, false, 1},
        Case{"the callers of a crowded batch are waited for", {{8, 0}}, 1, true, 8},
        Case{"they are all back", {{8, 0}}, 8, false, 8},
        // Two halves: one commits while the other queues. Both are the
        // company of the next batch, or the halves alternate for ever.
        Case{"the half that queued meanwhile waits for the half answered", {{4, 4}}, 4, true, 8},
        Case{"writes that queued meanwhile count beside a lone one", {{1, 3}}, 3, true, 4},
        Case{"never more than the batch bound", {{12, 9}}, 15, true, kMaxBatch},
        // A batch of writes without a sync says nothing about the synced
        // callers: those queued meanwhile are among the last synced batch's.
        Case{"a batch without synced writes keeps the company", {{8, 0}, {0, 3}}, 3, true, 8},
        Case{"the company is the last synced batch's, not a sum of all", {{4, 4}, {8, 0}}, 4, true, 8},
        Case{"nothing queued: nothing to wait with", {{8, 0}}, 0, false, 8}),
    [](const ::testing::TestParamInfo<Case>& info) {
        std::string name;
        for (const char* p = info.param.what; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

}  // namespace
