/*
 * Drives ConnectionServer over real sockets, either through listeners on threads of their own or
 * by serving one end of a socket pair on the test's thread. A request has to pass the header
 * decode and the check of its sender before CommandTable runs it, and the probe, the client's
 * acknowledgement and the log show how far it came. Further tests open Unix listeners on awkward
 * paths and map peer addresses to machines.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "lib/fwork/StreamTestSupport.h"
#include "lib/fwork/TransactionTestSupport.h"
#include "config/ConfigKeywords.h"
#include "config/Machine.h"
#include "process/CommandTable.h"
#include "process/ConnectionServer.h"
#include "process/ListenInfo.h"
#include "fwork/TransActionCounter.h"
#include "fwork/RouteWords.h"
#include "security/ConnectionAuthenticator.h"
#include "support/LogCapture.h"
#include "thread/Thread.h"
#include "support/Sockets.h"

namespace {

std::string temp_dir() {
    char tmpl[] = "/tmp/corv-listen.XXXXXX";
    return mkdtemp(tmpl);
}

// The server sees later changes to the fixture's table and settings, which is why SetUp can fill
// them after the server is built and a test can change admin_user between two connections.
class ConnectionServerTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        probe().reset();
        table.enter(QueryJobsCmd, "QueryJobs", CommandDriver<AckTransaction>::run);
        table.enter(JobStartedCmd, "JobStarted", CommandDriver<AckTransaction>::run);
        // Without the variable the setting stays as it is, and the TCP test skips its credential
        // half if that is empty.
        if (const char* munge = getenv("CORV_MUNGE_SOCKET")) settings.munge_socket = munge;
        settings.receiver = {CV_XactCM, "cm-host"};
        // Taken before any listener starts, so that TearDown can tell when the threads caused by
        // the test have ended.
        baseline = Thread::runningThreads();
        dir = temp_dir();
    }
    void TearDown() override {
        // The order matters: stop the listeners, let the connection threads finish, and only then
        // delete the ListenInfo objects and clear the machine table, which those threads may still
        // be using.
        for (ListenInfo* l : listeners) {
            l->wakeUp();
            l->waitTillInactive();
        }
        while (Thread::runningThreads() > baseline) std::this_thread::yield();   // connection threads done
        for (ListenInfo* l : listeners) delete l;
        Machine::clear_machine_table();
        std::string rm = "rm -rf " + dir;
        EXPECT_EQ(system(rm.c_str()), 0);
        LogCaptureTest::TearDown();
    }
    // Starts a listener and waits for its open; answers the open's result.
    int startListener(ListenInfo* l) {
        listeners.push_back(l);
        // Shared with the callback, so the promise survives even if this function returns while
        // set_value() is still finishing.
        auto opened = std::make_shared<std::promise<int>>();
        EXPECT_GE(start_listener_thread(*l, server, [opened](int rc) { opened->set_value(rc); }), 0);
        return opened->get_future().get();
    }
    // Serves one connection on this thread, the client end being `client`.
    void serveSocketPair(const std::function<void(TestClient&)>& client) {
        SocketPair pair;
        std::thread peer([&] {
            TestClient c(dup(pair.a->fd()));
            // With the original gone, the duplicate held by the client is the last descriptor of
            // this end, so the server sees the peer leave when the client is done.
            pair.a.reset();
            client(c);
        });
        // Ownership of the descriptor passes to serve(), which returns once the connection is
        // over.
        server.serve(pair.b.release());
        peer.join();
    }

    // The table and the settings must stay declared before the server, since members are
    // initialised in this order and the server is built from both.
    CommandTable table;
    SecuritySettings settings;
    ConnectionServer server{table, settings};
    std::vector<ListenInfo*> listeners;
    int baseline = 0;
    std::string dir;
};

TEST_F(ConnectionServerTest, UnixSocketServesSeveralTransactionsAndRefusesUnknownCodes) {
    // The directory "sock" does not exist yet, so the open has to create it as well.
    std::string path = dir + "/sock/cm";
    ASSERT_EQ(startListener(new UnixListenInfo(path.c_str())), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Any local user may connect to the socket, but the directory's 0755 lets nobody except its
    // owner replace it.
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    ASSERT_EQ(stat((dir + "/sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    TestClient c(connect_unix(path));
    for (int i = 0; i < 3; ++i) {
        // The high bits lie beside the command code and must not disturb the lookup. The answers
        // 1, 2 and 3 all come over one connection.
        ASSERT_TRUE(c.send(0x38000000u | QueryJobsCmd, i));
        EXPECT_EQ(c.ack(), i + 1);
    }
    EXPECT_EQ(probe().ran, 3);
    ASSERT_TRUE(c.send(QueryMachinesCmd, 0));   // nothing serves it
    EXPECT_EQ(c.ack(), -1);                      // the connection is closed
    EXPECT_EQ(probe().ran, 3);
    EXPECT_TRUE(sink.contains("QueryMachinesCmd (32)"));
}

TEST_F(ConnectionServerTest, ADaemonCodeIsServedOnlyForTheSystemUserOnAConfiguredMachine) {
    passwd* me = getpwuid(geteuid());
    ASSERT_NE(me, nullptr);
    // Makes the account running the test the system user, so the refusal below can come only from
    // the machine not being configured.
    settings.admin_user = me->pw_name;
    // This host is not in the machine table: a transient machine, which
    // may send user codes but not daemon codes.
    serveSocketPair([](TestClient& c) {
        ASSERT_TRUE(c.send(QueryJobsCmd, 1));
        EXPECT_EQ(c.ack(), 2);
        ASSERT_TRUE(c.send(JobStartedCmd, 1));
        EXPECT_EQ(c.ack(), -1);
    });
    EXPECT_EQ(probe().ran, 1);
    EXPECT_TRUE(sink.contains("only a daemon of the cluster may send it"));

    // Entering this host in the machine table is the one change before the same daemon code is
    // accepted.
    Machine* local = Machine::get_machine(official_hostname().data());
    serveSocketPair([](TestClient& c) {
        ASSERT_TRUE(c.send(JobStartedCmd, 1));
        EXPECT_EQ(c.ack(), 2);
    });
    EXPECT_EQ(probe().ran, 2);
    EXPECT_EQ(local->transactionCounter().getData(TransActionCounter::TOTAL_IN_TRANSACTIONS), 1);
    EXPECT_EQ(local->getLastKnownVersion(), 200);
    local->rel_ref(nullptr);

    if (geteuid() != 0) {   // root is the system user whatever the settings say
        settings.admin_user = "";   // now an ordinary user on a configured machine
        serveSocketPair([](TestClient& c) {
            ASSERT_TRUE(c.send(JobStartedCmd, 1));
            EXPECT_EQ(c.ack(), -1);
        });
        EXPECT_EQ(probe().ran, 2);
    }
    // Holds over all the connections above, refused ones included.
    EXPECT_EQ(probe().built, probe().destroyed);
}

TEST_F(ConnectionServerTest, AStalledOrMalformedPeerEndsOnlyItsConnection) {
    // The client end stays open while serve() runs, so a silent peer never gives an end of file
    // and only the timeout brings the call back.
    server.set_timeout(100);
    // The last word of the third record claims a host name of 0x00100000 (1048576) bytes, with
    // none following. It must be refused on the length alone.
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"silent peer", {}},
        {"half a record mark", {0x80, 0x00}},
        {"host name over its limit", record({0, 0, 0, 31, 0, 0, 0, 200, 0, 0x10, 0, 0})},
    };
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        SocketPair pair;
        if (!bytes.empty()) {
            ASSERT_EQ(pair.a->write(bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        }
        server.serve(pair.b.release());   // returns: the thread is free again
    }
    EXPECT_EQ(probe().built, 0);
    EXPECT_TRUE(sink.contains("malformed transaction header"));
    EXPECT_TRUE(sink.contains("no transaction from"));
}

TEST_F(ConnectionServerTest, TcpNeedsACredential) {
    // Port 0 lets the kernel pick a free port, which the open has to store in tcp->port for the
    // clients below.
    auto* tcp = new InetListenInfo("127.0.0.1", 0);
    ASSERT_EQ(startListener(tcp), 0);
    ASSERT_GT(tcp->port, 0);
    {
        TestClient c(connect_tcp(tcp->port));
        ASSERT_TRUE(c.send(QueryJobsCmd, 1));
        EXPECT_EQ(c.ack(), -1);
        EXPECT_EQ(probe().ran, 0);
    }
    if (settings.munge_socket.length() == 0) GTEST_SKIP() << "CORV_MUNGE_SOCKET is not set";
    TestClient c(connect_tcp(tcp->port));
    std::string credential;
    string error;
    // The credential is made for this connection's descriptor, so it can be had only after
    // connecting.
    ASSERT_TRUE(credential_for_connection(c.desc->fd(), settings, settings.receiver, credential, error)) << error.data();
    ASSERT_TRUE(c.send(QueryJobsCmd, 1, credential));
    EXPECT_EQ(c.ack(), 2);
    ASSERT_TRUE(c.send(QueryJobsCmd, 5));   // later transactions may carry none
    EXPECT_EQ(c.ack(), 6);
}

TEST_F(ConnectionServerTest, TheUnixSocketDirectoryMustBeOursAndWritableByNobodyElse) {
    // One state of the path before an open: prepare() sets it up, expected is 0 or the errno value
    // the open answers, and path_kept says whether a file stands at the path afterwards.
    struct Case {
        const char* what;
        std::function<void(const std::string& dir, const std::string& path)> prepare;
        int expected;
        bool path_kept;
    };
    // The umask can cut the mode given to mkdir(), so the first case needs chmod() to be sure of
    // 0777.
    const Case cases[] = {
        {"directory others can write", [](const std::string& d, const std::string&) { mkdir(d.c_str(), 0777); chmod(d.c_str(), 0777); }, EPERM, false},
        {"a regular file in the way", [](const std::string& d, const std::string& p) { mkdir(d.c_str(), 0755); close(creat(p.c_str(), 0600)); }, EEXIST, true},
        {"our stale socket", [](const std::string& d, const std::string& p) {
             mkdir(d.c_str(), 0755);
             // Goes out of scope with the lambda, so nobody is listening on the path when the new
             // open runs.
             UnixListenInfo old(p.c_str());
             ASSERT_EQ(old.open(), 0);
         }, 0, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string d = dir + "/d" + std::to_string(n++);
        std::string p = d + "/sock";
        c.prepare(d, p);
        UnixListenInfo info(p.c_str());
        EXPECT_EQ(info.open(), c.expected);
        EXPECT_EQ(access(p.c_str(), F_OK) == 0, c.path_kept);
    }
    // A live listener's socket is not taken over.
    std::string live = dir + "/live";
    // Stays open until the test ends. A stale and a live socket both leave a file at the path, so
    // the open must tell them apart by whether someone still listens.
    UnixListenInfo first(live.c_str());
    ASSERT_EQ(first.open(), 0);
    UnixListenInfo second(live.c_str());
    EXPECT_EQ(second.open(), EADDRINUSE);
}

TEST(ResolvePeerMachineTest, APeerIsItsConfiguredMachineOnlyWhenItsAddressMatches) {
    // The machine table is shared by the whole process and no fixture clears it here, so the test
    // empties it before and after.
    Machine::clear_machine_table();
    Machine* local = Machine::get_machine(official_hostname().data());
    Machine* localhost = Machine::get_machine("localhost");
    auto inet = [](const char* ip) {
        sockaddr_storage s{};
        auto* in = reinterpret_cast<sockaddr_in*>(&s);
        in->sin_family = AF_INET;
        inet_pton(AF_INET, ip, &in->sin_addr);
        return s;
    };
    // A peer's address, the host name its header claims, and the machine that must come out.
    struct Case {
        const char* ip;
        const char* host;
        Machine* expected;   // null: a transient machine
        const char* transient_name;
    };
    const Case cases[] = {
        {"127.0.0.1", "", local, nullptr},
        {"10.1.2.3", "localhost", nullptr, "10.1.2.3"},   // a header that claims another host
        {"10.1.2.3", "", nullptr, "10.1.2.3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ip);
        bool configured = false;
        Machine* m = resolve_peer_machine(inet(c.ip), sizeof(sockaddr_in), string(c.host), configured);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(configured, c.expected != nullptr);
        if (c.expected) {
            EXPECT_EQ(m, c.expected);
        } else {
            EXPECT_STREQ(m->name.data(), c.transient_name);
        }
        // The resolved machine comes with a reference, configured or transient, which has to be
        // given back.
        m->rel_ref(nullptr);
    }
    local->rel_ref(nullptr);
    localhost->rel_ref(nullptr);
    Machine::clear_machine_table();
}

}  // namespace
