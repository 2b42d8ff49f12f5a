/*
 * Tests how a startd's report, queued with the daemon, is applied to its machine by a thread pool,
 * and how a refetch request is sent to a schedd and retried. The fixture builds four machines with
 * their startds down, and queueReport encodes a real report and queues it in a RecordingItem. A
 * test either runs one batch itself or lets a worker thread run the passes, while the items note
 * in the shared Recorder what they saw. The Recorder's gate can hold an item in mid-run, so that
 * more reports arrive during a batch. Reference counts taken at set-up are compared at the end of
 * tests to show that items and requests gave back what they held.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "inbound/ForwardStartdInfo.h"
#include "outbound/RefetchJobsOutboundTx.h"
#include "daemon/cm.h"
#include "config/CvMCluster.h"
#include "config/StartdReport.h"
#include "sdo/CvStream.h"
#include "config/MachineQueue.h"
#include "support/LogCapture.h"
#include "thread/Clock.h"
#include "thread/LockTrace.h"
#include "thread/ResultItem.h"
#include "thread/ThreadPool.h"
#include "util/FileDesc.h"

namespace {

// What the recording items saw, shared with the test thread.
struct Recorder {
    // Guards the plain fields below against the pool threads. Tests touch those fields without it
    // only where no item is running.
    std::mutex mtx;
    std::condition_variable changed;
    std::vector<std::string> applied;      // machine names, in the order run
    std::vector<int> left_queued;          // reports still queued when each ran
    // Starts true and is only ever and-ed, so a single item that ran without a reader on
    // serverpath leaves it false for the rest of the test.
    bool serverpath_held_by_all = true;
    bool gate_open = true;
    // Counts entries into do_work and is never lowered, so a wait for it also succeeds when the
    // item has already moved on.
    int in_work = 0;
    // Atomic because the destructors raise these two counts without taking mtx.
    std::atomic<int> items_destroyed{0};
    std::atomic<int> results_destroyed{0};

    // Waits on the running total since applied was last cleared, not on n further items: after
    // four reports, the next one is awaited with 5.
    void awaitApplied(size_t n) {
        std::unique_lock<std::mutex> hold(mtx);
        changed.wait(hold, [&] { return applied.size() >= n; });
    }
    void awaitInWork(int n) {
        std::unique_lock<std::mutex> hold(mtx);
        changed.wait(hold, [&] { return in_work >= n; });
    }
    void setGate(bool open) {
        std::lock_guard<std::mutex> hold(mtx);
        gate_open = open;
        // Items at the gate and the test's own waits share this one condition variable, so all
        // waiters are woken and each checks its own condition again.
        changed.notify_all();
    }
};

// The result handed back by each recorded item. Its destructor is what counts, since it shows that
// whoever received the result also released it.
class CountedResult : public ResultItem {
public:
    explicit CountedResult(Recorder& r) : rec(r) {}
    ~CountedResult() override { ++rec.results_destroyed; }

private:
    Recorder& rec;
};

// The real item, noting what it found when it ran; it waits for the
// recorder's gate before it applies its report.
class RecordingItem : public ForwardStartdInfoWorkItem {
public:
    RecordingItem(cmMachine* m, datum* report, Recorder& r, cm& d) : ForwardStartdInfoWorkItem(m, report), rec(r), daemon(d) {}
    ~RecordingItem() override { ++rec.items_destroyed; }

    ResultItem* do_work() override {
        // Sampled on the pool thread: it shows that some reader holds serverpath while the item
        // runs, not which thread that is.
        const bool held = daemon.serverpath.lock.readerCount() > 0;
        // Read before the gate, so the number describes the moment the item began. Reports queued
        // while it is held at the gate do not show in it.
        const int queued = queuedNow();
        {
            // This inner scope gives mtx back before the report is applied, so other items can
            // work at the same time.
            std::unique_lock<std::mutex> hold(rec.mtx);
            ++rec.in_work;
            rec.changed.notify_all();
            rec.changed.wait(hold, [&] { return rec.gate_open; });
        }
        ForwardStartdInfoWorkItem::do_work();
        // The entry is made after the base class has applied the report, so a test woken by
        // awaitApplied can already look at the machine's new state.
        std::lock_guard<std::mutex> hold(rec.mtx);
        rec.serverpath_held_by_all = rec.serverpath_held_by_all && held;
        rec.applied.push_back(machine()->name.data());
        rec.left_queued.push_back(queued);
        rec.changed.notify_all();
        return new CountedResult(rec);
    }

private:
    int queuedNow() {
        // The list is shared with producers and with the batch that empties it, so even reading
        // its size needs the lock. The caller does not hold the recorder's mutex here.
        LOCK_TRACE(lockNamedWrite, &daemon.forward_startd_info_work_item_lock, "forward_startd_info_work_item_list");
        const int n = static_cast<int>(daemon.forward_startd_info_work_item_list.size());
        LOCK_TRACE(unlockNamed, &daemon.forward_startd_info_work_item_lock, "forward_startd_info_work_item_list");
        return n;
    }

    Recorder& rec;
    cm& daemon;
};

// Machines node1..node4 of a configuration, their startds down, on a manual
// clock. Their schedd queues refuse everything, so that a queued order shows
// as a refusal line naming its command code.
class ForwardStartdInfoTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        Clock::install(&clock);
        CvConfig::clear_configuration();
        daemon = new cm;
        ConfigErrors errors;
        ASSERT_EQ(CvConfig::read_config_text(
                      "machine node1 {\n}\nmachine node2 {\n}\nmachine node3 {\n}\nmachine node4 {\n}\n", "test",
                      errors),
                  1);
        for (const char* name : {"node1", "node2", "node3", "node4"}) {
            auto* m = dynamic_cast<cmMachine*>(Machine::get_machine(name));
            ASSERT_NE(m, nullptr);   // the look-up's reference is the test's
            // Any value but 0 would do: an applied report sets the count to 0, and that change is
            // what the tests look for.
            m->down_count = 3;
            machine_queue(m, MachineQueue::SCHEDD_QUEUE)->shutdown();
            machines.push_back(m);
            // Taken last, so that the references of the configuration and of the look-up above are
            // part of the baseline.
            baseline_refs.push_back(refs(m));
        }
    }
    void TearDown() override {
        // The worker uses the daemon, so it is joined before anything is deleted. The pool goes
        // next, while the daemon that points to it still exists; daemon is null here when a test
        // has already deleted it.
        if (runner.joinable()) stopWorker();
        if (daemon) delete daemon->cm_thread_pool;
        shutdown_machine_queues();
        delete daemon;
        for (cmMachine* m : machines) m->rel_ref("test");
        CvConfig::clear_configuration();
        Machine::clear_machine_table();
        Clock::install(nullptr);
        LogCaptureTest::TearDown();
    }

    // get_ref returns the count with the probe's own reference included, hence the subtraction: a
    // machine with 2 references gives 3 here and 2 is returned.
    static int refs(cmMachine* m) {
        const int n = m->get_ref("probe");
        m->rel_ref("probe");
        return n - 1;
    }
    // The machine's own startd report, as the collector forwards it.
    void queueReport(cmMachine* m) {
        m->set_startd_state("Idle");
        CvStream out(XDR_ENCODE);
        ASSERT_TRUE(startd_report::encodeGroup(out, string("grp"), {m}));
        ASSERT_TRUE(startd_report::encodeEnd(out));
        ASSERT_TRUE(out.endofrecord(1));
        datum report = out.take_bytes();
        daemon->queue_forward_startd_info(new RecordingItem(m, &report, rec, *daemon));
    }
    void expectReferencesBalanced() {
        for (size_t i = 0; i < machines.size(); ++i)
            EXPECT_EQ(refs(machines[i]), baseline_refs[i]) << machines[i]->name.data();
    }

    // The worker thread's passes on a thread of the test, until stopWorker.
    void startWorker() {
        // The flag is looked at only between passes, so a pass that is waiting for work has to be
        // woken before the thread can end.
        runner = std::thread([this] {
            while (!stop) daemon->forward_startd_info_pass();
        });
    }
    void stopWorker() {
        // Set before the post. The other way round, the worker could use up the wake-up, still
        // find stop false and wait again, and the join would never return.
        stop = true;
        daemon->forward_startd_info_event.post(0);
        runner.join();
    }

    ManualClock clock;
    cm* daemon = nullptr;
    std::vector<cmMachine*> machines;
    std::vector<int> baseline_refs;
    // Items hold a reference to this, so it has to outlive the daemon and its queue; TearDown
    // deletes both while the fixture's members still exist.
    Recorder rec;
    std::thread runner;
    std::atomic<bool> stop{false};
};

TEST_F(ForwardStartdInfoTest, EachReportOfABatchIsAppliedToItsMachineOnThePoolWithOneResultEach) {
    daemon->cm_thread_pool = new ThreadPool(3);
    // One batch smaller and one larger than the pool of three threads.
    for (int n : {1, 4}) {
        SCOPED_TRACE(n);
        rec.applied.clear();
        rec.items_destroyed = rec.results_destroyed = 0;
        for (cmMachine* m : machines) {
            // Undoes what the round before did to the machines, so that the second round cannot
            // pass on the results of the first.
            m->setFlag(cmMachine::STARTD_AVAILABLE, false);
            m->down_count = 3;
            m->time_stamp = 0;
        }
        for (int i = 0; i < n; ++i) queueReport(machines[i]);

        // The call returns only when the whole batch has run and been released, which is why the
        // counts below are read without waiting.
        EXPECT_EQ(daemon->apply_forward_startd_info_batch(), n);
        EXPECT_EQ(static_cast<int>(rec.applied.size()), n);
        EXPECT_EQ(rec.results_destroyed, n);
        EXPECT_EQ(rec.items_destroyed, n);
        EXPECT_TRUE(rec.serverpath_held_by_all);
        for (int i = 0; i < static_cast<int>(machines.size()); ++i) {
            cmMachine* m = machines[i];
            // Only the first n machines had a report. With n = 1, node1 is available with a down
            // count of 0, while node2 to node4 keep 3 and a time stamp of 0.
            EXPECT_EQ(m->flagIsSet(cmMachine::STARTD_AVAILABLE), i < n) << m->name.data();
            EXPECT_EQ(m->down_count, i < n ? 0 : 3) << m->name.data();
            EXPECT_EQ(m->time_stamp, i < n ? static_cast<int>(clock.now().tv_sec) : 0) << m->name.data();
        }
        EXPECT_TRUE(daemon->forward_startd_info_work_item_list.empty());
        EXPECT_EQ(daemon->serverpath.lock.readerCount(), 0);
        expectReferencesBalanced();
    }
    EXPECT_EQ(daemon->apply_forward_startd_info_batch(), 0);   // nothing queued
}

TEST_F(ForwardStartdInfoTest, AnItemWithoutAMachineOrAReportIsRefusedAndDoesNothing) {
    datum report{static_cast<char*>(std::malloc(8)), 8};
    auto* no_machine = new ForwardStartdInfoWorkItem(nullptr, &report);
    auto* no_report = new ForwardStartdInfoWorkItem(machines[0], nullptr);
    EXPECT_TRUE(sink.contains("ForwardStartdInfoWorkItem received a NULL cmMachine pointer."));
    EXPECT_TRUE(sink.contains("ForwardStartdInfoWorkItem received a NULL datum pointer."));
    EXPECT_EQ(report.dptr, nullptr);   // the item owns the bytes now
    daemon->cm_thread_pool = new ThreadPool(1);
    daemon->queue_forward_startd_info(no_machine);
    daemon->queue_forward_startd_info(no_report);
    // Items refused at construction still pass through the queue and count as part of the batch.
    EXPECT_EQ(daemon->apply_forward_startd_info_batch(), 2);
    EXPECT_FALSE(machines[0]->flagIsSet(cmMachine::STARTD_AVAILABLE));
    expectReferencesBalanced();
}

TEST_F(ForwardStartdInfoTest, ReportsNoBatchTookAreReleasedWithTheDaemon) {
    queueReport(machines[0]);
    queueReport(machines[1]);
    // Shows that a queued item does hold a reference, without which the balance at the end would
    // prove nothing.
    EXPECT_GT(refs(machines[0]), baseline_refs[0]);
    delete daemon;
    // Keeps TearDown from deleting the daemon a second time.
    daemon = nullptr;
    EXPECT_EQ(rec.items_destroyed, 2);
    expectReferencesBalanced();
}

// One pool thread runs the items in the order of their batch.
TEST_F(ForwardStartdInfoTest, TheWorkerTakesReportsQueuedDuringABatchAsTheNextBatchInArrivalOrder) {
    daemon->cm_thread_pool = new ThreadPool(1);
    // Closed before the first report is queued, so that its item cannot finish before the other
    // three have arrived.
    rec.setGate(false);
    queueReport(machines[0]);
    startWorker();
    // Once the item is running, its batch has been taken from the list, so the reports queued next
    // can only belong to a later batch.
    rec.awaitInWork(1);
    // Producers do not wait for the batch that runs.
    for (int i : {1, 2, 3}) queueReport(machines[i]);
    rec.setGate(true);
    rec.awaitApplied(4);
    // The queue lengths compared next tell one batch from three: had the worker taken the reports
    // singly, node2 would have seen 2 still queued and node3 would have seen 1.
    EXPECT_EQ(rec.applied, (std::vector<std::string>{"node1", "node2", "node3", "node4"}));
    // The second batch took all three at once.
    EXPECT_EQ(rec.left_queued, (std::vector<int>{0, 0, 0, 0}));

    // A post with nothing queued finds nothing; the worker waits again and
    // still takes the next report.
    daemon->forward_startd_info_event.post(0);
    machines[0]->down_count = 3;
    lockMachineWrite(machines[0]->machine_lock(), "node1", __PRETTY_FUNCTION__, __LINE__);
    machines[0]->setFlag(cmMachine::STARTD_AVAILABLE, false);   // back after being down
    unlockMachine(machines[0]->machine_lock(), "node1", __PRETTY_FUNCTION__, __LINE__);
    queueReport(machines[0]);
    rec.awaitApplied(5);
    EXPECT_EQ(machines[0]->down_count, 0);
    // An item records its report before it and its result are destroyed, so the counts below are
    // final only after the worker has been joined.
    stopWorker();
    EXPECT_EQ(rec.items_destroyed, 5);
    EXPECT_EQ(rec.results_destroyed, 5);
    expectReferencesBalanced();
}

TEST_F(ForwardStartdInfoTest, ARefetchRequestGoesOnlyToAScheddInContact) {
    CvMCluster cluster("east");
    struct Case {
        bool schedd_reset;
        int queued;
    };
    for (const Case& c : {Case{true, 1}, Case{false, 0}}) {
        SCOPED_TRACE(c.schedd_reset);
        sink.clear();
        cmMachine* m = machines[0];
        // Both run under the machine's write lock, as the daemon's callers hold it.
        lockMachineWrite(m->machine_lock(), "node1", "test", __LINE__);
        if (c.schedd_reset) m->schedd_reset(0);
        else m->schedd_down();
        unlockMachine(m->machine_lock(), "node1", "test", __LINE__);
        // The return value is 1 whether or not a request was queued, so the refusal line from the
        // closed queue is what tells the two cases apart.
        EXPECT_EQ(cm::sendRefetchTx(m, &cluster), 1);
        EXPECT_EQ(sink.count("RefetchJobsTx (116) to schedd on node1 dropped"), c.queued);
    }
}

// The request: a flag that says whether names follow, the names when they
// do, then the schedd's acknowledgement, read to finish the exchange
// whatever its value; without one the delivery failed.
TEST_F(ForwardStartdInfoTest, TheRefetchRequestCarriesAFlagAndTheClusterNamesAndReadsTheAnswer) {
    const struct {
        const char* name;
        std::vector<const char*> clusters;
        int ack;   // -1: the schedd closes without answering
        int delivered;
    } cases[] = {
        {"two names", {"east", "west"}, 1, 1},
        {"no names", {}, 1, 1},
        {"answer 0 is not tested", {"east"}, 0, 1},
        {"no answer", {"east"}, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        FileDesc out_fd(fds[0]), in_fd(fds[1]);
        CvStream out(&out_fd, XDR_ENCODE), in(&in_fd, XDR_DECODE);
        // The answer waits in the socket before the request is sent.
        if (c.ack >= 0) {
            int ack = c.ack;
            // The peer's stream is turned round to write the answer into the same socket, then
            // back again to read the request.
            in.encode();
            ASSERT_TRUE(in.route(ack));
            ASSERT_TRUE(in.endofrecord(TRUE));
            in.decode();
        } else {
            // Closes only the direction towards the requester: its read of the answer meets the
            // end of the stream, while the request can still be received and checked here.
            ASSERT_EQ(shutdown(fds[1], SHUT_WR), 0);
        }

        auto* request = new RefetchJobsOutboundTx(machines[0]);
        // The test's own reference keeps the request alive across executeCommand until it is given
        // back below.
        request->get_ref("test");
        for (const char* name : c.clusters) request->cluster_list.insert(string(name));
        EXPECT_EQ(request->executeCommand(&out) != 0, c.delivered != 0);
        request->rel_ref("test");

        int flag = -1;
        // Checked in the unanswered case too: the request has gone out in full before the missing
        // answer makes the delivery fail.
        ASSERT_TRUE(in.route(flag));
        EXPECT_EQ(flag, c.clusters.empty() ? 0 : 1);
        if (!c.clusters.empty()) {
            Vector<string> names;
            ASSERT_TRUE(names.route(in));
            ASSERT_EQ(names.size(), static_cast<int>(c.clusters.size()));
            for (int i = 0; i < names.size(); ++i) EXPECT_STREQ(names[i].data(), c.clusters[i]);
        }
    }
    expectReferencesBalanced();
}

// A failed request is retried while its schedd is up and dropped once it
// is down.
TEST_F(ForwardStartdInfoTest, AFailedRefetchRequestIsRetriedOnlyWhileItsScheddIsUp) {
    cmMachine* m = machines[0];
    auto* request = new RefetchJobsOutboundTx(m);
    request->get_ref("test");
    // As the daemon does, under the machine's lock.
    auto under_machine_lock = [this, m](const std::function<void()>& change) {
        // The queues' lock is taken before the machine's, and the two are released in the reverse
        // order.
        daemon->lockQueues("test");
        lockMachineWrite(m->machine_lock(), "node1", "test", __LINE__);
        change();
        unlockMachine(m->machine_lock(), "node1", "test", __LINE__);
        daemon->unlockQueues("test");
    };
    under_machine_lock([m] { m->schedd_reset(0); });
    EXPECT_EQ(request->reInit(1), OutboundTransAction::RETRY);
    EXPECT_EQ(sink.count("Failed to send tranaaction to schedd on node1."), 1);
    EXPECT_EQ(sink.count("Schedd on node1 is down. transaction will not be retried."), 0);
    under_machine_lock([m] { m->schedd_down(); });
    EXPECT_EQ(request->reInit(2), OutboundTransAction::DEQUEUE);
    // The log is not cleared between the two calls, so this 1 together with the 0 above places the
    // line in the second call.
    EXPECT_EQ(sink.count("Schedd on node1 is down. transaction will not be retried."), 1);
    request->rel_ref("test");
    expectReferencesBalanced();
}

}  // namespace
