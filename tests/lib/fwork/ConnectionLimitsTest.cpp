// The connection server against peers that hold on: too many connections,
// a flood of refusals, a record trickled byte by byte, and a process that
// runs out of descriptors.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "StreamTestSupport.h"
#include "TransactionTestSupport.h"
#include "fwork/CommandTable.h"
#include "fwork/ConnectionServer.h"
#include "fwork/ListenInfo.h"
#include "fwork/NetProcess.h"
#include "lib/security/IdentityTestSupport.h"
#include "support/LogCapture.h"
#include "support/Sockets.h"

namespace {

// True when the peer has closed `fd`: it reads end of input within the
// bound that only guards against a hang.
bool closed_by_peer(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return false;
    char c;
    return read(fd, &c, 1) == 0;
}

class ConnectionLimitsTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        probe().reset();
        table.enter(QueryJobsCmd, "QueryJobs", CommandDriver<AckTransaction>::run);
    }

    CommandTable table;
    SecuritySettings settings;
};

// Connections over the total cap or over their peer's cap are closed at
// once and logged once; those admitted are served; the server's end shuts
// the silent ones down instead of waiting out their time-out.
TEST_F(ConnectionLimitsTest, ConnectionsOverTheCapsAreClosedAtOnceAndLoggedOnce) {
    struct Case {
        const char* what;
        ConnectionLimits limits;
        const char* line;
    } cases[] = {
        {"per peer", {10, 2}, "2 connections from this peer are open, the most one peer may have"},
        {"in all", {2, 10}, "2 connections are open, the most the daemon serves"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sink.clear();
        std::vector<SocketPair> pairs(5);   // one peer: this user on the Unix-domain socket
        {
            ConnectionServer server(table, settings);
            server.set_limits(c.limits);
            for (size_t i = 0; i < pairs.size(); ++i)
                EXPECT_EQ(server.start_connection(pairs[i].b.release()) >= 0, i < 2) << i;
            for (size_t i = 2; i < pairs.size(); ++i) EXPECT_TRUE(closed_by_peer(pairs[i].a->fd())) << i;
            EXPECT_EQ(server.live_connections(), 2);
            EXPECT_EQ(sink.count(c.line), 1) << sink.text();
            EXPECT_TRUE(sink.contains("a connection from local user ")) << sink.text();

            TestClient client(dup(pairs[0].a->fd()));
            ASSERT_TRUE(client.send(QueryJobsCmd, 1));
            EXPECT_EQ(client.ack(), 2);
        }
        EXPECT_TRUE(closed_by_peer(pairs[1].a->fd()));   // silent, with a minute left of its time-out
    }
}

// A peer that opens connection after connection without a credential costs
// the log one line per interval.
TEST_F(ConnectionLimitsTest, RepeatedRefusalsOfAnUnauthenticatedPeerAreLoggedOnce) {
    ConnectionServer server(table, settings);
    for (int i = 0; i < 5; ++i) {
        LoopbackTcpPair tcp;
        ASSERT_GE(server.start_connection(tcp.server.release()), 0);
        TestClient client(dup(tcp.client->fd()));
        ASSERT_TRUE(client.send(QueryJobsCmd, 1));
        EXPECT_EQ(client.ack(), -1);
    }
    EXPECT_EQ(sink.count("carries no credential"), 1) << sink.text();
    EXPECT_TRUE(sink.contains("QueryJobsCmd from 127.0.0.1 (claims to be ")) << sink.text();
    EXPECT_EQ(probe().ran, 0);
}

// Descriptors for the child's listener: its limit is lowered, then raised
// to the hard one as start-up does, then lowered again so that silent
// connections use every descriptor up. The child reports on `report`.
[[noreturn]] void run_starved_listener(const std::string& path, int report) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    rlimit low = limit;
    low.rlim_cur = 48;
    setrlimit(RLIMIT_NOFILE, &low);
    const long raised = NetProcess::raiseDescriptorLimit();
    rlimit now{};
    getrlimit(RLIMIT_NOFILE, &now);
    const char raised_ok = raised == static_cast<long>(now.rlim_cur) && now.rlim_cur == limit.rlim_max ? 'r' : 'n';
    (void)!write(report, &raised_ok, 1);
    setrlimit(RLIMIT_NOFILE, &low);

    static CommandTable table;
    static SecuritySettings settings;
    static ConnectionServer server(table, settings);
    server.set_limits({100000, 100000});
    auto* listener = new UnixListenInfo(path.c_str());
    std::promise<int> opened;
    start_listener_thread(*listener, server, [&](int rc) { opened.set_value(rc); });
    const char ready = opened.get_future().get() == 0 ? 'l' : 'x';
    (void)!write(report, &ready, 1);
    for (;;) pause();
}


// With every descriptor of the listening process taken by silent peers, a
// new peer is told at once that it is not served (its connection closes),
// instead of waiting in the backlog for a descriptor to come free.
TEST(DescriptorExhaustionTest, ANewPeerIsClosedAtOnceWhenTheListenerHasNoDescriptorLeft) {
#ifdef CORV_UNDEFINED_SANITIZER
    // That checker opens a pipe to read an object whose type it meets for
    // the first time; with no descriptor left it reports a sound virtual
    // call as one on a bad object.
    GTEST_SKIP() << "the undefined-behaviour checker needs free descriptors";
#endif
    char tmpl[] = "/tmp/corv-starved.XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string path = dir + "/sock/cm";
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(report[0]);
        run_starved_listener(path, report[1]);
    }
    close(report[1]);
    char got[2] = {};
    ASSERT_EQ(read(report[0], got, 1), 1);
    ASSERT_EQ(read(report[0], got + 1, 1), 1);
    EXPECT_EQ(got[0], 'r') << "the soft limit was not raised to the hard one";
    ASSERT_EQ(got[1], 'l');

    std::vector<int> silent;
    for (int i = 0; i < 60; ++i) {   // more than the child has descriptors
        const int fd = connect_unix(path);
        if (fd >= 0) silent.push_back(fd);
    }
    const int late = connect_unix(path);
    ASSERT_GE(late, 0);
    EXPECT_TRUE(closed_by_peer(late));

    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(late);
    for (int fd : silent) close(fd);
    close(report[0]);
    EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

}  // namespace
