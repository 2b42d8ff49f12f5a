#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "JobsToHandOver.h"

namespace {

// What the list does at each step of a case.
struct Op {
    enum Kind { ADD, TAKE, PUT_BACK_LAST, SENT } kind;
    long number = 0;                // ADD: the job's number
    size_t bytes = 1;               // ADD: its command file's size
    std::vector<long> expected{};   // TAKE: the numbers taken
};

Op add(long number, size_t bytes = 1) { return {Op::ADD, number, bytes}; }
Op take(std::vector<long> expected) { return {Op::TAKE, 0, 0, std::move(expected)}; }
Op putBackLast() { return {Op::PUT_BACK_LAST}; }
Op sent() { return {Op::SENT}; }

std::vector<long> numbers(long from, long to) {
    std::vector<long> out;
    for (long n = from; n <= to; ++n) out.push_back(n);
    return out;
}

// The lists the jobs go in: every job taken once in its order, at most the
// count and the bytes a list holds (a bigger job alone), the jobs of a
// failed list each alone and first, a job failed alone behind the others;
// and the transaction queued once per stretch of waiting jobs.
TEST(JobsToHandOverTest, JobsAreTakenInBoundedListsAndAFailedListGoesJobByJob) {
    constexpr size_t kMax = JobsToHandOver::kMaxJobsPerList;
    constexpr size_t kBytes = JobsToHandOver::kMaxListBytes;
    struct Case {
        const char* name;
        std::vector<Op> ops;
        int arms;  // transactions queued
    };
    std::vector<Op> full;
    for (long n = 1; n <= static_cast<long>(kMax) + 1; ++n) full.push_back(add(n));
    full.push_back(take(numbers(1, kMax)));
    full.push_back(take({static_cast<long>(kMax) + 1}));
    full.push_back(take({}));
    const std::vector<Case> cases = {
        {"a lone job", {add(1), take({1}), sent(), take({})}, 1},
        {"jobs waiting go together", {add(1), add(2), add(3), take({1, 2, 3}), sent()}, 1},
        {"one more than a list holds", full, 1},
        {"the bytes a list holds, not one more",
         {add(1, kBytes / 2), add(2, kBytes / 2), add(3, 1), take({1, 2}), take({3})},
         1},
        {"a job bigger than a list goes alone",
         {add(1, 10), add(2, kBytes + 1), add(3, 10), take({1}), take({2}), take({3})},
         1},
        {"a failed list: each of its jobs alone, first",
         {add(1), add(2), add(3), take({1, 2, 3}), add(4), putBackLast(), take({1}), take({2}), take({3}),
          take({4})},
         1},
        {"a job failed alone waits behind the others, and goes alone",
         {add(1), add(2), take({1, 2}), putBackLast(), take({1}), add(3), putBackLast(), take({2}), take({3}),
          take({1}), take({})},
         1},
        {"a job added after the last was sent queues a transaction again",
         {add(1), take({1}), sent(), add(2), add(3), take({2, 3}), sent()},
         2},
        {"jobs added while a list is out are sent next",
         {add(1), take({1}), add(2), sent(), take({2}), sent()},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int arms = 0;
        JobsToHandOver list([&arms] { ++arms; });
        std::vector<QueuedJob> last;
        std::map<long, size_t> bytes;  // each job's command file size
        for (size_t i = 0; i < c.ops.size(); ++i) {
            const Op& op = c.ops[i];
            SCOPED_TRACE("step " + std::to_string(i));
            switch (op.kind) {
                case Op::ADD: {
                    QueuedJob job;
                    job.number = op.number;
                    job.command_file.assign(op.bytes, '#');
                    bytes[op.number] = op.bytes;
                    list.add(job);
                    break;
                }
                case Op::TAKE: {
                    last = list.take();
                    std::vector<long> taken;
                    for (const QueuedJob& job : last) {
                        taken.push_back(job.number);
                        EXPECT_EQ(job.command_file.size(), bytes[job.number]) << "job " << job.number;
                    }
                    EXPECT_EQ(taken, op.expected);
                    break;
                }
                case Op::PUT_BACK_LAST: list.putBack(last); break;
                case Op::SENT: list.sent(); break;
            }
        }
        EXPECT_EQ(arms, c.arms);
    }
}

}  // namespace
