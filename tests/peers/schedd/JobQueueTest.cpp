#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "JobQueue.h"

namespace {

class JobQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/jobqueueXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }
    std::string path() const { return dir + "/q.db"; }
    std::string dir;
};

// Ended jobs move to the history; their numbers are not given again, even
// when the last job ended and the queue was reopened. Texts with quotes and
// NUL-free binary-looking values go in as bound values.
TEST_F(JobQueueTest, EndedJobsGoToHistoryAndNumbersAreNeverReused) {
    std::string error;
    {
        JobQueue q;
        ASSERT_TRUE(q.open(path(), error)) << error;
        QueuedJob a;
        a.owner = "o'brien\"; DROP TABLE jobs; --";
        a.command_file = "#@ queue\n";
        a.environment = {"A=1", "B=two words", "C="};
        EXPECT_EQ(q.add(a, error), 1);
        QueuedJob b = a;
        EXPECT_EQ(q.add(b, error), 2);
        EXPECT_TRUE(q.end(2, 0, "completed", error)) << error;
        EXPECT_FALSE(q.end(2, 0, "completed", error));   // not queued any more
        EXPECT_EQ(q.historyCount(2), 1);
        auto pending = q.pending();
        ASSERT_EQ(pending.size(), 1u);
        EXPECT_EQ(pending[0].owner, a.owner);
        EXPECT_EQ(pending[0].environment, a.environment);
        EXPECT_FALSE(pending[0].handed_over);
        EXPECT_TRUE(q.markHandedOver(1, error));
        EXPECT_FALSE(q.markHandedOver(7, error));
    }
    JobQueue q;
    ASSERT_TRUE(q.open(path(), error)) << error;
    EXPECT_TRUE(q.pending()[0].handed_over);
    QueuedJob c;
    c.owner = "x";
    EXPECT_EQ(q.add(c, error), 3);
}

}  // namespace
