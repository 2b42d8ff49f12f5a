// The connection server against peers that hold on: too many connections,
// a flood of refusals, a record trickled byte by byte, and a process that
// runs out of descriptors.
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "process/CommandTable.h"
#include "process/ConnectionServer.h"
#include "process/ListenInfo.h"
#include "process/NetProcess.h"
#include "fwork/RouteWords.h"
#include "security/ConnectionAuthenticator.h"
#include "config/ConfigKeywords.h"
#include "config/Machine.h"
#include "StreamTestSupport.h"
#include "TransactionTestSupport.h"
#include "lib/security/IdentityTestSupport.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/Sockets.h"
#include "support/ForkAlone.h"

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

// Connections that have not authenticated give their slots up to newer
// ones, oldest first, over their peer's cap or over the total cap; the
// newer ones are served; the server's end shuts the silent ones down
// instead of waiting out their time-out.
TEST_F(ConnectionLimitsTest, SilentConnectionsOverTheCapsMakeRoomForNewerOnesOldestFirst) {
    struct Case {
        const char* what;
        ConnectionLimits limits;
    } cases[] = {
        {"per peer", {10, 2}},
        {"in all", {2, 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sink.clear();
        std::vector<SocketPair> pairs(5);   // one peer: this user on the Unix-domain socket
        {
            ConnectionServer server(table, settings);
            server.set_limits(c.limits);
            // One at a time: each waits until the one it displaced has ended.
            for (size_t i = 0; i < pairs.size(); ++i) {
                ASSERT_TRUE(eventually([&] { return server.live_connections() <= 2; })) << i;
                EXPECT_GE(server.start_connection(pairs[i].b.release()), 0) << i;
            }
            for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(closed_by_peer(pairs[i].a->fd())) << i;
            EXPECT_EQ(sink.count("that had not authenticated was closed to make room for a newer one"), 1)
                << sink.text();
            EXPECT_TRUE(sink.contains("a connection from local user ")) << sink.text();

            TestClient newest(dup(pairs[4].a->fd()));
            ASSERT_TRUE(newest.send(QueryJobsCmd, 1));
            EXPECT_EQ(newest.ack(), 2);
        }
        EXPECT_TRUE(closed_by_peer(pairs[3].a->fd()));  // silent, with seconds left of its time-out
    }
}

// Once authenticated, a connection counts in its own pool (here the users'):
// one over that pool's caps is closed after its header, before it is served.
TEST_F(ConnectionLimitsTest, AuthenticatedConnectionsOverTheirPoolsCapsAreClosed) {
    struct Case {
        const char* what;
        ConnectionLimits limits;
        const char* line;
    } cases[] = {
        {"per peer", {10, 2}, "2 users' connections from this peer are open, the most one peer may have"},
        {"in all", {2, 10}, "2 users' connections are open, the most the daemon serves"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sink.clear();
        probe().reset();
        ConnectionServer server(table, settings);
        server.set_limits(c.limits);
        std::vector<std::unique_ptr<TestClient>> clients;
        for (int i = 0; i < 3; ++i) {
            SocketPair pair;
            ASSERT_GE(server.start_connection(pair.b.release()), 0);
            clients.push_back(std::make_unique<TestClient>(dup(pair.a->fd())));
            ASSERT_TRUE(clients.back()->send(QueryJobsCmd, 1));
            EXPECT_EQ(clients.back()->ack(), i < 2 ? 2 : -1) << i;
        }
        EXPECT_EQ(probe().ran, 2);
        EXPECT_EQ(sink.count(c.line), 1) << sink.text();
    }
}

// The uid of the ordinary user the silent peer runs as.
uid_t nobody_uid() {
    const passwd* pw = getpwnam("nobody");
    return pw ? pw->pw_uid : static_cast<uid_t>(-1);
}

// An ordinary user's process on this machine: opens `count` connections to
// `port` and sends nothing on them, reports 'o' once they are open, then
// the number of them the daemon closed within `bound_ms`. It runs in a
// child forked beside the listener's threads, so it makes system calls
// only: `silent` has room for the `count` descriptors and `uid` was looked
// up before the fork.
[[noreturn]] void run_silent_user(uid_t uid, int port, int* silent, int count, int bound_ms, int report) {
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(3);
    for (int i = 0; i < count; ++i) silent[i] = connect_tcp(port);
    const char opened = 'o';
    (void)!write(report, &opened, 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    unsigned char closed = 0;
    for (int i = 0; i < count; ++i) {
        const int fd = silent[i];
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        char c;
        if (fd >= 0 && poll(&p, 1, std::max<int>(0, static_cast<int>(left.count()))) == 1 && read(fd, &c, 1) <= 0)
            ++closed;
    }
    (void)!write(report, &closed, 1);
    _exit(0);
}

// An ordinary user on the daemons' machine holds as many silent TCP
// connections as one peer may have: a daemon's order from the same address
// is still served, and the silent ones end at the header time-out, long
// before the time-out of an authenticated connection.
TEST_F(ConnectionLimitsTest, AUsersSilentConnectionsDoNotShutADaemonOfTheSameAddressOut) {
    if (geteuid() != 0 || nobody_uid() == static_cast<uid_t>(-1)) GTEST_SKIP() << "needs root and the user nobody";
    if (const char* munge = getenv("CORV_MUNGE_SOCKET")) settings.munge_socket = munge;
    if (settings.munge_socket.length() == 0) GTEST_SKIP() << "CORV_MUNGE_SOCKET is not set";
    settings.receiver = {CV_XactCM, "cm-host"};
    Machine::clear_machine_table();
    Machine* here = Machine::get_machine(official_hostname().data());  // the daemon's machine is configured
    ASSERT_NE(here, nullptr);

    const int cap = ConnectionLimits::DEFAULT_MAX_PER_PEER;
    ConnectionServer server(table, settings);
    server.set_limits(ConnectionLimits{});
    auto* tcp = new InetListenInfo("127.0.0.1", 0);
    std::promise<int> opened;
    ASSERT_GE(start_listener_thread(*tcp, server, [&](int rc) { opened.set_value(rc); }), 0);
    ASSERT_EQ(opened.get_future().get(), 0);

    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const int bound_ms = ConnectionServer::DEFAULT_TIMEOUT_MS - 10 * 1000;
    const uid_t nobody = nobody_uid();
    std::vector<int> silent(static_cast<size_t>(cap), -1);
    const int port = tcp->port;
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(report[0]);
        run_silent_user(nobody, port, silent.data(), cap, bound_ms, report[1]);
    }
    close(report[1]);
    char got = 0;
    ASSERT_EQ(read(report[0], &got, 1), 1);
    ASSERT_EQ(got, 'o');
    // The daemon waits until the listener took every silent one.
    ASSERT_TRUE(eventually([&] { return server.live_connections() == cap; })) << server.live_connections();

    TestClient daemon(connect_tcp(tcp->port));
    std::string credential;
    string error;
    ASSERT_TRUE(credential_for_connection(daemon.desc->fd(), settings, settings.receiver, credential, error))
        << error.data();
    ASSERT_TRUE(daemon.send(QueryJobsCmd, 1, credential));
    EXPECT_EQ(daemon.ack(), 2);
    EXPECT_EQ(probe().ran, 1);

    unsigned char closed = 0;
    EXPECT_EQ(read(report[0], &closed, 1), 1);
    EXPECT_EQ(closed, cap) << "silent connections outlived the header time-out";
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(report[0]);
    EXPECT_TRUE(sink.contains("no transaction from ")) << sink.text();
    EXPECT_TRUE(sink.contains(" within 5000 ms")) << sink.text();

    tcp->wakeUp();
    tcp->waitTillInactive();
    server.end_connections();
    delete tcp;
    here->rel_ref(nullptr);
    Machine::clear_machine_table();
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
    const pid_t pid = test_support::forkAlone();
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
