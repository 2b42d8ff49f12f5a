/*
 * Checks the wait between delivery attempts of outbound transactions from three sides: the delay
 * function alone, the transactions that follow it or keep the queue's delay, and a live queue. For
 * the last, a transaction that records its calls is queued for a target that cannot be reached.
 * Its completion event tells the test when the queue has given up, and only then are the
 * recordings read.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "RecordsFixture.h"
#include "outbound/RefetchJobsOutboundTx.h"
#include "outbound/RetryBackoff.h"
#include "outbound/StepOrders.h"
#include "config/MachineQueue.h"
#include "thread/Event.h"

namespace {

TEST(RetryBackoff, TheWaitDoublesWithEachFailureUpToEightTimesTheRetryDelay) {
    const struct {
        int base_ms;
        std::vector<int> delays;   // after failures 1, 2, ...
    } cases[] = {
        {10000, {10000, 20000, 40000, 80000, 80000, 80000, 80000}},
        {1, {1, 2, 4, 8, 8, 8}},
        {3, {3, 6, 12, 24, 24}},
        {0, {0, 0, 0}},
        {0x7fffffff, {0x7fffffff, 0x7fffffff}},
    };
    // Index n holds the wait after failure n + 1: with a base of 3 the waits run 3, 6, 12, 24 and
    // then stay at 24, eight times the base. The 0x7fffffff row requires the result to stay at the
    // largest int instead of overflowing when doubled.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base_ms);
        for (size_t n = 0; n < c.delays.size(); ++n)
            EXPECT_EQ(order_retry_delay(static_cast<int>(n) + 1, c.base_ms), c.delays[n]) << "attempt " << n + 1;
    }
    // A count of 0, before any failure, gets the same wait as the first failure.
    EXPECT_EQ(order_retry_delay(0, 10000), 10000);
}

// The step orders and the orders retried while their schedd is up wait the
// back-off; other transactions keep the queue's delay.
TEST(RetryBackoff, OrdersWaitTheBackOffAndOtherTransactionsTheQueuesDelay) {
    PreemptJobOutboundTransaction preempt;
    ResumeJobOutboundTransaction resume;
    JobBindOutboundTransaction bind;
    JobEligibleCommand eligible(nullptr);   // an order on behalf of a step
    auto* schedd = new cmMachine;
    schedd->get_ref(nullptr);
    {
        RefetchJobsOutboundTx refetch(schedd);
        for (int attempt = 1; attempt <= 6; ++attempt) {
            for (const OutboundTransAction* order :
                 std::vector<const OutboundTransAction*>{&preempt, &resume, &bind, &eligible})
                EXPECT_EQ(order->retryDelayAfter(attempt, 10000), order_retry_delay(attempt, 10000));
            EXPECT_EQ(static_cast<const OutboundTransAction&>(refetch).retryDelayAfter(attempt, 10000), 10000);
        }
    }
    schedd->rel_ref(nullptr);
}

// What the queue asks for the wait after each failed delivery.
class RecordingOrder : public OutboundTransAction {
public:
    RecordingOrder() : OutboundTransAction(JobPreemptCmd, CvStreamSocket) {}
    void do_command() override {}
    // Failures 1 to 3 are retried and the fourth takes the order off the queue, so a wait is asked
    // for three times only.
    int reInit(int attempts) override { return attempts < 4 ? RETRY : DEQUEUE; }
    int retryDelayAfter(int attempts, int queue_delay_ms) const override {
        std::lock_guard<std::mutex> hold(mtx);
        asked.push_back(attempts);
        base = queue_delay_ms;
        // A wait of 1 ms, not the queue's 7, keeps the test quick.
        return 1;
    }
    mutable std::mutex mtx;
    mutable std::vector<int> asked;
    mutable int base = -1;
};

class RetryBackoffQueueTest : public RecordsFixture {};

TEST_F(RetryBackoffQueueTest, TheQueueWaitsWhatTheTransactionAsksAfterEachRetriedFailure) {
    startWith("machine node1 {\n}\n");
    Machine* m = Machine::get_machine("node1");
    MachineQueue* q = machine_queue(m, MachineQueue::SCHEDD_QUEUE);
    q->setTarget({"127.0.0.1"}, 1, string((dir + "/nobody-listens").c_str()));
    q->setRetryDelay(7);
    q->setTimeout(500);
    auto* order = new RecordingOrder;
    // The test's own reference keeps the order alive for the checks made after the queue is done
    // with it.
    order->get_ref("test");
    Event done;
    order->setCompletionEvent(&done);
    ASSERT_EQ(q->enQueue(order), 1);
    EXPECT_EQ(done.wait(), 0);   // given up after the fourth failure
    {
        std::lock_guard<std::mutex> hold(order->mtx);
        EXPECT_EQ(order->asked, (std::vector<int>{1, 2, 3}));
        EXPECT_EQ(order->base, 7);
    }
    order->rel_ref("test");
    shutdown_machine_queues();
    m->rel_ref(nullptr);
}

}  // namespace
