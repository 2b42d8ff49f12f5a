#include "config/MachineQueue.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/HostsFile.h"
#include "thread/Clock.h"
#include "thread/Event.h"
#include "thread/Thread.h"
#include "config/DeliveryPool.h"
#include "config/OutboundTransAction.h"
#include "fwork/RouteWords.h"
#include "security/SecuritySettings.h"
#include "config/CvMCluster.h"
#include "config/CvMachine.h"
#include "OutboundTestSupport.h"
#include "support/Bounds.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"

namespace {

// What the probe orders of one test went through.
struct OrderLog {
    Outcomes outcomes;
    int ran = 0, reinits = 0, cancels = 0, destroyed = 0;
    bool ran_without_stream = false;
};

// Sends one int and reads the peer's acknowledgement; reInit answers
// `answer`, or the default when it is negative.
class ProbeOrder : public OutboundTransAction {
public:
    ProbeOrder(OrderLog& log, int answer = -1, int payload = 7)
        : OutboundTransAction(JobStartCmd, CvStreamSocket), log_(log), answer_(answer), payload_(payload) {}
    ~ProbeOrder() override {
        log_.outcomes.changed([this] { ++log_.destroyed; });
    }
    void do_command() override {
        log_.outcomes.changed([this] { ++log_.ran; });
        int v = payload_;
        if (!noteResult(stream->route(v))) return;
        int ack = -1;
        noteResult(cv_finish_order(*stream, ack));
    }
    int reInit(int attempts) override {
        log_.outcomes.changed([this] { ++log_.reinits; });
        return answer_ < 0 ? OutboundTransAction::reInit(attempts) : answer_;
    }
    void cancel() override {
        log_.outcomes.changed([this] { ++log_.cancels; });
    }

private:
    OrderLog& log_;
    int answer_;
    int payload_;
};

// Work for a local queue: it has no stream.
class LocalWork : public ProbeOrder {
public:
    using ProbeOrder::ProbeOrder;
    explicit LocalWork(OrderLog& log) : ProbeOrder(log), log_(log) {}
    void do_command() override {
        log_.outcomes.changed([this] {
            ++log_.ran;
            log_.ran_without_stream = getStream() == nullptr;
        });
    }

private:
    OrderLog& log_;
};

// Sends one int to another cluster's central manager.
class RemoteContactProbe : public RemoteOutboundTransaction {
public:
    RemoteContactProbe(OrderLog& log, CvMCluster* target)
        : RemoteOutboundTransaction(RemoteCMContactCmd, CvStreamSocket, target), log_(log) {}
    ~RemoteContactProbe() override {
        log_.outcomes.changed([this] { ++log_.destroyed; });
    }
    void do_command() override {
        int v = 1, ack = -1;
        if (noteResult(stream->route(v))) noteResult(cv_finish_order(*stream, ack));
    }

private:
    OrderLog& log_;
};

class MachineQueueTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        char tmpl[] = "/tmp/outbound-XXXXXX";
        dir = mkdtemp(tmpl);
        socket_path = dir + "/peer";
        queue = std::make_unique<MachineQueue>(MachineQueue::SCHEDD_QUEUE, nullptr, string("schedd on testhost"));
        queue->setRetryDelay(20);
        queue->setTimeout(2000);
    }
    void TearDown() override {
        queue.reset();
        unlink(socket_path.c_str());
        rmdir(dir.c_str());
        LogCaptureTest::TearDown();
    }
    void target_unix() { queue->setTarget({}, 0, string(socket_path.c_str())); }
    void target_tcp(int port) { queue->setTarget({string("127.0.0.1")}, port, string()); }
    bool wait(const std::function<bool()>& done) { return log.outcomes.wait_for(done); }

    std::string dir, socket_path;
    std::unique_ptr<MachineQueue> queue;
    OrderLog log;
};

// The TCP forms need the MUNGE service of the tests for the credential.
bool use_test_munge() {
    const char* path = getenv("CORV_MUNGE_SOCKET");
    if (!path || !*path) return false;
    security_settings().munge_socket = path;
    return true;
}

