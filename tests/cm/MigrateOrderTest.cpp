// The migration order a schedd sends, through the central manager's real
// listener under the backfill scheduler: a running step waits on the
// migrating queue for the cycle, any other is refused back to its schedd.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RecordingScheddFixture.h"
#include "job/MigrateUpdateData.h"
#include "sdo/Element.h"

namespace {

// Drives migration orders from the sending schedd's side to their visible effects. A test files
// steps, sends an order as a notice, and then looks at the daemon's migrating queue, at the log,
// and at the updates the recorder received in the schedd's place. The daemon handles an order
// apart from the send, so each test first waits for a positive sign, such as a queue entry, a
// report or a log line, before it checks that something did not happen.
class MigrateOrderTest : public RecordingScheddFixture {
protected:
    const char* kind() override { return "BACKFILL"; }
    void SetUp() override {
        RecordingScheddFixture::SetUp();
        recorder->onCode(MigrateUpdateCmd, PeerReply::acknowledge(1));
    }
    void TearDown() override {
        // A test may leave its step queued, as the accepted order does, so each filed step is
        // taken off the queue before the base fixture tears down.
        for (cmStep* s : filed) daemon->migrating_step_path.dequeue(s);
        RecordingScheddFixture::TearDown();
    }
    static PeerElement names(const std::vector<std::string>& list) {
        Vector<string> v(0, 5);
        for (const std::string& n : list) v.insert(string(n.c_str()));
        return peer_element(Element::allocate_array(CV_StringType, v));
    }
    PeerSendResult order(const std::string& step_id, const std::vector<std::string>& from,
                         const std::vector<std::string>& to, const std::string& reservation = "") {
        // The four elements go in this order: step id, source machines, target machines,
        // reservation. A sent result means only that the notice was delivered; refused orders
        // report it too.
        return notice(MigrateOrderCmd, {peer_string(step_id), names(from), names(to), peer_string(reservation)});
    }
    bool onMigratingQueue(cmStep* s) {
        cmStep* found = daemon->migrating_step_path.find_r(s);
        // Gives back the reference that came with the lookup; after this the pointer is only
        // compared with null.
        if (found) found->rel_ref(nullptr);
        return found != nullptr;
    }
    // The message of the next failed end of a migration at the schedd.
    bool nextFailure(std::string& step_id, std::string& message) {
        // False covers a timeout, a payload that does not decode to eight elements, and an update
        // that is not a failed end. Element 0 holds the step id, 1 the event, 3 the result code
        // and 7 the message.
        auto got = recorder->waitFor(MigrateUpdateCmd, test_support::scaledMs(10000));
        if (!got) return false;
        PeerPayload payload = got->payload;
        if (!payload.decodeElements() || payload.elements.size() != 8) return false;
        int event = -1, rc = -1;
        payload.elements[1]->to_int(event);
        payload.elements[3]->to_int(rc);
        if (event != MigrateUpdateData::MIGRATE_END || rc != MigrateUpdateData::MIGRATE_FAILED) return false;
        string a, b;
        step_id = payload.elements[0]->to_string(a).data();
        message = payload.elements[7]->to_string(b).data();
        return true;
    }
};

TEST_F(MigrateOrderTest, ARunningStepTakesTheOrderAndWaitsForTheCycle) {
    cmStep* step = fileStep(1, Step::STATE_RUNNING);
    const PeerSendResult sent = order(id(1), {"node2"}, {"m9"}, "res.1");
    ASSERT_TRUE(sent.sent) << sent.error;
    ASSERT_TRUE(eventually([&] { return onMigratingQueue(step); }));
    step->lockRead();
    ASSERT_EQ(step->migration().migrate_from.size(), 1);
    EXPECT_STREQ(step->migration().migrate_from[0].data(), "node2");
    ASSERT_EQ(step->migration().migrate_to.size(), 1);
    EXPECT_STREQ(step->migration().migrate_to[0].data(), "m9");
    EXPECT_STREQ(step->migration().migration_reservation_id.data(), "res.1");
    step->unlock();
    // With a wait of 0 this sees only updates that have already arrived.
    EXPECT_EQ(recorder->waitFor(MigrateUpdateCmd, 0), nullptr);
}

// A step that cannot take the order now stays off the migrating queue and
// its schedd is told why.
TEST_F(MigrateOrderTest, AStepThatCannotMigrateNowIsReportedToItsSchedd) {
    struct Case {
        const char* what;
        Step::state_code state;
        bool migrating;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"not running", Step::STATE_IDLE, false,
         "2512-838 Request to checkpoint or migrate job step node1.1.0 is ignored because the job step is not "
         "running, current state = Idle."},
        {"migrating already", Step::STATE_RUNNING, true,
         "Request to migrate job step node1.2.0 is ignored because the job step is already migrating."},
    };
    // Counts up once per case, so the rows get node1.1.0 and node1.2.0, the ids written out in
    // their expected messages; reordering rows means changing those texts.
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cmStep* step = fileStep(++number, c.state);
        step->lock();
        // Set under the lock and before the order goes out, so the daemon finds the flag in place.
        // The second row is running, which leaves the flag as the only ground for refusal.
        step->migration_in_progress = c.migrating ? 1 : 0;
        step->unlock();
        ASSERT_TRUE(order(id(number), {"node2"}, {}).sent);
        std::string reported, message;
        ASSERT_TRUE(nextFailure(reported, message));
        EXPECT_EQ(reported, id(number));
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
        // Checked after the failure report has come in, when the order has been decided.
        EXPECT_FALSE(onMigratingQueue(step));
        step->lock();
        step->migration_in_progress = 0;
        step->unlock();
    }
}

// Orders that name no step of the sender change nothing and reach no
// schedd.
TEST_F(MigrateOrderTest, AnOrderThatIsNotTheScheddsChangesNothing) {
    cmStep* step = fileStep(1, Step::STATE_RUNNING);
    // Two elements instead of four, with an integer where the list of source machines belongs.
    ASSERT_TRUE(notice(MigrateOrderCmd, {peer_string(id(1)), peer_int(7)}).sent);
    EXPECT_TRUE(loggedEventually("MigrateOrder: Cannot receive the migration order."));
    ASSERT_TRUE(order(id(99), {"node2"}, {}).sent);
    EXPECT_TRUE(loggedEventually(
        "2512-836 Request to checkpoint or migrate job step node1.99.0 is ignored, job step not found."));
    step->lock();
    // The step still exists and runs, but now belongs to another machine than the sender, so this
    // order gets past the lookup that stopped id 99 and is refused for its origin.
    step->cm_machine = node2;
    step->unlock();
    ASSERT_TRUE(order(id(1), {"node2"}, {}).sent);
    EXPECT_TRUE(loggedEventually("MigrateOrder on step node1.1.0 refused: "));
    step->lock();
    step->cm_machine = here;
    step->unlock();
    // All three refusals have been logged by now, so an empty queue is not just an order still on
    // its way.
    EXPECT_FALSE(onMigratingQueue(step));
    EXPECT_EQ(recorder->waitFor(MigrateUpdateCmd, 0), nullptr);
}

}  // namespace
