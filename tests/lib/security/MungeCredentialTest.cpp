/*
 * Tests MUNGE credentials against a live service, from making and verifying one up to what a
 * connection may do with the identity it proves. The fixture holds settings that name both the
 * service's socket and this process as receiver. Most tests create a credential on the client end
 * of a loopback pair and hand it in a TransactionHeader to a ConnectionAuthenticator on the server
 * end. A credential can be used once, so tests that expect success need a fresh one.
 */
#include <gtest/gtest.h>

#include <munge.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "IdentityTestSupport.h"
#include "fwork/AllCommands.h"
#include "fwork/RouteWords.h"
#include "security/ConnectionAuthenticator.h"
#include "security/MungeCredential.h"
#include "security/PeerAuthoriser.h"
#include "util/HostsFile.h"
#include "util/Printer.h"

namespace {

// Needs a running MUNGE service whose socket CORV_MUNGE_SOCKET names
// (scripts/munge-test-env.sh starts one).
class MungeCredentialTest : public ::testing::Test {
protected:
    // The credential made here is also a trial of the service: if it cannot be made, the test is
    // skipped instead of failing. Both skips return before the default printer is swapped.
    void SetUp() override {
        const char* socket = test_munge_socket();
        if (!socket) GTEST_SKIP() << "CORV_MUNGE_SOCKET is not set: no MUNGE service for the test";
        settings.munge_socket = socket;
        // Used in two roles: the addressee of the credentials made here, and who this process says
        // it is when it verifies one.
        settings.receiver = {CV_XactCM, "cm-host.example"};
        string error;
        if (!munge_credential_create(settings, settings.receiver, credential, error))
            GTEST_SKIP() << "the MUNGE service at " << socket << " cannot be used: " << error.data();
        printer.setSink(&sink);
        old = Printer::setDefPrinter(&printer);
    }
    // Runs after a skipped SetUp too, where old is still null and there is nothing to restore.
    // Otherwise the default must be put back, because printer and sink are members and die with
    // the fixture.
    void TearDown() override {
        if (old) Printer::setDefPrinter(old);
    }