TEST(OutboundTransActionTest, DefaultsAndRouteWord) {
    OrderLog log;
    auto* t = new ProbeOrder(log);
    EXPECT_EQ(t->enableRoute(nullptr), 1);
    EXPECT_EQ(t->OutboundTransAction::reInit(0), OutboundTransAction::RETRY);
    EXPECT_EQ(t->OutboundTransAction::reInit(7), OutboundTransAction::RETRY);
    EXPECT_EQ(t->getStatus(), 1);
    EXPECT_EQ(t->routeFlag(), 3u);
    t->setDaemonKind(CV_XactCM);
    t->setProtocolVersion(3);
    EXPECT_EQ(t->routeFlag(), 0x33000003u);
    t->get_ref(nullptr);
    EXPECT_EQ(t->rel_ref(nullptr), 0);
    EXPECT_EQ(log.destroyed, 1);
}

// Nothing listens at first; the order is retried until a peer comes up.
TEST_F(MachineQueueTest, RetriedOrderIsDeliveredOnceThePeerComesUpOnTheUnixSocket) {
    target_unix();
    ASSERT_EQ(queue->enQueue(new ProbeOrder(log, -1, 41)), 1);
    ASSERT_TRUE(wait([&] { return log.reinits >= 2; }));
    EXPECT_EQ(log.destroyed, 0);
    EXPECT_EQ(queue->length(), 1);

    TestPeer peer(unix_listener(socket_path));
    ASSERT_TRUE(wait([&] { return log.destroyed == 1; }));
    EXPECT_EQ(peer.payloads(), std::vector<int>{41});
    EXPECT_EQ(queue->length(), 0);
    EXPECT_TRUE(sink.contains("cannot connect to schedd on testhost"));
}

TEST_F(MachineQueueTest, RetriedOrderIsDeliveredOnceThePeerComesUpOnTcp) {
    if (!use_test_munge()) GTEST_SKIP() << "no MUNGE service for the tests";
    int port = closed_tcp_port();
    target_tcp(port);
    ASSERT_EQ(queue->enQueue(new ProbeOrder(log)), 1);
    ASSERT_TRUE(wait([&] { return log.reinits >= 2; }));
    EXPECT_EQ(log.destroyed, 0);

    TestPeer peer(tcp_listener(port));
    ASSERT_TRUE(wait([&] { return log.destroyed == 1; }));
    EXPECT_EQ(peer.payloads().size(), 1u);
    EXPECT_FALSE(peer.headers()[0].credential.empty());
}

// DEQUEUE drops the order after its first failure; REMOVE also cancels it.
TEST_F(MachineQueueTest, OrderToAClosedPortIsGivenUpUnderDequeueAndRemove) {
    struct Case {
        int answer;
        int cancels;
        const char* logged;
    };
    for (const Case& c : {Case{OutboundTransAction::DEQUEUE, 0, "dropped after a failed delivery"},
                          Case{OutboundTransAction::REMOVE, 1, "removed after a failed delivery"}}) {
        SCOPED_TRACE(c.logged);
        OrderLog order_log;
        target_tcp(closed_tcp_port());
        Event done;
        auto* t = new ProbeOrder(order_log, c.answer);
        t->setCompletionEvent(&done);
        ASSERT_EQ(queue->enQueue(t), 1);
        ASSERT_TRUE(order_log.outcomes.wait_for([&] { return order_log.destroyed == 1; }));
        EXPECT_EQ(order_log.reinits, 1);
        EXPECT_EQ(order_log.cancels, c.cancels);
        EXPECT_EQ(order_log.ran, 0);
        EXPECT_EQ(done.wait(), 0);
        EXPECT_TRUE(sink.contains((std::string("transaction JobStartCmd (3) to schedd on testhost ") + c.logged).c_str()));
    }
}

// A negative acknowledgement fails the delivery too; the next one goes on a
// new connection and may succeed.
TEST_F(MachineQueueTest, RefusedOrderIsRetriedOnANewConnection) {
    TestPeer peer(unix_listener(socket_path));
    peer.ack = 0;
    target_unix();
    queue->enQueue(new ProbeOrder(log));
    ASSERT_TRUE(wait([&] { return log.reinits >= 1; }));
    peer.ack = 1;
    ASSERT_TRUE(wait([&] { return log.destroyed == 1; }));
    EXPECT_GE(peer.accepted(), 2);
}

