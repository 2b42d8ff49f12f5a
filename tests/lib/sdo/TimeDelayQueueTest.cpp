#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "lib/thread/ConfigLockProbe.h"
#include "lib/thread/TimerTestSupport.h"
#include "sdo/Context.h"
#include "sdo/TimeDelayQueue.h"
#include "thread/Semaphore.h"
#include "util/string.h"

namespace {

// A queued object: a name and the second it falls due.
class Item : public Context {
public:
    explicit Item(const char* n) : name(n) { get_ref("test"); }   // the test's own reference
    int refs() { return display_ref(); }

    string name;
    int stamp = 0;
};

int compareItems(void* a, void* b) {
    Item* x = static_cast<Item*>(a);
    Item* y = static_cast<Item*>(b);
    if (x->stamp != y->stamp) return x->stamp < y->stamp ? -1 : 1;
    return strcmpx(x->name.data(), y->name.data());
}

// Stamps with now plus the delay; process records the name and dequeues,
// after an optional hook.
class ItemQueue : public TimeDelayQueue {
public:
    ItemQueue() : TimeDelayQueue(compareItems) {}
    ~ItemQueue() override { stop(); }

    void set_timestamp(Context* c) override {
        static_cast<Item*>(c)->stamp = static_cast<int>(Clock::current()->now().tv_sec) + delay_time();
    }
    int get_timestamp(Context* c) override { return static_cast<Item*>(c)->stamp; }
    int process(Context* c) override {
        Item* item = static_cast<Item*>(c);
        if (before_process) before_process(item);
        bool removed = dequeue(item) != 0;
        {
            std::lock_guard<std::mutex> g(mtx);
            seen.push_back(std::string(removed ? "" : "-") + item->name.data());
        }
        processed.raise();
        return 0;
    }

    int enqueueIn(Item* item, int seconds) {
        update_delay_time(seconds);
        return enqueue(item);
    }
    std::vector<std::string> processedNames() {
        std::lock_guard<std::mutex> g(mtx);
        return seen;
    }
    bool empty() {
        lock_timer();
        bool none = first() == nullptr;
        unlock_timer();
        return none;
    }

