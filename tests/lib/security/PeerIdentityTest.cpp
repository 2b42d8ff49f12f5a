/*
 * Exercises how the peer of a connection gets its identity: from the socket itself in the Unix
 * domain, or from a credential in the transaction header over TCP. Both ends of a pair belong to
 * the test process, so a local peer must turn out to have its own uid and gid. The TCP tests
 * follow the refusals on the receiving and the sending side.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include "IdentityTestSupport.h"
#include "lib/fwork/StreamTestSupport.h"
#include "security/ConnectionAuthenticator.h"
#include "security/PeerIdentity.h"
#include "util/Printer.h"

namespace {

class PeerIdentityTest : public ::testing::Test {
protected:
    void SetUp() override {
        printer.setSink(&sink);
        old = Printer::setDefPrinter(&printer);
        // A path with no socket behind it keeps the results the same whether or not the machine
        // runs a MUNGE service.
        settings.munge_socket = "/nonexistent/corv-munge.socket";
    }
    void TearDown() override { Printer::setDefPrinter(old); }
    Printer printer;
    CaptureSink sink;
    Printer* old = nullptr;
    SecuritySettings settings;
};

TEST_F(PeerIdentityTest, UnixSocketPeerIsOurselves) {
    SocketPair sp;
    string error;
    PeerIdentity id = PeerIdentity::from_unix_socket(sp.a->fd(), error);
    ASSERT_TRUE(id.established()) << error.data();
    EXPECT_EQ(id.uid, getuid());
    EXPECT_EQ(id.gid, getgid());
    EXPECT_STREQ(id.user.data(), getpwuid(getuid())->pw_name);
    EXPECT_STREQ(identity_source_name(id.source), "unix-peercred");
}

TEST_F(PeerIdentityTest, NoPeerCredentialsOutsideTheUnixDomain) {
    LoopbackTcpPair tcp;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FileDesc r(fds[0]), w(fds[1]);
    // Two ways to fail: a socket of another family and a descriptor that is no socket at all. Both
    // must end in the same error with the source left at "none".
    for (int fd : {tcp.server->fd(), r.fd()}) {
        string error;
        PeerIdentity id = PeerIdentity::from_unix_socket(fd, error);
        EXPECT_FALSE(id.established());
        EXPECT_STREQ(identity_source_name(id.source), "none");
        EXPECT_TRUE(strstr(error.data(), "not a Unix-domain socket")) << error.data();
    }
}

TEST_F(PeerIdentityTest, LocalConnectionNeedsNoCredential) {
    SocketPair sp;
    ConnectionAuthenticator auth(sp.a->fd(), settings);
    TransactionHeader header;
    header.credential = "ignored on a local socket";
    string refusal;
    ASSERT_TRUE(auth.authenticate(header, refusal)) << refusal.data();
    EXPECT_EQ(auth.identity().uid, getuid());
    header.credential.clear();
    EXPECT_TRUE(auth.authenticate(header, refusal));
    // Starts non-empty, so the check below proves that the sending side clears it for a local
    // connection.
    std::string cred = "x";
    string error;
    EXPECT_TRUE(credential_for_connection(sp.b->fd(), settings, settings.receiver, cred, error));
    EXPECT_TRUE(cred.empty());
}

TEST_F(PeerIdentityTest, TcpWithoutCredentialOrServiceIsRefused) {
    LoopbackTcpPair tcp;
    ConnectionAuthenticator auth(tcp.server->fd(), settings);
    TransactionHeader header;
    header.host = "node7";
    header.route = 31;
    string refusal;
    EXPECT_FALSE(auth.authenticate(header, refusal));
    EXPECT_TRUE(strstr(refusal.data(), "carries no credential")) << refusal.data();
    EXPECT_FALSE(sink.contains("node7")) << sink.text();   // the connection server logs refusals
    EXPECT_FALSE(auth.identity().established());

    std::string cred;
    string error;
    EXPECT_FALSE(credential_for_connection(tcp.client->fd(), settings, settings.receiver, cred, error));
    EXPECT_STREQ(error.data(), "cannot authenticate: the MUNGE service is not available");
    // With a credential present the refusal changes from the missing credential to the missing
    // service, so the header is looked at first.
    header.credential = "MUNGE:AwQFAAB:";
    EXPECT_FALSE(auth.authenticate(header, refusal));
    EXPECT_STREQ(refusal.data(), "cannot authenticate: the MUNGE service is not available");
}

}  // namespace