TEST_F(MachineQueueTest, ConnectionIsReusedAndRenewedWhenThePeerClosedIt) {
    TestPeer peer(unix_listener(socket_path));
    target_unix();
    for (int i = 0; i < 3; ++i) queue->enQueue(new ProbeOrder(log, -1, i));
    ASSERT_TRUE(wait([&] { return log.destroyed == 3; }));
    EXPECT_EQ(peer.accepted(), 1);
    EXPECT_EQ(peer.payloads(), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(log.reinits, 0);
    // Only the first transaction of a connection proves who sends it.
    EXPECT_EQ(peer.headers()[0].host, official_hostname());

    ASSERT_TRUE(eventually([&] { return peer.answered == 3; }));   // and kept the connection
    peer.close_after_each = true;
    queue->enQueue(new ProbeOrder(log, -1, 3));
    ASSERT_TRUE(wait([&] { return log.destroyed == 4; }));
    // the peer closes after its answer: the next order finds the connection
    // closed and opens a new one instead of failing on it
    ASSERT_TRUE(eventually([&] { return peer.closed() == 1; }));
    queue->enQueue(new ProbeOrder(log, -1, 4));
    ASSERT_TRUE(wait([&] { return log.destroyed == 5; }));
    EXPECT_EQ(peer.accepted(), 2);
    EXPECT_EQ(log.reinits, 0);
}

TEST_F(MachineQueueTest, RouteWordReachesThePeer) {
    TestPeer peer(unix_listener(socket_path));
    target_unix();
    auto* t = new ProbeOrder(log);
    t->setDaemonKind(CV_XactCM);
    t->setProtocolVersion(3);
    queue->enQueue(t);
    ASSERT_TRUE(wait([&] { return log.destroyed == 1; }));
    EXPECT_EQ(peer.headers()[0].route, 0x33000003u);
}

// A peer that never answers costs the delivery thread one time-out.
TEST_F(MachineQueueTest, StalledPeerFailsTheDeliveryAfterTheTimeOut) {
    TestPeer peer(unix_listener(socket_path));
    peer.stall = true;
    target_unix();
    queue->setTimeout(100);
    queue->enQueue(new ProbeOrder(log, OutboundTransAction::DEQUEUE));
    ASSERT_TRUE(wait([&] { return log.destroyed == 1; }));
    EXPECT_EQ(log.reinits, 1);
    EXPECT_EQ(log.ran, 1);
}

// While a peer keeps the delivery waiting for its answer, the process-wide
// control is free: another thread takes it at once.
TEST_F(MachineQueueTest, ADeliveryGivesTheProcessControlUpWhileThePeerKeepsItWaiting) {
    TestPeer peer(unix_listener(socket_path));
    peer.stall = true;
    target_unix();
    queue->setTimeout(30000);
    queue->enQueue(new ProbeOrder(log, OutboundTransAction::DEQUEUE, 5));
    ASSERT_TRUE(eventually([&] { return !peer.payloads().empty(); }));   // sent; the answer never comes
    EXPECT_EQ(peer.payloads(), std::vector<int>{5});
    Thread::gainControl();
    EXPECT_EQ(log.reinits, 0) << "the control came free only when the delivery failed";
    EXPECT_EQ(log.destroyed, 0);
    Thread::loseControl();
}

// The retry delay is measured on the installed clock: an hour of a manual
// clock passes at once.
TEST_F(MachineQueueTest, TheRetryDelayIsMeasuredOnTheInstalledClock) {
    ManualClock clock;
    Clock::install(&clock);
    queue->setRetryDelay(3600 * 1000);
    target_unix();
    ASSERT_EQ(queue->enQueue(new ProbeOrder(log, -1, 43)), 1);
    ASSERT_TRUE(wait([&] { return log.reinits == 1; }));
    TestPeer peer(unix_listener(socket_path));
    clock.awaitArmed(1);   // the delivery thread waits out its delay
    EXPECT_EQ(log.destroyed, 0);
    clock.advance(3600 * 1000);
    ASSERT_TRUE(wait([&] { return log.destroyed == 1; }));
    EXPECT_EQ(peer.payloads(), std::vector<int>{43});
    Clock::install(nullptr);
}

// A new target ends the wait of a delivery that failed to the old one: the
// transaction goes to the new peer at once, not after the retry delay.
TEST_F(MachineQueueTest, ANewTargetEndsTheRetryDelayOfTheOldOne) {
    ManualClock clock;
    Clock::install(&clock);
    queue->setRetryDelay(3600 * 1000);
    target_unix();
    ASSERT_EQ(queue->enQueue(new ProbeOrder(log, -1, 44)), 1);
    ASSERT_TRUE(wait([&] { return log.reinits == 1; }));
    clock.awaitArmed(1);   // the delivery thread waits out its delay
    const std::string other = dir + "/other";
    TestPeer peer(unix_listener(other));
    queue->setTarget({}, 0, string(other.c_str()), string("schedd on otherhost"));
    ASSERT_TRUE(wait([&] { return log.destroyed == 1; }));
    EXPECT_EQ(peer.payloads(), std::vector<int>{44});
    // The log names the target the delivery went to, not the one the queue
    // was made for.
    EXPECT_TRUE(sink.contains("connected to schedd on otherhost again")) << sink.text();
    EXPECT_EQ(queue->target(), string("schedd on otherhost"));
    Clock::install(nullptr);
    unlink(other.c_str());
}

TEST_F(MachineQueueTest, LocalQueueRunsWithoutAPeer) {
    MachineQueue local(MachineQueue::LOCAL_QUEUE, nullptr, string("local work on testhost"));
    Event done;
    auto* t = new LocalWork(log);
    t->setCompletionEvent(&done);
    ASSERT_EQ(local.enQueue(t), 1);
    EXPECT_EQ(done.wait(), 1);
    ASSERT_TRUE(wait([&] { return log.destroyed == 1; }));
    EXPECT_TRUE(log.ran_without_stream);
}

TEST_F(MachineQueueTest, FullQueueDropsAndLogs) {
    target_unix();  // nobody listens: the first order stays queued
    queue->setRetryDelay(60 * 1000);
    queue->setCapacity(1);
    ASSERT_EQ(queue->enQueue(new ProbeOrder(log)), 1);
    Event refused;
    auto* t = new ProbeOrder(log);
    t->setCompletionEvent(&refused);
    EXPECT_EQ(queue->enQueue(t), 0);
    EXPECT_EQ(refused.wait(), 0);
    EXPECT_EQ(log.destroyed, 1);
    EXPECT_TRUE(sink.contains("transaction JobStartCmd (3) to schedd on testhost dropped: the queue is full"));

    // Shutting down gives up what is left, and logs it.
    queue->shutdown();
    EXPECT_EQ(log.destroyed, 2);
    EXPECT_EQ(log.cancels, 1);
    EXPECT_TRUE(sink.contains("transaction JobStartCmd (3) to schedd on testhost the queue was shut down"));
    EXPECT_EQ(queue->enQueue(new ProbeOrder(log)), 0);
    EXPECT_EQ(log.destroyed, 3);
}

// The caller's reference survives the delivery; the queue's goes with it.
TEST_F(MachineQueueTest, ReferencesBalance) {
    TestPeer peer(unix_listener(socket_path));
    target_unix();
    Event done;
    auto* t = new ProbeOrder(log);
    t->get_ref(nullptr);
    t->setCompletionEvent(&done);
    queue->enQueue(t);
    EXPECT_EQ(done.wait(), 1);
    queue->shutdown();  // the delivery thread has let go of everything
    EXPECT_EQ(t->display_ref(), 1);
    EXPECT_EQ(t->queue(), nullptr);
    EXPECT_EQ(log.destroyed, 0);
    t->rel_ref(nullptr);
    EXPECT_EQ(log.destroyed, 1);
}

TEST_F(MachineQueueTest, MachineEntryPointsUseTheMachinesQueues) {
    auto* m = new CvMachine;
    m->name = "outbound-test-host";
    m->get_ref(nullptr);
    MachineQueue* schedd = machine_queue(m, MachineQueue::SCHEDD_QUEUE);
    EXPECT_EQ(schedd, machine_queue(m, MachineQueue::SCHEDD_QUEUE));
    EXPECT_NE(schedd, machine_queue(m, MachineQueue::STARTD_QUEUE));
    EXPECT_EQ(schedd->target(), string("schedd on outbound-test-host"));

    Event done;
    auto* t = new LocalWork(log);
    t->setCompletionEvent(&done);
    EXPECT_EQ(m->queueLocal(t), 1);
    EXPECT_EQ(done.wait(), 1);
    ASSERT_TRUE(wait([&] { return log.destroyed == 1; }));
    EXPECT_EQ(m->transactionCounter().getData(TransActionCounter::TOTAL_OUT_TRANSACTIONS), 1);
    EXPECT_EQ(m->transactionCounter().getData(TransActionCounter::FAILED_OUT_TRANSACTIONS), 0);

    shutdown_machine_queues();
    EXPECT_EQ(m->rel_ref(nullptr), 0);
}

TEST_F(MachineQueueTest, ClusterQueueTakesTransactionsOnlyWhileTheClusterIsUpUnlessForced) {
    TestPeer peer(unix_listener(socket_path));
    auto* cluster = new CvMCluster(string("outbound-other"));
    cluster->get_ref(nullptr);
    cluster->setCentralManagers({string("cm1"), string("cm2")});
    EXPECT_EQ(cluster->centralManagers().size(), 2u);
    MachineQueue* q = cluster_cm_queue(cluster);
    EXPECT_EQ(q->target(), string("central manager of cluster outbound-other"));
    q->setTarget({}, 0, string(socket_path.c_str()));

    Event refused;
    auto* t = new RemoteContactProbe(log, cluster);
    t->setCompletionEvent(&refused);
    EXPECT_EQ(cluster->queueCM(t), 0);
    EXPECT_EQ(refused.wait(), 0);
    EXPECT_EQ(log.destroyed, 1);

    EXPECT_EQ(cluster->forceQueueCM(new RemoteContactProbe(log, cluster)), 1);
    ASSERT_TRUE(wait([&] { return log.destroyed == 2; }));
    cluster->setFlag(CvMCluster::CLUSTER_UP);
    EXPECT_EQ(cluster->queueCM(new RemoteContactProbe(log, cluster)), 1);
    ASSERT_TRUE(wait([&] { return log.destroyed == 3; }));
    EXPECT_EQ(peer.payloads().size(), 2u);

    shutdown_machine_queues();
    EXPECT_EQ(cluster->rel_ref(nullptr), 0);
}

}  // namespace

