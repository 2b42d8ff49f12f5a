#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdo/ArrayElement.h"
#include "config/MachineQueue.h"
#include "config/RunPolicy.h"
#include "ListeningDaemonFixture.h"
#include "inbound/MachineRequests.h"
#include "support/Bounds.h"
#include "support/InstalledClock.h"

namespace {

// The requests come from this host's startd (a peer kit running as the
// system's user, so a daemon of the cluster); they act on this host, whose
// startd (another kit) receives what is relayed.
class MachineRequestsTest : public ListeningDaemonFixture {
protected:
    void SetUp() override {
        ListeningDaemonFixture::SetUp();
        // The lock lines tell when a request has run.
        printer.setFlags(printer.flags() | D_LOCKING);
        startd = std::make_unique<PeerKit>(CV_XactStartd, kKitTimeoutMs);
        const std::string path = dir + "/startd";
        ASSERT_EQ(startd->listenUnix(path), 0);
        MachineQueue* q = machine_queue(here, MachineQueue::STARTD_QUEUE);
        q->setTarget({"127.0.0.1"}, 1, string(path.c_str()));
        q->setRetryDelay(1);
        q->setTimeout(2000);
        requester = std::make_unique<PeerKit>(CV_XactStartd, kKitTimeoutMs);
        auto* policy = new RunPolicy;
        for (const char* name : {"small", "large", "night"}) policy->classes.push_back({string(name), 0, 2, 0});
        policy->max_tasks_per_machine = 2;
        here->resources().setRunPolicy(policy);
    }
    void TearDown() override {
        shutdown_machine_queues();
        requester.reset();
        startd.reset();
        ListeningDaemonFixture::TearDown();
    }
    // Sends the request and waits until the daemon has run it.
    void request(unsigned int code, const PeerElements& fields, const char* ran) {
        const int before = sink.count(ran);
        requester->send(PeerAddress::unixSocket(socket_path), code, fields, false);
        ASSERT_TRUE(eventually([&] { return sink.count(ran) > before; })) << sink.text();
    }
    std::string startdState() {
        here->machine_lock()->pr();
        const std::string s = here->get_startd_state().data();
        here->machine_lock()->v();
        return s;
    }
    std::vector<std::string> drained() {
        std::vector<std::string> out;
        here->machine_lock()->pr();
        for (const RunPolicy::RunClass& c : here->getRunPolicy()->classes)
            if (c.flags & RunclassDrain) out.push_back(c.name.data());
        here->machine_lock()->v();
        return out;
    }
    static PeerElement names(std::initializer_list<const char*> list) {
        Vector<string> v(0, 5);
        for (const char* n : list) v.insert(string(n));
        return peer_element(Element::allocate_array(CV_StringType, v));
    }
    void setRunning(int running, int in_use) {
        here->machine_lock()->p();
        here->set_startd_running(running);
        here->getRunPolicy()->classes[0].in_use = in_use;
        here->machine_lock()->v();
    }
    std::unique_ptr<PeerKit> startd, requester;
};

// Drain and flush set the startd state; flush and the resume of a flushed
// startd are relayed to it; resume sets the state from what runs.
TEST_F(MachineRequestsTest, DrainResumeAndFlushGiveTheStartdTheirStates) {
    request(DrainCmd, {}, "DrainInboundTransaction::do_command(): Released lock for machine");
    EXPECT_EQ(startdState(), "Drain");
    request(ResumeCmd, {}, "ResumeInboundTransaction::do_command(): Released lock for machine");
    EXPECT_EQ(startdState(), "Idle");
    EXPECT_EQ(startd->waitFor(ResumeCmd, 300), nullptr) << "a drained startd is not told";

    request(FlushCmd, {}, "FlushInboundTransaction::do_command(): Released lock for machine");
    EXPECT_EQ(startdState(), "Flush");
    EXPECT_NE(startd->waitFor(FlushCmd, test_support::scaledMs(10000)), nullptr);
    setRunning(1, 1);
    request(ResumeCmd, {}, "ResumeInboundTransaction::do_command(): Released lock for machine");
    EXPECT_EQ(startdState(), "Running");
    EXPECT_NE(startd->waitFor(ResumeCmd, test_support::scaledMs(10000)), nullptr);
    setRunning(2, 2);
    request(ResumeCmd, {}, "ResumeInboundTransaction::do_command(): Released lock for machine");
    EXPECT_EQ(startdState(), "Busy");
    setRunning(0, 2);
    request(ResumeCmd, {}, "ResumeInboundTransaction::do_command(): Released lock for machine");
    EXPECT_EQ(startdState(), "Idle") << "no step runs, whatever the starters in use";
}

// Drain, resume and flush stamp the machine on the daemon's clock, the one
// the machine monitor measures the stamp's age by.
TEST_F(MachineRequestsTest, DrainResumeAndFlushStampTheMachineOnTheDaemonsClock) {
    test_support::InstalledClock clock;
    const struct {
        unsigned int code;
        const char* ran;
        int64_t seconds_later;
    } rows[] = {
        {DrainCmd, "DrainInboundTransaction::do_command(): Released lock for machine", 0},
        {ResumeCmd, "ResumeInboundTransaction::do_command(): Released lock for machine", 90},
        {FlushCmd, "FlushInboundTransaction::do_command(): Released lock for machine", 3600},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(transaction_name(row.code));
        clock.advanceSeconds(row.seconds_later);
        request(row.code, {}, row.ran);
        here->machine_lock()->pr();
        const int stamp = here->time_stamp;
        here->machine_lock()->v();
        EXPECT_EQ(stamp, clock.seconds());
    }
}

// A relay to the startd that could not be written is a failed delivery,
// which its queue sends again; one that was written is delivered.
TEST_F(MachineRequestsTest, ARelayThatCouldNotBeWrittenFailsItsDelivery) {
    for (bool writable : {true, false}) {
        for (OutboundTransAction* relay : {static_cast<OutboundTransAction*>(new FlushCommand),
                                           static_cast<OutboundTransAction*>(new ResumeCommand)}) {
            SCOPED_TRACE(std::string(transaction_name(relay->command())) + (writable ? ", written" : ", not written"));
            relay->get_ref("test");
            CvStream memory(XDR_ENCODE);
            CvStream broken(nullptr, XDR_ENCODE);
            EXPECT_EQ(relay->executeCommand(writable ? &memory : &broken) != 0, writable);
            relay->rel_ref("test");
        }
    }
}

TEST_F(MachineRequestsTest, DrainClassDrainsTheNamedClassesOrAllOfThem) {
    request(DrainClassCmd, {names({"large", "nosuch"})}, "DrainClassInboundTransaction::apply(bool, const char*): Released lock for machine");
    EXPECT_EQ(drained(), (std::vector<std::string>{"large"}));
    request(DrainClassCmd, {names({"allclasses", "small"})}, "DrainClassInboundTransaction::apply(bool, const char*): Released lock for machine");
    EXPECT_EQ(drained(), (std::vector<std::string>{"small", "large", "night"}));
    request(ResumeClassCmd, {names({"night"})}, "DrainClassInboundTransaction::apply(bool, const char*): Released lock for machine");
    EXPECT_EQ(drained(), (std::vector<std::string>{"small", "large"}));
    request(DrainClassCmd, {names({})}, "CM: No drain class list specified, command not executed.");
    request(ResumeClassCmd, {peer_int(3)}, "CM: Cannot receive resume parameters, command not executed.");
}

// Clean machines: the startd is marked down; a step running on a machine
// that was available is reported to its schedd, naming the machine.
TEST_F(MachineRequestsTest, CleanMachDeclaresTheStartdDownAndTellsTheSchedds) {
    PeerKit orders(CV_XactSchedd, kKitTimeoutMs);
    const std::string path = dir + "/schedd-orders";
    ASSERT_EQ(orders.listenUnix(path), 0);
    orders.onCode(MachFailureCmd, PeerReply::acknowledge(1));
    MachineQueue* q = machine_queue(here, MachineQueue::SCHEDD_QUEUE);
    q->setTarget({"127.0.0.1"}, 1, string(path.c_str()));
    // the step runs here, on this host
    cmStep* step = fileStep(1, Step::STATE_RUNNING, 1700000100, here);
    here->machine_lock()->p();
    here->setFlag(cmMachine::STARTD_AVAILABLE, true);
    here->machine_lock()->v();
    // A daemon declares only its own machine dead.
    request(CleanMachCmd, {names({"node2", here_name.c_str()})}, "Queued MachineDownCommand for step node1.1.0 to");
    EXPECT_TRUE(logged("CleanMachCommand: machine node2 is not the sender's; skipped."));
    EXPECT_TRUE(logged("cm_step node1.1.0 added to to_be_added_steps"));
    here->machine_lock()->pr();
    EXPECT_FALSE(here->flagIsSet(cmMachine::STARTD_AVAILABLE));
    here->machine_lock()->v();
    auto report = orders.waitFor(MachFailureCmd, test_support::scaledMs(10000));
    ASSERT_NE(report, nullptr);
    const std::string payload(report->payload.bytes.begin(), report->payload.bytes.end());
    EXPECT_NE(payload.find(here_name), std::string::npos);
    EXPECT_EQ(step->running().machine_down.size(), 0);
}

// Without a connection that proves a daemon or an administrator, nothing
// is done.
TEST_F(MachineRequestsTest, ARequestNobodyMayMakeChangesNothing) {
    CvStream in(XDR_ENCODE);
    in.set_route_flag(DrainCmd);
    DrainInboundTransaction drain(in, here);
    drain.do_command();
    EXPECT_TRUE(logged("Drain from "));
    EXPECT_TRUE(logged("refused: only a daemon of that machine or an administrator may ask."));
    EXPECT_NE(startdState(), "Drain");
}

TEST_F(MachineRequestsTest, TheQuazelDrainedListIsClearedForNobodyWithoutQuazel) {
    const PeerSendResult r = requester->send(PeerAddress::unixSocket(socket_path), QzClearDrainedCmd, {});
    EXPECT_EQ(r.ack(), 0);
    EXPECT_TRUE(loggedEventually("The drained resources have NOT been resumed successfully, ack = 0"));
}

// The daemon information: the tracker's analysis of each machine (none
// on this daemon's server path), the job-start collection, every step's
// part in it and the tracker's inventory, in that order; a request for
// another kind of data is logged.
TEST_F(MachineRequestsTest, DaemonInfoWritesTheFourDumpsInOrder) {
    request(DaemonInfoCmd, {peer_int(0x80)}, "DAEMON_INFO: Got request for daemon info.");
    ASSERT_TRUE(loggedEventually("BF PR: inventory, virtual space = V")) << sink.text();
    const std::string text = sink.text();
    std::vector<size_t> at;
    for (const char* mark : {"DAEMON_INFO: Got request for daemon info.", "BF PR: StartingSet: ", "BF PR: PreemptPendingSet: ", "BF PR: global_step_path:",
                             "BF PR: end of global_step_path", "BF PR: inventory, START",
                             "BF PR: inventory, virtual space = V"}) {
        at.push_back(text.find(mark));
        EXPECT_NE(at.back(), std::string::npos) << mark;
    }
    for (size_t i = 1; i < at.size(); ++i) EXPECT_LT(at[i - 1], at[i]) << i;
    request(DaemonInfoCmd, {peer_int(0x1)}, "DAEMON_INFO: Request for unknown data type.");
}

}  // namespace
