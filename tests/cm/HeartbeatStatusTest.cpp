#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/MachineQueue.h"
#include "config/CvMachine.h"
#include "inbound/ForwardStartdInfo.h"
#include "ListeningDaemonFixture.h"
#include "support/Bounds.h"
#include "support/InstalledClock.h"

namespace {

// A region manager (a peer kit on this host) reports on node2 and others;
// the schedd of the steps (this host) listens for the machine-down reports.
class HeartbeatStatusTest : public ListeningDaemonFixture {
protected:
    // node2 is in region r1, whose region manager is this host.
    std::string node2Stanza() override { return " REGION = r1\n"; }
    std::string extraConfig() override { return "region r1 {\n REGION_MGR_LIST = " + official_hostname_text() + "\n}\n"; }
    static std::string official_hostname_text() { return official_hostname().data(); }
    void SetUp() override {
        ListeningDaemonFixture::SetUp();
        region = std::make_unique<PeerKit>(CV_XactStartd, kKitTimeoutMs);
        orders = std::make_unique<PeerKit>(CV_XactSchedd, kKitTimeoutMs);
        const std::string path = dir + "/schedd-orders";
        ASSERT_EQ(orders->listenUnix(path), 0);
        orders->onCode(MachFailureCmd, PeerReply::acknowledge(1));
        MachineQueue* q = machine_queue(here, MachineQueue::SCHEDD_QUEUE);
        q->setTarget({"127.0.0.1"}, 1, string(path.c_str()));
        q->setRetryDelay(1);
        q->setTimeout(2000);
        setAvailable(node2, true);
    }
    void TearDown() override {
        shutdown_machine_queues();
        orders.reset();
        region.reset();
        ListeningDaemonFixture::TearDown();
    }
    static void setAvailable(cmMachine* m, bool on) {
        m->machine_lock()->p();
        m->setFlag(cmMachine::STARTD_AVAILABLE, on);
        m->machine_lock()->v();
    }
    static bool available(cmMachine* m) {
        m->machine_lock()->pr();
        const bool on = m->flagIsSet(cmMachine::STARTD_AVAILABLE);
        m->machine_lock()->v();
        return on;
    }
    // A heartbeat buffer: the records of `machines` (name, status), each
    // a machine record with that name and heartbeat status.
    static std::vector<char> heartbeat(const std::vector<std::pair<std::string, HeartbeatStatus_t>>& machines) {
        return record_bytes([&](CvStream& out) {
            int n = static_cast<int>(machines.size());
            out.route(n);
            for (const auto& [name, status] : machines) {
                string text(name.c_str());
                out.route(text);
                CvMachine record;
                record.name = text;
                record.setMachineHeartbeatStatusValue(status);
                out.route(record);
            }
        });
    }
    int send(const std::vector<std::pair<std::string, HeartbeatStatus_t>>& machines) {
        sink.clear();
        const int ack = region->send(PeerAddress::unixSocket(socket_path), SendHeartbeatStatusCmd,
                                     {raw_buffer(heartbeat(machines))})
                            .ack();
        const std::string done = "Routed machine count(" + std::to_string(machines.size()) + ")";
        if (!loggedEventually(done.c_str())) return -2;
        return ack;
    }
    bool appliedTo(const char* name) {
        const std::string line = std::string("HeartbeatStatusLocalTransaction: Routed machine context for ") + name;
        return loggedEventually(line.c_str());
    }
    std::unique_ptr<PeerKit> region, orders;
};

TEST_F(HeartbeatStatusTest, AHeartbeatWithoutMachinesChangesNothing) {
    EXPECT_EQ(send({}), 1);
    EXPECT_TRUE(available(node2));
    EXPECT_EQ(orders->waitFor(MachFailureCmd, 300), nullptr);
}

// A machine that goes down is taken off service, and the schedd of a step
// running there hears it once, naming the machine.
TEST_F(HeartbeatStatusTest, AMachineThatGoesDownIsReportedToTheScheddOfEachStepOnIt) {
    cmStep* step = fileStep(1, Step::STATE_RUNNING);
    EXPECT_EQ(send({{"node2", HB_DOWN}}), 1);
    ASSERT_TRUE(appliedTo("node2"));
    EXPECT_FALSE(available(node2));
    EXPECT_TRUE(logged("Startd machine node2 is down now."));
    node2->machine_lock()->pr();
    EXPECT_STREQ(node2->get_startd_state().data(), "Down");
    EXPECT_TRUE(node2->flagIsSet(cmMachine::DOWN_NOTICE_SENT));
    node2->machine_lock()->v();
    auto report = orders->waitFor(MachFailureCmd, test_support::scaledMs(10000));
    ASSERT_NE(report, nullptr);
    const std::string payload(report->payload.bytes.begin(), report->payload.bytes.end());
    EXPECT_NE(payload.find(step->id().data()), std::string::npos) << payload;
    EXPECT_NE(payload.find("node2"), std::string::npos) << payload;
    EXPECT_EQ(step->running().machine_down.size(), 0);
    EXPECT_EQ(orders->waitFor(MachFailureCmd, 300), nullptr);
}

// A machine coming back is only marked available; a machine without steps
// going down reports nothing.
TEST_F(HeartbeatStatusTest, AMachineComingBackOrWithoutStepsReportsNothing) {
    setAvailable(node2, false);
    EXPECT_EQ(send({{"node2", HB_UP}}), 1);
    ASSERT_TRUE(appliedTo("node2"));
    EXPECT_TRUE(available(node2));
    EXPECT_EQ(send({{"node2", HB_DOWN}}), 1);
    ASSERT_TRUE(appliedTo("node2"));
    EXPECT_FALSE(available(node2));
    EXPECT_EQ(orders->waitFor(MachFailureCmd, 300), nullptr);
}

// A machine whose state a heartbeat changes is stamped on the daemon's
// clock, the one the machine monitor measures the stamp's age by.
TEST_F(HeartbeatStatusTest, AStateChangeStampsTheMachineOnTheDaemonsClock) {
    test_support::InstalledClock clock;
    for (HeartbeatStatus_t status : {HB_DOWN, HB_UP}) {
        SCOPED_TRACE(status == HB_DOWN ? "down" : "up");
        clock.advanceSeconds(60);
        EXPECT_EQ(send({{"node2", status}}), 1);
        ASSERT_TRUE(appliedTo("node2"));
        EXPECT_EQ(available(node2), status == HB_UP);
        node2->machine_lock()->pr();
        const int stamp = node2->time_stamp;
        node2->machine_lock()->v();
        EXPECT_EQ(stamp, clock.seconds());
    }
}

// A machine this daemon does not know costs only its own record: the
// machines after it are applied.
// A machine this daemon does not know, or one outside the sender's
// regions, costs only its own record: the machines after it are applied.
TEST_F(HeartbeatStatusTest, AnUnknownOrUnmanagedMachineSkipsOnlyItsOwnRecord) {
    here->machine_lock()->p();
    here->setFlag(cmMachine::STARTD_AVAILABLE, true);
    here->machine_lock()->v();
    EXPECT_EQ(send({{"stranger", HB_DOWN}, {here_name, HB_DOWN}, {"node2", HB_DOWN}}), 1);
    ASSERT_TRUE(appliedTo("node2"));
    EXPECT_TRUE(logged("machine stranger of the heartbeat from"));
    EXPECT_TRUE(logged("is not a region manager of machine " + here_name + "; its record is skipped."));
    EXPECT_FALSE(available(node2));
    EXPECT_TRUE(available(here));
}

// A buffer cut short stops at the failing record; the records before it
// stay applied. Forwarded startd records reach the worker's list.
TEST_F(HeartbeatStatusTest, ACutShortBufferKeepsTheRecordsBeforeIt) {
    std::vector<char> bytes = heartbeat({{"node2", HB_DOWN}, {"node2", HB_UP}});
    bytes.resize(bytes.size() - 8);
    sink.clear();
    EXPECT_EQ(region->send(PeerAddress::unixSocket(socket_path), SendHeartbeatStatusCmd, {raw_buffer(bytes)}).ack(),
              1);
    EXPECT_TRUE(loggedEventually("Failed to buffer machine context 1 from regional manager"));
    EXPECT_FALSE(available(node2));
}

TEST_F(HeartbeatStatusTest, AForwardedStartdRecordReachesTheWorker) {
    const std::vector<char> record = record_bytes([](CvStream& out) {
        int n = 0;
        out.route(n);
    });
    const PeerSendResult r = region->send(PeerAddress::unixSocket(socket_path), ForwardStartdInfoTransaction,
                                          {raw_buffer(record)}, false);
    EXPECT_TRUE(r.sent);
    EXPECT_TRUE(eventually([&] {
        daemon->forward_startd_info_work_item_lock.p();
        const bool queued = !daemon->forward_startd_info_work_item_list.empty();
        daemon->forward_startd_info_work_item_lock.v();
        return queued;
    }));
    daemon->forward_startd_info_work_item_lock.p();
    ForwardStartdInfoWorkItem* item = daemon->forward_startd_info_work_item_list.front();
    daemon->forward_startd_info_work_item_list.clear();
    daemon->forward_startd_info_work_item_lock.v();
    EXPECT_EQ(item->machine(), here);
    item->rel_ref(nullptr);
}

}  // namespace