namespace {

// A transaction sent as a machine of the cluster's hosts file goes over
// TCP (never this host's Unix socket) with that machine's name in its
// header; the queue keeps one connection per origin in turn and opens a
// new one when the origin changes; a name the file does not list is not
// delivered at all.
TEST_F(MachineQueueTest, ATransactionSentAsAnEmulatedMachineSpeaksAsIt) {
    if (!use_test_munge()) GTEST_SKIP() << "no MUNGE service for the tests";
    const std::string hosts = dir + "/hosts";
    std::ofstream(hosts) << "127.77.0.1 emu0001\n127.77.0.2 emu0002\n127.0.0.1 peerhost\n";
    ASSERT_EQ(set_hosts_file(hosts), "");
    int port = 0;
    TestPeer peer(tcp_listener(port));
    TestPeer local(unix_listener(socket_path));
    queue->setTarget({string("peerhost")}, port, string(socket_path.c_str()));
    const char* origins[] = {"emu0001", "emu0001", "emu0002", "nowhere"};
    for (const char* origin : origins) {
        auto* t = new ProbeOrder(log, std::strcmp(origin, "nowhere") == 0 ? OutboundTransAction::DEQUEUE : -1);
        t->setOrigin(string(origin));
        queue->enQueue(t);
    }
    ASSERT_TRUE(wait([&] { return log.destroyed == 4; }));
    EXPECT_EQ(peer.payloads().size(), 3u);
    EXPECT_EQ(peer.accepted(), 2);
    ASSERT_EQ(peer.headers().size(), 3u);
    EXPECT_EQ(peer.headers()[0].host, string("emu0001"));
    EXPECT_FALSE(peer.headers()[0].credential.empty());
    EXPECT_EQ(peer.headers()[2].host, string("emu0002"));
    EXPECT_EQ(local.accepted(), 0);
    EXPECT_TRUE(sink.contains("nowhere is not in the cluster's hosts file; nothing can be sent as it"));
    set_hosts_file("");
}

}  // namespace