    SecuritySettings settings;
    std::string credential;
    Printer printer;
    CaptureSink sink;
    Printer* old = nullptr;
};

// The same process makes and verifies the credential, so the ids must be its own.
TEST_F(MungeCredentialTest, CredentialNamesItsMaker) {
    string error;
    PeerIdentity id = munge_credential_verify(credential, settings, error);
    ASSERT_TRUE(id.established()) << error.data();
    EXPECT_EQ(id.uid, getuid());
    EXPECT_EQ(id.gid, getgid());
    EXPECT_STREQ(identity_source_name(id.source), "munge");
}

// The first verification uses the credential up; the same unchanged string then fails with the
// reason for a replay, not for a bad credential.
TEST_F(MungeCredentialTest, UsedCredentialIsRefused) {
    string error;
    ASSERT_TRUE(munge_credential_verify(credential, settings, error).established()) << error.data();
    PeerIdentity again = munge_credential_verify(credential, settings, error);
    EXPECT_FALSE(again.established());
    EXPECT_STREQ(error.data(), "authentication refused: the credential has been used before");
}

TEST_F(MungeCredentialTest, AlteredCredentialIsRefused) {
    // Flip a bit in every few characters of the body, one at a time; the
    // last characters are left alone, as they may carry only padding bits.
    size_t body = credential.find(':', 6) + 1;
    // The search starts at 6, past the colon that ends the MUNGE: prefix (index 5), so body
    // follows the next colon. If there is none, npos + 1 wraps to 0 and the test stops here.
    ASSERT_GT(body, 6u);
    for (size_t i = body; i + 4 < credential.size(); i += 7) {
        // Each pass alters a fresh copy, so exactly one bit differs from the real credential.
        std::string forged = credential;
        forged[i] ^= 0x01;
        string error;
        EXPECT_FALSE(munge_credential_verify(forged, settings, error).established()) << forged;
        EXPECT_TRUE(strstr(error.data(), "authentication refused")) << error.data();
    }
    // Damaged shapes: the prefix alone, no prefix, a credential cut to 20 characters, and one
    // whose character at index 10 becomes a NUL byte while the length stays the same.
    for (std::string bad : {std::string("MUNGE:"), std::string("garbage"), credential.substr(0, 20),
                            std::string(credential.data(), 10) + std::string(1, '\0') + credential.substr(11)}) {
        string error;
        EXPECT_FALSE(munge_credential_verify(bad, settings, error).established()) << bad;
    }
}

TEST_F(MungeCredentialTest, TcpConnectionTakesItsIdentityFromTheFirstCredential) {
    LoopbackTcpPair tcp;
    TransactionHeader first;
    first.host = "node1";
    string error;
    // Created for the client's descriptor and checked on the server's, as the two ends of a real
    // connection would do.
    ASSERT_TRUE(credential_for_connection(tcp.client->fd(), settings, settings.receiver, first.credential, error)) << error.data();
    ConnectionAuthenticator auth(tcp.server->fd(), settings);
    string refusal;
    ASSERT_TRUE(auth.authenticate(first, refusal)) << refusal.data();
    EXPECT_EQ(auth.identity().uid, getuid());
    EXPECT_EQ(auth.identity().source, IdentitySource::Munge);

    TransactionHeader later;
    EXPECT_TRUE(auth.authenticate(later, refusal));  // checked once per connection
    EXPECT_FALSE(auth.authenticate(first, refusal));  // but a credential sent again is a replay
    EXPECT_TRUE(strstr(refusal.data(), "used before")) << refusal.data();

    // The identity decides what the connection may claim.
    PeerOrigin origin{auth.identity(), "node1", {}, 0};
    // With a predicate that holds for no origin, the peer may act for its own user but not for
    // another.
    PeerAuthoriser authoriser(settings, [](const PeerOrigin&) { return false; });
    EXPECT_TRUE(authoriser.may_act_for(origin, auth.identity().user, refusal));
    EXPECT_FALSE(authoriser.may_act_for(origin, "somebody-else", refusal));
    // The identity is that of the process running the test, so the wider rights of a root peer on
    // an accepted host can be checked only when the test runs as root.
    if (getuid() == 0) {
        PeerAuthoriser cluster(settings, [](const PeerOrigin& o) { return o.host == "node1"; });
        EXPECT_TRUE(cluster.may_act_for(origin, "somebody-else", refusal)) << refusal.data();
        EXPECT_TRUE(cluster.may_send(origin, JobStartedCmd, refusal)) << refusal.data();
    }
}

// A credential proves its maker only to the receiver it names: one taken
// from a connection to another daemon (a local user listening on the
// master's port while the master is down) or to another host is refused,
// and so is one that names nobody; the refusal shows the payload escaped.
TEST_F(MungeCredentialTest, ACredentialIsAcceptedOnlyByTheReceiverItNames) {
    // CM-HOST matches cm-host.example, so neither case nor the missing domain counts. In the last
    // row the host's newline must come out as a backslash and an n, which keeps the refusal on one
    // line.
    const struct {
        const char* what;
        CredentialReceiver to;
        bool accepted;
        const char* refusal;
    } cases[] = {
        {"this daemon on this host", {CV_XactCM, "cm-host.example"}, true, nullptr},
        {"this daemon under the host's short name", {CV_XactCM, "CM-HOST"}, true, nullptr},
        {"the master on this host",
         {CV_XactMaster, "cm-host.example"},
         false,
         "authentication refused: the credential is meant for master on cm-host.example, not for cm on "
         "cm-host.example"},
        {"this daemon kind on another host",
         {CV_XactCM, "other.example"},
         false,
         "authentication refused: the credential is meant for cm on other.example, not for cm on cm-host.example"},
        {"a host name that forges a line",
         {CV_XactCM, "x\n12/26 21:00:00 Killed by SIGTERM"},
         false,
         "authentication refused: the credential is meant for cm on x\\n12/26 21:00:00 Killed by SIGTERM, not for "
         "cm on cm-host.example"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new connection and authenticator for each row, since an authenticator keeps the
        // identity it has established and would carry it into the next row.
        LoopbackTcpPair tcp;
        TransactionHeader header;
        header.host = "node1";
        string error;
        ASSERT_TRUE(credential_for_connection(tcp.client->fd(), settings, c.to, header.credential, error))
            << error.data();
        ConnectionAuthenticator auth(tcp.server->fd(), settings);
        string refusal;
        EXPECT_EQ(auth.authenticate(header, refusal), c.accepted) << refusal.data();
        EXPECT_EQ(auth.identity().established(), c.accepted);
        if (c.refusal) {
            EXPECT_STREQ(refusal.data(), c.refusal);
        }
    }

    // made without a receiver, as a foreign sender would
    munge_ctx_t ctx = munge_ctx_create();
    ASSERT_NE(ctx, nullptr);
    // A new context points at the library's default socket, so it is directed to the test's
    // service before encoding.
    ASSERT_EQ(munge_ctx_set(ctx, MUNGE_OPT_SOCKET, settings.munge_socket.data()), EMUNGE_SUCCESS);
    char* bare = nullptr;
    // A null payload of length 0 still gives a genuine credential, just one without a receiver.
    // The library allocates the string, and the caller has to free it.
    ASSERT_EQ(munge_encode(&bare, ctx, nullptr, 0), EMUNGE_SUCCESS);
    munge_ctx_destroy(ctx);
    LoopbackTcpPair tcp;
    TransactionHeader header;
    header.credential = bare;
    free(bare);
    ConnectionAuthenticator auth(tcp.server->fd(), settings);
    string refusal;
    EXPECT_FALSE(auth.authenticate(header, refusal));
    EXPECT_STREQ(refusal.data(), "authentication refused: the credential names no receiver (payload \"\")");

    // a process that does not know who it is takes no credential at all
    SecuritySettings nobody = settings;
    // The credential is addressed to settings.receiver, which the other tests show being accepted,
    // so the refusal here comes from the empty receiver alone.
    nobody.receiver = {};
    LoopbackTcpPair again;
    TransactionHeader h2;
    string error;
    ASSERT_TRUE(credential_for_connection(again.client->fd(), settings, settings.receiver, h2.credential, error));
    ConnectionAuthenticator none(again.server->fd(), nobody);
    EXPECT_FALSE(none.authenticate(h2, refusal));
    EXPECT_STREQ(refusal.data(), "authentication refused: this process takes no credentials");
}

// Works on error codes alone and uses no fixture, so it runs without a MUNGE service. An
// unreachable service reads "cannot authenticate", which keeps an outage apart from a credential
// that was refused.
TEST(MungeRefusalTest, EachFailureHasItsReason) {
    struct Case {
        int error;
        const char* text;
    } cases[] = {
        {EMUNGE_SOCKET, "cannot authenticate: the MUNGE service is not available"},
        {EMUNGE_CRED_EXPIRED, "authentication refused: the credential has expired"},
        {EMUNGE_CRED_REPLAYED, "authentication refused: the credential has been used before"},
        {EMUNGE_CRED_REWOUND, "authentication refused: the credential was made in the future"},
    };
    for (const Case& c : cases) EXPECT_STREQ(munge_refusal(c.error).data(), c.text);
    EXPECT_TRUE(strstr(munge_refusal(EMUNGE_CRED_INVALID).data(), "the credential is not valid"));
}


// A process standing for emulated machines takes a credential addressed to
// one of them only on a connection that reached that machine's address
// (the pair's 127.0.0.1 is emu0001's in the hosts file here), and only for
// its own daemon kind; the refusal names the receiver it does have.
TEST_F(MungeCredentialTest, AnEmulatedMachineReceivesOnlyAtItsOwnAddress) {
    // mkdtemp writes the chosen name into this buffer, so it has to be a writable array.
    char pattern[] = "/tmp/emuhostsXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string hosts = std::string(pattern) + "/hosts";
    FILE* f = fopen(hosts.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("127.0.0.1 emu0001\n127.77.0.2 emu0002\n", f);
    fclose(f);
    ASSERT_EQ(set_hosts_file(hosts), "");
    const struct {
        const char* what;
        std::vector<std::string> emulated;
        CredentialReceiver to;
        bool accepted;
    } cases[] = {
        {"the machine the connection reached", {"emu0001", "emu0002"}, {CV_XactCM, "emu0001"}, true},
        {"another emulated machine", {"emu0001", "emu0002"}, {CV_XactCM, "emu0002"}, false},
        {"a machine this process does not emulate", {"emu0002"}, {CV_XactCM, "emu0001"}, false},
        {"another daemon kind on the machine", {"emu0001"}, {CV_XactMaster, "emu0001"}, false},
        {"no emulation", {}, {CV_XactCM, "emu0001"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The copy keeps the socket and the process's own receiver, so the rows differ only in the
        // emulated list and the addressee.
        SecuritySettings emulating = settings;
        emulating.emulated_machines = c.emulated;
        LoopbackTcpPair tcp;
        TransactionHeader header;
        header.host = "node1";
        string error;
        ASSERT_TRUE(credential_for_connection(tcp.client->fd(), emulating, c.to, header.credential, error))
            << error.data();
        ConnectionAuthenticator auth(tcp.server->fd(), emulating);
        string refusal;
        EXPECT_EQ(auth.authenticate(header, refusal), c.accepted) << refusal.data();
        if (!c.accepted) {
            EXPECT_NE(std::string(refusal.data()).find("not for cm on cm-host.example"), std::string::npos);
        }
    }
    // Drop the setting before the file it names is deleted.
    set_hosts_file("");
    std::system((std::string("rm -rf ") + pattern).c_str());
}

}  // namespace
