#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "ConfigLockProbe.h"
#include "thread/LockTrace.h"
#include "thread/ResultItem.h"
#include "thread/ResultQueue.h"
#include "thread/ThreadPool.h"
#include "thread/WorkItem.h"
#include "util/Printer.h"
#include "util/UiList.h"

namespace {

std::atomic<int> g_work_alive{0};
std::atomic<int> g_results_alive{0};

class IndexResult : public ResultItem {
public:
    explicit IndexResult(int i) : index(i) { ++g_results_alive; }
    ~IndexResult() override { --g_results_alive; }
    int index;
};

// Reports its index, or nothing when `silent`.
class IndexWork : public WorkItem {
public:
    IndexWork(int i, bool silent) : index_(i), silent_(silent) { ++g_work_alive; }
    ~IndexWork() override { --g_work_alive; }
    ResultItem* do_work() override { return silent_ ? nullptr : new IndexResult(index_); }

private:
    int index_;
    bool silent_;
};

class ThreadPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        printer.setSink(&sink);
        old = Printer::setDefPrinter(&printer);
        baseline = Thread::runningThreads();
    }
    void TearDown() override {
        probe::waitForRunningThreads(baseline);
        Printer::setDefPrinter(old);
    }

    Printer printer;
    CaptureSink sink;
    Printer* old = nullptr;
    int baseline = 0;
};

struct BatchCase {
    int threads;
    int items;
    bool silent;   // items that answer no result
};

TEST_F(ThreadPoolTest, ABatchGetsOneResultPerItemAndEveryReferenceBack) {
    const char* label = "batch owner";
    const BatchCase cases[] = {{1, 1, false}, {3, 20, false}, {8, 5, false}, {2, 6, true}};
    for (const BatchCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.items << " items");
        printer.setFlags(D_REFCOUNT);
        sink.clear();
        {
            ThreadPool pool(c.threads);
            EXPECT_EQ(pool.getNumThreads(), c.threads);
            UiList<WorkItem> work;
            UiList<WorkItem>::cursor_t cur = nullptr;
            for (int i = 0; i < c.items; ++i) {
                auto* item = new IndexWork(i, c.silent);
                item->get_ref(label);
                work.insert_last(item, cur);
            }
            auto* results = new ResultQueue;
            results->get_ref(label);
            pool.processWork(work, results);
            results->waitForResults(c.items);
            ASSERT_EQ(results->count(), c.items);

            std::vector<int> seen(c.items, 0);
            for (int i = 0; i < c.items; ++i) {
                ResultItem* r = results->result(i);
                EXPECT_EQ(r->display_ref(), 1);   // the queue's
                if (auto* ir = dynamic_cast<IndexResult*>(r)) ++seen[ir->index];
            }
            if (!c.silent) {
                EXPECT_EQ(seen, std::vector<int>(c.items, 1));
            }

            // The pool has given its item references back: ours are the last.
            for (WorkItem* item : work) EXPECT_EQ(item->rel_ref(label), 0);
            work.destroy();
            EXPECT_EQ(g_work_alive.load(), 0);

            results->clear();
            EXPECT_EQ(results->count(), 0);
            EXPECT_EQ(g_results_alive.load(), 0);
            results->rel_ref(label);
        }
        EXPECT_EQ(sink.count("+REF(WorkItem)"), 2 * c.items);
        EXPECT_EQ(sink.count("-REF(WorkItem)"), 2 * c.items);
        EXPECT_EQ(sink.count("+REF(ResultItem)"), c.items);
        EXPECT_EQ(sink.count("count decremented to 0, label void ResultQueue::clear()."), c.items);
    }
}

TEST_F(ThreadPoolTest, ProcessWorkAndWaitReturnsWithEveryItemDoneAndDisposed) {
    ThreadPool pool(3);
    UiList<WorkItem> work;
    UiList<WorkItem>::cursor_t cur = nullptr;
    for (int i = 0; i < 7; ++i) work.insert_last(new IndexWork(i, false), cur);
    pool.processWorkAndWait(work);
    EXPECT_EQ(g_work_alive.load(), 0);
    EXPECT_EQ(g_results_alive.load(), 0);
}

