#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ListeningDaemonFixture.h"
#include "MachineDownNotice.h"
#include "sdo/CvStream.h"
#include "config/MachineQueue.h"
#include "outbound/MachineDownCommand.h"
#include "support/Bounds.h"

namespace {

// The machine-down notice between its two ends: the central manager's order
// to a schedd (a peer kit here) read back with our schedd's own reader.
class MachineDownNoticeTest : public ListeningDaemonFixture {
protected:
    void SetUp() override {
        ListeningDaemonFixture::SetUp();
        printer.setFlags(printer.flags() | D_CM);
        schedd = std::make_unique<PeerKit>(CV_XactSchedd, kKitTimeoutMs);
        const std::string path = dir + "/schedd-orders";
        ASSERT_EQ(schedd->listenUnix(path), 0);
        MachineQueue* q = machine_queue(here, MachineQueue::SCHEDD_QUEUE);
        q->setTarget({"127.0.0.1"}, 1, string(path.c_str()));
        q->setRetryDelay(1);
        // an unanswered notice fails after this long
        q->setTimeout(test_support::scaledMs(1000));
    }
    void TearDown() override {
        shutdown_machine_queues();
        schedd.reset();
        ListeningDaemonFixture::TearDown();
    }
    void queueNotice(cmStep* step, std::initializer_list<const char*> machines) {
        Vector<string> names(0, 5);
        for (const char* m : machines) names.insert(string(m));
        here->queueSchedd(new MachineDownCommand(step, names));
    }
    // The notice as our schedd reads it.
    static bool readBack(const PeerTransaction& t, std::string& id, std::vector<std::string>& machines) {
        // the received record again, as the schedd's connection holds it
        const std::vector<unsigned char>& b = t.payload.bytes;
        CvStream in(XDR_ENCODE);
        for (size_t i = 0; i + 4 <= b.size(); i += 4) {
            unsigned int word =
                (unsigned{b[i]} << 24) | (unsigned{b[i + 1]} << 16) | (unsigned{b[i + 2]} << 8) | b[i + 3];
            if (!in.route(word)) return false;
        }
        if (!in.endofrecord(TRUE)) return false;
        in.decode();
        string step_id;
        if (!read_machine_down_notice(in, step_id, machines)) return false;
        id = step_id.data();
        return true;
    }
    std::unique_ptr<PeerKit> schedd;
};

TEST_F(MachineDownNoticeTest, OurScheddReadsTheStepAndEveryMachineTheCentralManagerSends) {
    cmStep* step = fileStep(1, Step::STATE_RUNNING, 1700000100, here);
    schedd->onCode(MachFailureCmd, PeerReply::acknowledge(1));
    queueNotice(step, {"node2", "node3.example"});
    auto notice = schedd->waitFor(MachFailureCmd, test_support::scaledMs(10000));
    ASSERT_NE(notice, nullptr);
    std::string id;
    std::vector<std::string> machines;
    ASSERT_TRUE(readBack(*notice, id, machines)) << notice->payload.describe();
    EXPECT_EQ(id, "node1.1.0");
    EXPECT_EQ(machines, (std::vector<std::string>{"node2", "node3.example"}));
    EXPECT_TRUE(loggedEventually("Sent MachineDown transaction for node1.1.0"));
}

// The answer is read and logged; whatever its value the notice has arrived,
// and only a notice that was not answered is sent again.
TEST_F(MachineDownNoticeTest, AnUnansweredNoticeIsSentAgainAndAnAnsweredOneIsNot) {
    const struct {
        const char* name;
        PeerReply first;
        const char* logged;
        bool sent_again;
    } cases[] = {
        {"answered 1", PeerReply::acknowledge(1), "Received ack=1 from MachineDown for node1.", false},
        {"answered 0", PeerReply::acknowledge(0), "Received ack=0 from MachineDown for node1.", false},
        {"not answered", PeerReply::none(), "Error receiving MachineDown ack from", true},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cmStep* step = fileStep(++number, Step::STATE_RUNNING, 1700000100, here);
        schedd->onCode(MachFailureCmd, c.first);
        queueNotice(step, {"node2"});
        ASSERT_NE(schedd->waitFor(MachFailureCmd, test_support::scaledMs(10000)), nullptr);
        EXPECT_TRUE(loggedEventually(c.logged)) << sink.text();
        schedd->onCode(MachFailureCmd, PeerReply::acknowledge(1));
        if (c.sent_again) {
            auto again = schedd->waitFor(MachFailureCmd, test_support::scaledMs(20000));
            ASSERT_NE(again, nullptr);
            std::string id;
            std::vector<std::string> machines;
            ASSERT_TRUE(readBack(*again, id, machines));
            EXPECT_EQ(id, step->id().data());
            const std::string answered = "Received ack=1 from MachineDown for " + id;
            EXPECT_TRUE(loggedEventually(answered.c_str()));
        } else {
            // the next notice goes out after this one: had this one been
            // sent again, it would arrive first
            cmStep* marker = fileStep(100 + number, Step::STATE_RUNNING, 1700000100, here);
            queueNotice(marker, {"node2"});
            auto next = schedd->waitFor(MachFailureCmd, test_support::scaledMs(10000));
            ASSERT_NE(next, nullptr);
            std::string id;
            std::vector<std::string> machines;
            ASSERT_TRUE(readBack(*next, id, machines));
            EXPECT_EQ(id, marker->id().data());
            // The kit picks its answer after it recorded the notice: the
            // next row's answer may be set only once this one was given.
            const std::string answered = "Received ack=1 from MachineDown for " + id;
            EXPECT_TRUE(loggedEventually(answered.c_str())) << sink.text();
        }
    }
}

}  // namespace
