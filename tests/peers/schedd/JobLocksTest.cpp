#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "JobLocks.h"
#include "support/Bounds.h"
#include "support/Eventually.h"

namespace {

// A job's lock keeps out the changes of that job only: a change of another
// job goes on while it is held (one lock over every job would keep their
// writes from sharing a commit), one of the same job goes on once it is let
// go. No lock stays in the table once nobody holds or waits for it: a
// table that kept them would grow with every job the schedd ever changed.
TEST(JobLocksTest, AJobsLockKeepsOutOnlyThatJobsChanges) {
    const struct {
        long held;
        long contender;
        bool goes_on_while_held;
    } cases[] = {
        {1, 2, true},
        {2, 1, true},
        {1, 1, false},
        {0, 0, false},   // the job of a step id the schedd cannot read
    };
    const auto bound = std::chrono::duration_cast<std::chrono::seconds>(
        test_support::scaledBound(std::chrono::seconds(20)));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.held) + " held, " + std::to_string(c.contender) + " asked for");
        JobLocks locks;
        std::atomic<bool> taken{false};
        std::thread contender;
        {
            JobLocks::Hold hold(locks, c.held);
            contender = std::thread([&] {
                JobLocks::Hold other(locks, c.contender);
                taken = true;
            });
            if (c.goes_on_while_held) {
                EXPECT_TRUE(eventually([&] { return taken.load(); }, bound));
            } else {
                EXPECT_FALSE(taken.load());
            }
        }
        EXPECT_TRUE(eventually([&] { return taken.load(); }, bound));
        contender.join();
        EXPECT_EQ(locks.size(), 0u);
    }
}

}  // namespace