TEST_F(ThreadPoolTest, ASizeBelowOneIsRefusedAndOneThreadServes) {
    for (int size : {0, -4}) {
        SCOPED_TRACE(size);
        sink.clear();
        ThreadPool pool(size);
        EXPECT_EQ(pool.getNumThreads(), 1);
        string expected;
        expected.sprintf("ThreadPool: a pool of %d threads cannot work; making 1 thread\n", size);
        EXPECT_EQ(sink.count(expected.data()), 1);
        UiList<WorkItem> one;
        UiList<WorkItem>::cursor_t cur = nullptr;
        one.insert_last(new IndexWork(0, false), cur);
        pool.processWorkAndWait(one);
        EXPECT_EQ(g_work_alive.load(), 0);
    }
}

// The idle-pool-thread row of the blocking-wait table: the pool's thread
// holds the configuration lock shared while it runs, but not while it waits
// for work.
class HoldsProbe : public WorkItem {
public:
    ResultItem* do_work() override {
        holds = probe::configLock().readHolds();
        return nullptr;
    }
    int holds = -1;
};

TEST_F(ThreadPoolTest, AnIdlePoolThreadDoesNotKeepAConfigurationWriterOut) {
    probe::ScopedConfigLock installed;
    auto pool = std::make_unique<ThreadPool>(1);
    auto* item = new HoldsProbe;
    item->get_ref("test");
    UiList<WorkItem> work;
    UiList<WorkItem>::cursor_t cur = nullptr;
    work.insert_last(item, cur);
    auto* results = new ResultQueue;   // the pool holds it too, until its last result is in
    results->get_ref("test");
    // A first round makes sure the thread runs (and so holds the lock)
    // before the writer comes.
    pool->processWork(work, results);
    results->waitForResults(1);
    ASSERT_EQ(item->holds, 1);
    results->clear();
    item->holds = -1;
    {
        probe::Writer writer(probe::configLock());
        if (!writer.waitUntilIn()) {
            ADD_FAILURE() << "a writer waits for an idle pool thread";
            pool.reset();   // its thread ends and lets the writer in
            item->rel_ref("test");
            results->rel_ref("test");
            return;
        }
        pool->processWork(work, results);
        // The woken thread takes its hold back before it works: not while
        // the writer is in.
        EXPECT_EQ(results->count(), 0);
    }
    results->waitForResults(1);
    EXPECT_EQ(item->holds, 1);
    item->rel_ref("test");
    results->clear();
    results->rel_ref("test");
}

// A thread that holds the configuration lock shared and another lock, and
// waits for its items (as the forwarded-startd batch does under the server
// path), keeps its hold; a writer that comes meanwhile must not keep the
// idle pool thread from producing the results it waits for.
TEST_F(ThreadPoolTest, ItemsHandedOverUnderAHoldRunWhileAWriterWaitsForTheHandingThread) {
    probe::ScopedConfigLock installed;
    auto pool = std::make_unique<ThreadPool>(1);
    auto* item = new HoldsProbe;
    item->get_ref("test");
    Semaphore inner(1, 0, Semaphore::SEM_DEFAULT);
    probe::Flag holding, go, done;
    ASSERT_GE(probe::startOnLibraryThread(
                  [&] {
                      LOCK_TRACE(lockNamedRead, &inner, "probe inner lock");
                      holding.set();
                      go.waitSet();
                      UiList<WorkItem> work;
                      UiList<WorkItem>::cursor_t cur = nullptr;
                      work.insert_last(item, cur);
                      auto* results = new ResultQueue;
                      results->get_ref("test");
                      pool->processWork(work, results);
                      results->waitForResults(1);
                      results->clear();
                      results->rel_ref("test");
                      LOCK_TRACE(unlockNamed, &inner, "probe inner lock");
                      done.set();
                  },
                  "handing thread"),
              0);
    ASSERT_TRUE(holding.waitSet());
    {
        probe::Writer writer(probe::configLock());
        ASSERT_TRUE(probe::awaitWriterAsked(probe::configLock(), writer));
        go.set();
        if (!done.waitSet()) {
            ADD_FAILURE() << "the pool thread waits behind the writer for its hold";
            std::fflush(stdout);
            std::abort();   // the three threads wait for one another: nothing would end
        }
        EXPECT_TRUE(writer.waitUntilIn());
    }
    EXPECT_EQ(item->holds, 1);   // the item ran on a configuration hold of its own
    item->rel_ref("test");
}

}  // namespace
