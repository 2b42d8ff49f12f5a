// The job queue summary through the daemon's own listener: steps of
// several users, classes and groups in every kind of state, asked for as
// the whole queue and grouped, as cvq -S asks.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "job/CvQueryJobQueueSummary.h"
#include "job/JobSummary.h"
#include "ListeningDaemonFixture.h"

namespace {

// name, running, pending, waiting, held, preempted
using Record = std::tuple<std::string, int, int, int, int, int>;

// Files steps straight into the daemon's global step path and asks through the client's own query
// object, so request, listener, counting and decoding are all exercised together.
class QueryJobQueueSummaryTest : public ListeningDaemonFixture {
protected:
    // The steps leave the path before the base fixture is torn down, so the path does not keep
    // entries for them. Each is removed under the key it was filed with, its id.
    void TearDown() override {
        for (cmStep* step : in_path) {
            string key = step->id();
            daemon->global_steppath.dequeue(&key);
        }
        ListeningDaemonFixture::TearDown();
    }
    // A one-step job in the step path only: the summary reads nothing else.
    void put(int number, const char* owner, const char* cls, const char* group, Step::state_code state,
             unsigned int flags = 0) {
        cmJob* job = newJob(number, 1);
        job->credential().uname(owner);
        cmStep* step = stepOf(job, 0);
        step->stepVars().jobClass = cls;
        step->stepVars().group = group;
        step->state(state);
        if (flags) step->setFlag(flags);
        string key = step->id();
        daemon->global_steppath.enqueue(step, &key);
        in_path.push_back(step);
    }
    // Collects the records in the order they arrive, since the tests compare order as well as
    // figures. The reported count is compared only when error is 0; after an error no record may
    // have come.
    std::vector<Record> ask(int flags, int* error) {
        CvQueryJobQueueSummary query;
        query.parms().setFlag(flags);
        int count = 0;
        std::vector<Record> records;
        for (JobSummary* r = query.getObjs(CV_CM, "", &count, error); r; r = query.nextObj())
            records.emplace_back(r->name.data(), r->running, r->pending, r->waiting, r->held, r->preempted);
        EXPECT_EQ(static_cast<int>(records.size()), *error == 0 ? count : 0);
        return records;
    }
    std::vector<cmStep*> in_path;
};

// Nine steps go in and seven are counted, because the completed step 5 and the removed step 6
// belong to no figure. Held takes three: step 2 by its user hold, deferred step 3 and step 4,
// which is not queued. Step 7, idle without a hold, is the one waiting.
TEST_F(QueryJobQueueSummaryTest, StepsAreCountedByStateIntoTheirRecords) {
    // In step-id order: zed's steps come first although "amy" sorts before.
    put(1, "zed", "long", "g2", Step::STATE_RUNNING);
    put(2, "amy", "short", "g1", Step::STATE_IDLE, Step::FLAG_USER_HOLD);
    put(3, "zed", "short", "g1", Step::STATE_DEFERRED);
    put(4, "amy", "long", "g2", Step::STATE_NOTQUEUED);
    put(5, "zed", "long", "g1", Step::STATE_COMPLETED);
    put(6, "amy", "long", "g1", Step::STATE_REMOVED);
    put(7, "cat", "short", "g3", Step::STATE_IDLE);
    put(8, "zed", "long", "g3", Step::STATE_PENDING);
    put(9, "cat", "long", "g2", Step::STATE_PREEMPTED);
    // QUERY_ALL wins over the grouping flags, and user wins over class. Groups appear as their
    // first step is met: step 1 brings g2, step 2 brings g1 and step 7 brings g3.
    const struct {
        const char* what;
        int flags;
        std::vector<Record> records;
        int error;
    } cases[] = {
        {"the whole queue", QUERY_ALL, {{"", 1, 1, 1, 3, 1}}, 0},
        {"all with other flags: one record", QUERY_ALL | QUERY_USER | QUERY_CLASS, {{"", 1, 1, 1, 3, 1}}, 0},
        {"by user, in first-met order",
         QUERY_USER,
         {{"zed", 1, 1, 0, 1, 0}, {"amy", 0, 0, 0, 2, 0}, {"cat", 0, 0, 1, 0, 1}},
         0},
        {"user with class: by user",
         QUERY_USER | QUERY_CLASS,
         {{"zed", 1, 1, 0, 1, 0}, {"amy", 0, 0, 0, 2, 0}, {"cat", 0, 0, 1, 0, 1}},
         0},
        {"by class", QUERY_CLASS, {{"long", 1, 1, 0, 1, 1}, {"short", 0, 0, 1, 2, 0}}, 0},
        {"by group", QUERY_GROUP, {{"g2", 1, 0, 0, 1, 1}, {"g1", 0, 0, 0, 2, 0}, {"g3", 0, 1, 1, 0, 0}}, 0},
        {"no grouping flag: the ending integer alone", QUERY_HOST, {}, QUERY_NO_OBJECTS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts nonzero, so a 0 afterwards must have been written by the query.
        int error = 1;
        EXPECT_EQ(ask(c.flags, &error), c.records);
        EXPECT_EQ(error, c.error);
    }
}

// The whole-queue record exists even when there is nothing to count, whereas a grouped record is
// made only when a step is met. Grouping an empty queue therefore gives no record and
// QUERY_NO_OBJECTS.
TEST_F(QueryJobQueueSummaryTest, AnEmptyQueueGivesOneEmptyRecord) {
    int error = 1;
    EXPECT_EQ(ask(QUERY_ALL, &error), (std::vector<Record>{{"", 0, 0, 0, 0, 0}}));
    EXPECT_EQ(ask(QUERY_USER, &error), std::vector<Record>{});
    EXPECT_EQ(error, QUERY_NO_OBJECTS);
}

}  // namespace
