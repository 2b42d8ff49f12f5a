/*
 * Checks which peers may act under another user's name and which may send the command codes kept
 * for daemons. The tests build a PeerOrigin by hand, hand it to one authoriser whose machine rule
 * accepts "node1" and "cm", and compare the verdict and the refusal text. The default printer is
 * routed into a capture sink meanwhile, so a refusal can be looked up in the log as well.
 */
#include <gtest/gtest.h>

#include <set>

#include "fwork/AllCommands.h"
#include "security/DaemonCommands.h"
#include "security/PeerAuthoriser.h"
#include "util/Printer.h"

namespace {

class PeerAuthoriserTest : public ::testing::Test {
protected:
    void SetUp() override {
        printer.setSink(&sink);
        // The former default is kept because printer and sink die with the fixture; TearDown has
        // to put it back before that.
        old = Printer::setDefPrinter(&printer);
        settings.admin_user = "corvadm";
    }
    void TearDown() override { Printer::setDefPrinter(old); }

    static PeerOrigin origin(uid_t uid, const char* user, const char* host) {
        PeerOrigin o;
        o.identity.uid = uid;
        o.identity.gid = 100;
        o.identity.user = user;
        o.identity.source = IdentitySource::Munge;
        o.host = host;
        return o;
    }

    // Declared ahead of authoriser, which is initialised from it. SetUp fills in admin_user only
    // after both exist, so the corvadm rows pass only if the authoriser sees that later change.
    SecuritySettings settings;
    // The cluster's machines, as the configuration would answer.
    PeerAuthoriser authoriser{settings, [](const PeerOrigin& o) { return o.host == "node1" || o.host == "cm"; }};
    Printer printer;
    CaptureSink sink;
    Printer* old = nullptr;
};

TEST_F(PeerAuthoriserTest, OnlyADaemonMayActForAnotherUser) {
    // The rows show that account and machine count together: corvadm acts for bob from "cm" but
    // not from "laptop", and alice may not do so even from "node1".
    struct Case {
        const char* what;
        PeerOrigin from;
        const char* user;
        bool allowed;
    } cases[] = {
        {"own name", origin(1001, "alice", "laptop"), "alice", true},
        {"no name claimed", origin(1001, "alice", "laptop"), "", true},
        {"another user's name", origin(1001, "alice", "node1"), "bob", false},
        {"root on a cluster machine", origin(0, "root", "node1"), "bob", true},
        {"administrator account on a cluster machine", origin(1500, "corvadm", "cm"), "bob", true},
        {"root elsewhere", origin(0, "root", "laptop"), "bob", false},
        {"administrator account elsewhere", origin(1500, "corvadm", "laptop"), "bob", false},
        {"a uid without a name", origin(4242, "", "node1"), "bob", false},
    };
    for (const Case& c : cases) {
        // Emptied for each row, or the log check below could be met by the refusal of an earlier
        // row.
        sink.clear();
        string refusal;
        EXPECT_EQ(authoriser.may_act_for(c.from, c.user, refusal), c.allowed) << c.what;
        if (!c.allowed) {
            EXPECT_TRUE(strstr(refusal.data(), "not authorised")) << c.what;
            EXPECT_TRUE(sink.contains(refusal.data())) << c.what;
        }
    }
}

TEST_F(PeerAuthoriserTest, UnauthenticatedPeerMayDoNothing) {
    PeerOrigin nobody;
    // A cluster machine, so the refusal can come only from the missing identity.
    nobody.host = "node1";
    string refusal;
    EXPECT_FALSE(authoriser.may_act_for(nobody, "", refusal));
    EXPECT_FALSE(authoriser.may_send(nobody, QueryJobsCmd, refusal));
    EXPECT_TRUE(strstr(refusal.data(), "not authenticated")) << refusal.data();
}

TEST_F(PeerAuthoriserTest, DaemonOnlyCodesNeedADaemon) {
    size_t count = 0;
    const AllCommands* codes = daemon_only_commands(count);
    // An empty list would let the loop below pass without checking anything.
    ASSERT_GT(count, 0u);
    std::set<int> seen;
    PeerOrigin user = origin(1001, "alice", "node1");
    PeerOrigin root_elsewhere = origin(0, "root", "laptop");
    PeerOrigin daemon = origin(0, "root", "node1");
    for (size_t i = 0; i < count; ++i) {
        EXPECT_TRUE(seen.insert(codes[i]).second) << "listed twice: " << transaction_name(codes[i]);
        EXPECT_TRUE(is_daemon_only_command(codes[i]));
        string refusal;
        sink.clear();
        EXPECT_FALSE(authoriser.may_send(user, codes[i], refusal)) << transaction_name(codes[i]);
        // Read before the next may_send, so the logged name must stem from the refusal of alice.
        EXPECT_TRUE(sink.contains(transaction_name(codes[i]))) << sink.text();
        EXPECT_FALSE(authoriser.may_send(root_elsewhere, codes[i], refusal)) << transaction_name(codes[i]);
        EXPECT_TRUE(authoriser.may_send(daemon, codes[i], refusal)) << transaction_name(codes[i]);
    }
    // Requests that commands send stay open to every authenticated user.
    for (AllCommands code : {QueryJobsCmd, QueryMachinesCmd, HoldCmd, RemoveCmd, MakeReservationCmd,
                             ChangeReservationCmd, JobBindCmd, MoveJobCmd, SpawnSSHDCmd}) {
        string refusal;
        EXPECT_FALSE(is_daemon_only_command(code)) << transaction_name(code);
        EXPECT_TRUE(authoriser.may_send(user, code, refusal)) << transaction_name(code);
    }
    EXPECT_FALSE(is_daemon_only_command(EndOfCommands + 1));
}

}  // namespace
