#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FairShare/FairShare.h"
#include "ListeningDaemonFixture.h"
#include "inbound/ScheddRequests.h"
#include "fairshare/cmFairShare.h"

namespace {

// The requests come from this host's schedd (a peer kit as the system's
// user); the daemon listens on its Unix socket.
class ScheddRequestsTest : public ListeningDaemonFixture {
protected:
    std::string extraConfig() override { return fair_share; }
    int send(unsigned int code, const PeerElements& fields) {
        return schedd_kit->send(PeerAddress::unixSocket(socket_path), code, fields).ack();
    }
    // A fair-share table of `users` (name, CPU seconds), cut short by
    // `cut` bytes.
    static PeerElements table(const std::vector<std::pair<std::string, double>>& users, size_t cut = 0) {
        std::vector<char> bytes = record_bytes([&](CvStream& out) {
            int n = static_cast<int>(users.size());
            out.route(n);
            for (const auto& [name, cpu] : users) {
                string text(name.c_str());
                int type = 0, index = 0;
                double c = cpu, qzu = 0;
                long stamp = time(nullptr);
                out.route(text) && out.route(type) && out.route(index) && out.route(c) && out.route(qzu) &&
                    out.route(stamp);
            }
        });
        bytes.resize(bytes.size() - cut);
        PeerElements fields{raw("sched1")};
        fields.push_back(peer_element(new RawBytes(bytes)));
        return fields;
    }
    // Plain bytes in the payload, as they are.
    class RawBytes : public Element {
    public:
        explicit RawBytes(std::vector<char> b) : bytes(std::move(b)) {}
        CV_Type type() const override { return CV_IntegerType; }
        // The table's bytes are whole XDR units.
        int route(CvStream& s) override {
            for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
                int v = static_cast<int>((unsigned(static_cast<unsigned char>(bytes[i])) << 24) |
                                         (unsigned(static_cast<unsigned char>(bytes[i + 1])) << 16) |
                                         (unsigned(static_cast<unsigned char>(bytes[i + 2])) << 8) |
                                         static_cast<unsigned char>(bytes[i + 3]));
                if (!s.route(v)) return 0;
            }
            return 1;
        }
        void clear() override {}

    private:
        std::vector<char> bytes;
    };
    FairShareData* usage(const char* user) {
        cmFairShareHashtable* t = daemon->globalCMFairShareHashtable;
        t->lockRead("test");
        FairShareData* d = t->do_find(FairShare::formKey(string(user), 0));
        t->unlock("test");
        return d;
    }
    // A schedd's report (code 19) is answered with the fair-share interval, 0
    // with fair share off, from protocol version 130 on; an older schedd reads
    // no answer, and the daemon writes none (its log says what it sent).
    void expectScheddInfoAnswers(int interval) {
        printer.setFlags(printer.flags() | D_FAIRSHARE | D_FUNC_ENTRY);
        PeerKit& kit = *schedd_kit;
        const std::string sent = "Send FAIR_SHARE_INTERVAL=" + std::to_string(interval);
        for (int version : {130, 140}) {
            SCOPED_TRACE(version);
            sink.clear();
            kit.setProtocolVersion(version);
            const PeerSendResult r = kit.send(PeerAddress::unixSocket(socket_path), ScheddInfoTransaction, {raw("info")});
            ASSERT_TRUE(r.replied) << r.error;
            EXPECT_EQ(r.ack(), interval);
            EXPECT_TRUE(sink.contains(sent.c_str()));
        }
        // The old schedd's kit waits only briefly: the daemon's log, not the
        // silence, is what shows that nothing was sent.
        PeerKit old(CV_XactSchedd, 1000);
        old.setProtocolVersion(129);
        sink.clear();
        const PeerSendResult r = old.send(PeerAddress::unixSocket(socket_path), ScheddInfoTransaction, {raw("info")});
        ASSERT_TRUE(r.sent) << r.error;
        EXPECT_FALSE(r.replied);
        ASSERT_TRUE(loggedEventually("@@@ ScheddInfo"));
        EXPECT_FALSE(sink.contains("Send FAIR_SHARE_INTERVAL"));
    }
    std::string fair_share = "FAIR_SHARE_TOTAL_SHARES = 100\nFAIR_SHARE_INTERVAL = 24\n";
};

TEST_F(ScheddRequestsTest, AWholeFairShareTableIsMergedAndACutShortOneChangesNothing) {
    ASSERT_TRUE(FairShare::isOn());
    EXPECT_EQ(send(SendFairShareDataCmd, table({{"ann", 120.0}, {"bob", 30.0}})), 24);
    EXPECT_TRUE(eventually([&] { return usage("bob") != nullptr; }));
    ASSERT_NE(usage("ann"), nullptr);

    EXPECT_EQ(send(SendFairShareDataCmd, table({{"carl", 5.0}, {"dora", 7.0}}, 8)), -1);
    EXPECT_TRUE(loggedEventually("FAIRSHARE_WARNING"));
    EXPECT_EQ(usage("carl"), nullptr);
    EXPECT_EQ(usage("dora"), nullptr);
}

class FairShareOffTest : public ScheddRequestsTest {
protected:
    FairShareOffTest() { fair_share = ""; }
};