namespace {

// What the deliveries of queues sharing a pool went through: which
// transaction of which queue ran, how many ran at once, in all and per
// queue. Each delivery waits at the gate until the test opens it.
struct PoolRecord {
    explicit PoolRecord(int queues) : order(queues), running_per_queue(queues) {}

    std::mutex m;
    std::condition_variable changed;
    bool open = false;
    int running = 0, most_running = 0, most_on_one_queue = 0, delivered = 0;
    std::vector<std::vector<int>> order;   // per queue, the sequence numbers as they ran
    std::vector<int> running_per_queue;

    template <typename Done>
    bool wait(Done done) {
        std::unique_lock<std::mutex> g(m);
        return changed.wait_for(g, test_support::scaledBound(std::chrono::seconds(30)), done);
    }
    void openGate() {
        std::lock_guard<std::mutex> g(m);
        open = true;
        changed.notify_all();
    }
};

// Local work that stays in its delivery until the gate opens. It takes no
// process-wide control, so that the deliveries of several workers overlap.
class GatedWork : public OutboundTransAction {
public:
    GatedWork(PoolRecord& record, int queue, int seq)
        : OutboundTransAction(JobStartCmd, CvStreamSocket), record_(record), queue_(queue), seq_(seq) {}
    void set_thread_control() override {}
    void do_command() override {
        std::unique_lock<std::mutex> g(record_.m);
        record_.most_running = std::max(record_.most_running, ++record_.running);
        record_.most_on_one_queue = std::max(record_.most_on_one_queue, ++record_.running_per_queue[queue_]);
        record_.order[queue_].push_back(seq_);
        record_.changed.notify_all();
        record_.changed.wait_for(g, test_support::scaledBound(std::chrono::seconds(30)), [&] { return record_.open; });
        --record_.running;
        --record_.running_per_queue[queue_];
        ++record_.delivered;
        record_.changed.notify_all();
    }

private:
    PoolRecord& record_;
    int queue_, seq_;
};

int task_count() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

std::unique_ptr<MachineQueue> local_queue(DeliveryPool& pool, int i) {
    const std::string name = "local work on host" + std::to_string(i);
    return std::make_unique<MachineQueue>(MachineQueue::LOCAL_QUEUE, nullptr, string(name.c_str()), &pool);
}

// Many queues with work share a pool smaller than their number: the process
// gains the pool's threads, never one per queue; every transaction is
// delivered, each queue's in its order, and no queue runs on two workers.
TEST(DeliveryPoolTest, ManyQueuesShareTheWorkersOfAPoolSmallerThanTheirNumber) {
    constexpr int kQueues = 200, kPerQueue = 3, kWorkers = 4;
    // A runtime that starts a helper with the process's first thread (a
    // sanitizer's) has done so before the count is taken.
    std::thread([] {}).join();
    const int threads_before = task_count();
    PoolRecord record(kQueues);
    DeliveryPool pool(kWorkers);
    std::vector<std::unique_ptr<MachineQueue>> queues;
    for (int i = 0; i < kQueues; ++i) queues.push_back(local_queue(pool, i));
    for (int seq = 0; seq < kPerQueue; ++seq)
        for (int i = 0; i < kQueues; ++i) ASSERT_EQ(queues[i]->enQueue(new GatedWork(record, i, seq)), 1);

    ASSERT_TRUE(record.wait([&] { return record.running >= kWorkers; }));
    EXPECT_LE(task_count(), threads_before + kWorkers);
    EXPECT_EQ(pool.workers(), kWorkers);
    record.openGate();
    ASSERT_TRUE(record.wait([&] { return record.delivered == kQueues * kPerQueue; }));

    EXPECT_LE(task_count(), threads_before + kWorkers);
    std::lock_guard<std::mutex> g(record.m);
    EXPECT_EQ(record.most_running, kWorkers);
    EXPECT_EQ(record.most_on_one_queue, 1);
    for (int i = 0; i < kQueues; ++i) EXPECT_EQ(record.order[i], (std::vector<int>{0, 1, 2})) << "queue " << i;
}

// Bursts of queues given work at once while every worker waits: each burst
// has as many deliveries under way together as it has queues, up to the
// pool's size, though its callers wake one worker and the woken workers wake
// the rest. The bursts follow one another on the same pool, so a count of
// wakes left wrong by one burst leaves the next one's work waiting.
TEST(DeliveryPoolTest, EveryWaitingWorkerTakesPartInABurstOfQueuesGivenWorkAtOnce) {
    constexpr int kWorkers = 16;
    DeliveryPool pool(kWorkers);
    for (const int burst : {kWorkers, 1, 2, 5, kWorkers, 3, kWorkers}) {
        SCOPED_TRACE("a burst of " + std::to_string(burst) + " queues");
        PoolRecord record(burst);
        std::vector<std::unique_ptr<MachineQueue>> queues;
        for (int i = 0; i < burst; ++i) queues.push_back(local_queue(pool, i));
        for (int i = 0; i < burst; ++i) ASSERT_EQ(queues[i]->enQueue(new GatedWork(record, i, 0)), 1);
        const bool together = record.wait([&] { return record.running == burst; });
        record.openGate();
        EXPECT_TRUE(together) << "the burst's deliveries were not all under way at once";
        ASSERT_TRUE(record.wait([&] { return record.delivered == burst; }));
        EXPECT_EQ(pool.workers(), kWorkers);
    }
}

// A pool that keeps one worker and may run more: a delivery stalled on its
// peer holds its own worker, and another queue's work gets a second one at
// once; once the stall is over the extra worker ends after its idle spell.
class GrowingPoolTest : public MachineQueueTest {
protected:
    DeliveryPool pool{8, 1};
};

TEST_F(GrowingPoolTest, AStalledDeliveryDoesNotKeepAnotherQueueWaitingAndItsExtraWorkerEnds) {
    PoolRecord record(1);
    std::unique_ptr<MachineQueue> stalled = local_queue(pool, 0);
    ASSERT_EQ(stalled->enQueue(new GatedWork(record, 0, 0)), 1);
    ASSERT_TRUE(record.wait([&] { return record.running == 1; }));

    OrderLog healthy_log;
    std::unique_ptr<MachineQueue> healthy = local_queue(pool, 1);
    ASSERT_EQ(healthy->enQueue(new LocalWork(healthy_log)), 1);
    EXPECT_TRUE(healthy_log.outcomes.wait_for([&] { return healthy_log.destroyed == 1; }))
        << "the healthy queue waited for the stalled delivery's worker";
    EXPECT_EQ(pool.workers(), 2);

    record.openGate();
    ASSERT_TRUE(record.wait([&] { return record.delivered == 1; }));
    EXPECT_TRUE(eventually([&] { return pool.workers() == 1; },
                           std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::milliseconds(DeliveryPool::IDLE_END_MS) +
                               test_support::scaledBound(std::chrono::seconds(30)))))
        << "the worker beyond the kept one outlived its idle spell";
}