    std::function<void(Item*)> before_process;
    Counter processed;

private:
    std::mutex mtx;
    std::vector<std::string> seen;
};

using Names = std::vector<std::string>;

class TimeDelayQueueTest : public ManualClockTest {};

TEST_F(TimeDelayQueueTest, DueObjectsAreProcessedInComparatorOrder) {
    Item a("a"), b("b"), c("c"), d("d");
    {
        ItemQueue q;
        q.enqueueIn(&c, 30);
        q.enqueueIn(&a, 10);
        q.enqueueIn(&d, 10);   // same second as a: the name decides
        q.enqueueIn(&b, 20);
        EXPECT_EQ(a.refs(), 2);   // the queue holds one
        clock.advance(30000);
        q.processed.awaitAtLeast(4);
        EXPECT_EQ(q.processedNames(), (Names{"a", "d", "b", "c"}));
        EXPECT_TRUE(q.empty());
    }
    // the action drops its processing reference after process returns: once
    // the queue has stopped, only the test's own reference is left
    for (Item* i : {&a, &b, &c, &d}) EXPECT_EQ(i->refs(), 1) << i->name.data();
}

TEST_F(TimeDelayQueueTest, EnqueueAndDequeueAnswerWhetherTheyActed) {
    Item a("a");
    ItemQueue q;
    EXPECT_EQ(q.dequeue(&a), 0);
    EXPECT_NE(q.enqueueIn(&a, 10), 0);
    const int stamp = a.stamp;
    EXPECT_EQ(q.enqueueIn(&a, 500), 0);   // already queued: the stamp stays
    EXPECT_EQ(a.stamp, stamp);
    EXPECT_EQ(a.refs(), 2);
    EXPECT_NE(q.dequeue(&a), 0);
    EXPECT_EQ(q.dequeue(&a), 0);
    EXPECT_EQ(a.refs(), 1);
    EXPECT_TRUE(q.empty());
}

// After each batch the timer is armed for the next due object, and an
// arrival that is due sooner than the armed time brings it forward.
TEST_F(TimeDelayQueueTest, TimerFollowsTheNextDueObject) {
    Item a("a"), b("b"), c("c");
    ItemQueue q;
    q.enqueueIn(&a, 10);
    q.enqueueIn(&b, 100);
    clock.advance(10000);
    q.processed.awaitAtLeast(1);
    clock.awaitArmed(1);   // re-armed for b
    q.enqueueIn(&c, 5);
    clock.advance(5000);
    q.processed.awaitAtLeast(2);
    clock.awaitArmed(1);
    clock.advance(85000);
    q.processed.awaitAtLeast(3);
    EXPECT_EQ(q.processedNames(), (Names{"a", "c", "b"}));
}

// Processing a dequeues b, which was collected in the same batch: b lives on
// through the batch's reference although its last other holder has gone, and
// its own turn finds it no longer queued.
TEST_F(TimeDelayQueueTest, ProcessMayDequeueFromTheSameQueue) {
    Item a("a");
    Item* b = new Item("b");
    {
        ItemQueue q;
        q.enqueueIn(&a, 10);
        q.enqueueIn(b, 10);
        b->rel_ref("test");   // the queue's reference is the only one left
        q.before_process = [&](Item* item) {
            if (item == &a) q.dequeue(b);
        };
        clock.advance(10000);
        q.processed.awaitAtLeast(2);
        EXPECT_EQ(q.processedNames(), (Names{"a", "-b"}));
    }
    EXPECT_EQ(a.refs(), 1);
}

// A caller holds its own lock A and dequeues while the timer thread's
// process waits for A: the queue's lock must not be held during process.
TEST_F(TimeDelayQueueTest, NoDeadlockWithALockTakenBeforeTheQueues) {
    Item x("x"), y("y");
    ItemQueue q;
    Semaphore lockA(1, 0);
    probe::Flag waitingForA;
    q.before_process = [&](Item*) {
        waitingForA.set();
        lockA.p();
        lockA.v();
    };
    q.enqueueIn(&x, 10);
    q.enqueueIn(&y, 1000);
    lockA.p();
    clock.advance(10000);
    ASSERT_TRUE(waitingForA.waitSet());
    EXPECT_NE(q.dequeue(&y), 0);
    lockA.v();
    q.processed.awaitAtLeast(1);
    EXPECT_EQ(q.processedNames(), (Names{"x"}));
    EXPECT_EQ(y.refs(), 1);
}

// Keys are 32-bit seconds read as unsigned: a key past 2038 orders after
// one before it and is not taken for a time long past.
TEST_F(TimeDelayQueueTest, KeysPast2038OrderAfterEarlierOnes) {
    const int past2038 = static_cast<int>(0x80000010u);
    EXPECT_GT(TimeDelayQueue::key_seconds(past2038), TimeDelayQueue::key_seconds(0x7ffffff0));
    EXPECT_EQ(TimeDelayQueue::milliseconds_until(past2038, int64_t{0x7ffffff0} * 1000), 32000);
    EXPECT_EQ(TimeDelayQueue::milliseconds_until(past2038, 0), 86400000);   // at most a day
    EXPECT_EQ(TimeDelayQueue::milliseconds_until(100, 100000 - 1500), 1500);
    EXPECT_EQ(TimeDelayQueue::milliseconds_until(100, 200000), 0);
}

void collect(Context* c, void* vector, void*) { static_cast<Names*>(vector)->push_back(static_cast<Item*>(c)->name.data()); }

TEST_F(TimeDelayQueueTest, ScanWalksInOrderAndDestructorGivesReferencesBack) {
    Item a("a"), b("b");
    Names walked;
    {
        ItemQueue q;
        q.enqueueIn(&b, 20);
        q.enqueueIn(&a, 10);
        q.scan(collect, &walked, nullptr);
    }
    EXPECT_EQ(walked, (Names{"a", "b"}));
    EXPECT_EQ(a.refs(), 1);
    EXPECT_EQ(b.refs(), 1);
}

}  // namespace