TEST_F(FairShareOffTest, FairShareDataWhileFairShareIsOffIsAnsweredZeroAndRejected) {
    EXPECT_EQ(send(SendFairShareDataCmd, table({{"ann", 1.0}})), 0);
    EXPECT_TRUE(loggedEventually("is rejected as Fair Share Scheduling is not on."));
}

TEST_F(ScheddRequestsTest, ScheddInfoIsAnsweredWithTheFairShareIntervalFromVersion130) {
    expectScheddInfoAnswers(24);
}

TEST_F(FairShareOffTest, ScheddInfoIsAnsweredZeroWithFairShareOff) { expectScheddInfoAnswers(0); }

// A schedd that says it shuts down is marked down and not connected,
// stamped with the time it said so; the reset of a fenced schedd is logged
// and changes nothing. Neither notice is answered: the daemon's log says
// when each has been handled.
TEST_F(ScheddRequestsTest, AScheddShutdownMarksItDownAndAFencedScheddsResetChangesNothing) {
    printer.setFlags(printer.flags() | D_FUNC_ENTRY);
    auto flags_of_here = [this] {
        lockMachineRead(here->machine_lock(), here->name.data(), "test", __LINE__);
        const unsigned int f = here->daemonFlags() & (cmMachine::SCHEDD_UP | cmMachine::CONNECTED);
        const int stamp = here->time_stamp;
        unlockMachine(here->machine_lock(), here->name.data(), "test", __LINE__);
        return std::make_pair(f, stamp);
    };
    PeerKit schedd(CV_XactSchedd, 1000);
    here->set_connected(1);
    const int before = static_cast<int>(time(nullptr));
    schedd.send(PeerAddress::unixSocket(socket_path), ScheddShutdownCmd, {});
    ASSERT_TRUE(loggedEventually("@@@ ScheddShutdown machine"));
    ASSERT_TRUE(eventually([&] { return flags_of_here().first == 0; }));
    EXPECT_GE(flags_of_here().second, before);
    EXPECT_LE(flags_of_here().second, static_cast<int>(time(nullptr)));

    here->schedd_fenced = true;
    const auto fenced_before = flags_of_here();
    schedd.send(PeerAddress::unixSocket(socket_path), ScheddResetCmd, {});
    ASSERT_TRUE(loggedEventually("discarded. Schedd has been fenced."));
    EXPECT_EQ(flags_of_here(), fenced_before) << "still down and not connected";
    here->schedd_fenced = false;
}

// The answers of a spool move, and the move itself: the job's steps go to
// the new schedd.
TEST_F(ScheddRequestsTest, ASpoolMoveAnswersWhatItFoundAndMovesTheStepsToTheNewSchedd) {
    cmStep* step = fileStep(1, Step::STATE_IDLE);
    node2->schedd_fenced = false;
    here->schedd_fenced = true;
    const struct {
        const char* name;
        const char* job;
        std::string from, to;
        int answer;
    } cases[] = {
        {"previous schedd not fenced", "node1.1", "node2", "node2", 4},
        {"new schedd unknown", "node1.1", here_name, "nowhere", 3},
        {"new schedd fenced", "node1.1", "gone", here_name, 5},
        {"no such job", "node1.9", "gone", "node2", 2},
        {"moved", "node1.1", here_name, "node2", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(send(MoveSpoolJobsCmd, {raw(c.job), raw(c.from), raw(c.to)}), c.answer);
    }
    EXPECT_EQ(step->cm_machine, node2);
    EXPECT_STREQ(step->cm_job->scheddHost().data(), "node2");
    EXPECT_TRUE(step_trees::holding(*daemon, step, {here, node2}).count("schedd@node2"));
    EXPECT_FALSE(step_trees::holding(*daemon, step, {here, node2}).count("schedd@" + here_name));
    EXPECT_TRUE(step_trees::holding(*daemon, step, {here, node2}).count("class_wait"));
    // back, for the fixture
    here->schedd_fenced = false;
    node2->schedd_fenced = true;
    EXPECT_EQ(send(MoveSpoolJobsCmd, {raw("node1.1"), raw("node2"), raw(here_name)}), 1);
    EXPECT_EQ(step->cm_machine, here);
}

TEST_F(ScheddRequestsTest, BlockEventsAreAnsweredAndOnlyWakeTheNegotiatorWithoutQuazel) {
    EXPECT_EQ(send(QzEventListenerCmd, {raw("blk1"), raw(1)}), 1);
    EXPECT_EQ(send(QzEventListenerCmd, {raw("blk1"), raw(0)}), 1);
    EXPECT_TRUE(loggedEventually("the Quazel blocks and their waiting steps: not available in this build."));
}

// An older schedd's synchronisation: its reservations up to the end
// marker, answered with none and -1.
TEST_F(ScheddRequestsTest, AReservationSynchronisationIsAnsweredWithTheEmptySet) {
    const PeerSendResult r = schedd_kit->send(PeerAddress::unixSocket(socket_path), ReservationSyncCmd, {peer_int(0)});
    ASSERT_TRUE(r.replied);
    EXPECT_EQ(r.reply.describe(), "int -1");
}

}  // namespace