class OneWorkerPoolTest : public MachineQueueTest {
protected:
    void TearDown() override {
        Clock::install(nullptr);
        MachineQueueTest::TearDown();
    }
    // A schedd queue whose peer is down: every delivery fails at once.
    std::unique_ptr<MachineQueue> failing_queue(int retry_delay_ms) {
        auto q = std::make_unique<MachineQueue>(MachineQueue::SCHEDD_QUEUE, nullptr, string("schedd on downhost"),
                                                &pool);
        q->setTarget({}, 0, string((dir + "/nobody").c_str()));
        q->setRetryDelay(retry_delay_ms);
        return q;
    }

    DeliveryPool pool{1};
    ManualClock clock;
};

// A queue whose peer is down retries, waiting out its delay on the timers
// or, without one, behind the other queues; either way the only worker
// stays free for a healthy queue.
TEST_F(OneWorkerPoolTest, AFailingQueueDoesNotKeepAHealthyQueueWaiting) {
    struct Case {
        const char* name;
        int retry_delay_ms;
    };
    for (const Case& c : {Case{"an hour's delay", 3600 * 1000}, Case{"no delay", 0}}) {
        SCOPED_TRACE(c.name);
        Clock::install(&clock);
        OrderLog failing_log, healthy_log;
        std::unique_ptr<MachineQueue> failing = failing_queue(c.retry_delay_ms);
        ASSERT_EQ(failing->enQueue(new ProbeOrder(failing_log)), 1);
        ASSERT_TRUE(failing_log.outcomes.wait_for([&] { return failing_log.reinits >= 1; }));
        if (c.retry_delay_ms > 0) clock.awaitArmed(1);

        std::unique_ptr<MachineQueue> healthy = local_queue(pool, 0);
        ASSERT_EQ(healthy->enQueue(new LocalWork(healthy_log)), 1);
        ASSERT_TRUE(healthy_log.outcomes.wait_for([&] { return healthy_log.destroyed == 1; }));
        EXPECT_EQ(failing->length(), 1);
        failing.reset();
        EXPECT_EQ(failing_log.destroyed, 1);
        Clock::install(nullptr);
    }
}

// The queue goes while a worker delivers its first transaction: the
// destructor waits for that delivery, which ends as delivered. The second
// is delivered too if its turn came before the shut-down, or else given up;
// either way each leaves the queue once.
TEST_F(OneWorkerPoolTest, AQueueDestroyedMidDeliveryWaitsForTheWorker) {
    PoolRecord record(1);
    std::unique_ptr<MachineQueue> q = local_queue(pool, 0);
    Event first_done, second_done;
    auto* first = new GatedWork(record, 0, 0);
    first->setCompletionEvent(&first_done);
    ASSERT_EQ(q->enQueue(first), 1);
    auto* second = new GatedWork(record, 0, 1);
    second->setCompletionEvent(&second_done);
    ASSERT_EQ(q->enQueue(second), 1);
    ASSERT_TRUE(record.wait([&] { return record.running == 1; }));

    std::thread destroyer([&] {
        record.openGate();
        q.reset();
    });
    destroyer.join();
    EXPECT_EQ(first_done.wait(), 1);
    const int second_delivered = second_done.wait();
    EXPECT_EQ(record.delivered, 1 + second_delivered);
    EXPECT_EQ(sink.contains("transaction JobStartCmd (3) to local work on host0 the queue was shut down"),
              second_delivered == 0);
}

// The queue goes while it waits on the ready list behind a busy worker: it
// is taken off the list, and the worker, once free, serves the next queue.
TEST_F(OneWorkerPoolTest, AQueueDestroyedOnTheReadyListIsNeverServed) {
    PoolRecord record(1);
    std::unique_ptr<MachineQueue> busy = local_queue(pool, 0);
    ASSERT_EQ(busy->enQueue(new GatedWork(record, 0, 0)), 1);
    ASSERT_TRUE(record.wait([&] { return record.running == 1; }));

    std::unique_ptr<MachineQueue> waiting = local_queue(pool, 1);
    Event given_up;
    auto* t = new LocalWork(log);
    t->setCompletionEvent(&given_up);
    ASSERT_EQ(waiting->enQueue(t), 1);
    waiting.reset();
    EXPECT_EQ(given_up.wait(), 0);
    EXPECT_EQ(log.ran, 0);

    record.openGate();
    OrderLog next_log;
    ASSERT_EQ(busy->enQueue(new LocalWork(next_log)), 1);
    ASSERT_TRUE(next_log.outcomes.wait_for([&] { return next_log.destroyed == 1; }));
}

// The queue goes while it waits out a retry delay: its timer is cancelled,
// so the clock passing the delay afterwards reaches nothing, and the
// transaction is given up with the queue.
TEST_F(OneWorkerPoolTest, AQueueDestroyedDuringItsRetryDelayLeavesNoTimerBehind) {
    Clock::install(&clock);
    std::unique_ptr<MachineQueue> q = failing_queue(3600 * 1000);
    ASSERT_EQ(q->enQueue(new ProbeOrder(log)), 1);
    ASSERT_TRUE(wait([&] { return log.reinits == 1; }));
    clock.awaitArmed(1);
    q.reset();
    EXPECT_EQ(log.destroyed, 1);
    EXPECT_EQ(log.cancels, 1);
    clock.advance(2 * 3600 * 1000);
    EXPECT_EQ(log.reinits, 1);
}

}  // namespace
