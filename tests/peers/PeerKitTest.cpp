#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "util/FileDesc.h"
#include "sdo/IntegerElement.h"
#include "process/CommandTable.h"
#include "process/ConnectionServer.h"
#include "sdo/CvStream.h"
#include "process/InboundTransAction.h"
#include "process/ListenInfo.h"
#include "fwork/TransactionHeader.h"
#include "config/ConfigKeywords.h"
#include "config/Machine.h"
#include "PeerKit.h"
#include "PeerScript.h"
#include "support/Bounds.h"
#include "support/Sockets.h"

namespace {

// mkdtemp fills in the X's of the local array and returns a pointer into it; the string return
// type copies the name before the array goes out of scope.
std::string temp_dir() {
    char tmpl[] = "/tmp/corv-peer.XXXXXX";
    return mkdtemp(tmpl);
}


class PeerKitTest : public ::testing::Test {
protected:
    void SetUp() override { dir = temp_dir(); }
    void TearDown() override {
        Machine::clear_machine_table();   // the kits put this host in it
        std::string rm = "rm -rf " + dir;
        EXPECT_EQ(system(rm.c_str()), 0);
    }
    std::string dir;
};

TEST_F(PeerKitTest, RecordsWhatTheLibrarysConnectionCodeSends) {
    PeerKit kit(CV_XactCM);
    const std::string path = dir + "/cm";
    ASSERT_EQ(kit.listenUnix(path), 0);

    // The client side is built by hand from the library's stream classes, so the kit is checked
    // against the real encoding and not against its own sender.
    FileDesc desc(connect_unix(path));
    ASSERT_GE(desc.fd(), 0);
    CvStream s(&desc, XDR_ENCODE);
    TransactionHeader h;
    h.route = make_route_flag(JobStartedCmd, CV_XactSchedd, 3);
    h.protocol_version = 200;
    h.host = "schedd.example";
    IntegerElement five(5);
    // Header and elements go out as one record, which endofrecord(TRUE) ends and flushes; without
    // it the bytes could stay in the stream's buffer while the kit waits. The chain stops at the
    // first step that fails.
    ASSERT_TRUE(h.encode(s) && s.route(five) && s.route(*peer_string("x")) && s.endofrecord(TRUE));
    // A payload that is not elements is kept as its bytes.
    h.route = make_route_flag(CMnotifyCmd, CV_XactSchedd, 0);
    // XDR writes an unsigned int with its high byte first on any host, so the kit must hold de ad
    // be ef in that order.
    unsigned int raw = 0xdeadbeef;
    ASSERT_TRUE(h.encode(s) && s.route(raw) && s.endofrecord(TRUE));

    auto started = kit.waitFor(JobStartedCmd, test_support::scaledMs(5000));
    ASSERT_NE(started, nullptr);
    EXPECT_EQ(started->route, make_route_flag(JobStartedCmd, CV_XactSchedd, 3));
    EXPECT_EQ(route_daemon(started->route), static_cast<unsigned int>(CV_XactSchedd));
    EXPECT_EQ(started->protocol_version, 200);
    EXPECT_EQ(started->host, "schedd.example");
    // Both ends of the socket are in this process, so the kernel's peer credentials name our own
    // effective user.
    EXPECT_EQ(started->uid, geteuid());
    EXPECT_EQ(started->identity_source, "unix-peercred");
    EXPECT_TRUE(started->payload.decoded);
    EXPECT_EQ(started->payload.describe(), "int 5, string \"x\"");

    auto notice = kit.waitFor(CMnotifyCmd, test_support::scaledMs(5000));
    ASSERT_NE(notice, nullptr);
    EXPECT_FALSE(notice->payload.decoded);
    EXPECT_EQ(notice->payload.bytes, (std::vector<unsigned char>{0xde, 0xad, 0xbe, 0xef}));
    EXPECT_EQ(notice->payload.describe(), "raw 4 bytes");
    EXPECT_EQ(kit.received().size(), 2u);
    EXPECT_EQ(kit.waitFor(CMnotifyCmd, 0), nullptr);   // each one is handed out once
}

// Reads one element and answers its value plus one.
std::atomic<int> driver_runs{0};
class IncrementTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    // The acknowledgement goes out only if the element decoded; a failed read is noted and ends
    // the command without a reply. The value is copied into v before the element is discarded, so
    // 41 comes back as 42.
    void do_command() override {
        ++driver_runs;
        last_route = routeFlag();
        Element* e = nullptr;
        int v = 0;
        if (!noteResult(Element::route_decode(*stream, e))) return;
        e->to_int(v);
        discard_new_element(e);
        noteResult(send_ack(v + 1));
    }
    // Static, so the test can read the route after the exchange without holding the transaction
    // object.
    static inline std::atomic<unsigned int> last_route{0};
};

TEST_F(PeerKitTest, SendsToACommandTableDrivenListenerWhoseDriverRuns) {
    CommandTable table;
    table.enter(QueryJobsCmd, "QueryJobs", CommandDriver<IncrementTransaction>::run);
    SecuritySettings settings;
    ConnectionServer server(table, settings);
    const std::string path = dir + "/daemon";
    UnixListenInfo listener(path.c_str());
    std::promise<int> opened;
    // The callback hands the result of opening the socket to the promise. Waiting on its future
    // below keeps the send from racing the listener thread.
    ASSERT_GE(start_listener_thread(listener, server, [&](int rc) { opened.set_value(rc); }), 0);
    ASSERT_EQ(opened.get_future().get(), 0);

    PeerKit kit(CV_XactStartd);
    const PeerSendResult r = kit.send(PeerAddress::unixSocket(path), QueryJobsCmd, {peer_int(41)});
    EXPECT_TRUE(r.sent);
    EXPECT_TRUE(r.replied);
    EXPECT_EQ(r.ack(), 42);
    // The counter is global and never reset, so 1 holds only while this is the one place in the
    // process that runs the driver.
    EXPECT_EQ(driver_runs, 1);
    EXPECT_EQ(route_daemon(IncrementTransaction::last_route), static_cast<unsigned int>(CV_XactStartd));

    // The listener thread works with locals of this test, so it is woken and waited for before
    // they are destroyed.
    listener.wakeUp();
    listener.waitTillInactive();
}

TEST_F(PeerKitTest, AScriptedReplyReachesTheSender) {
    struct Case {
        const char* what;
        PeerReply reply;
        bool replied;
        const char* described;
        int ack;
    };
    // An ack of -1 means that no acknowledgement value is checked for that case. The int64 is 2 to
    // the 40th, 1099511627776, which would not survive being cut to 32 bits.
    const Case cases[] = {
        {"ack", PeerReply::acknowledge(7), true, "raw 4 bytes", 7},
        {"records", PeerReply::withRecords({{peer_string("up"), peer_int64(1L << 40)}}), true,
         "string \"up\", int64 1099511627776", -1},
        {"nothing", PeerReply::none(), false, "", -1},
    };
    PeerKit central(CV_XactCM, 300);
    const std::string path = dir + "/central";
    ASSERT_EQ(central.listenUnix(path), 0);
    const int port = central.listenTcp(0);
    ASSERT_GT(port, 0);
    PeerKit schedd(CV_XactSchedd, 300);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Set anew in each round for the same code, so the reply under test is the one from this
        // case.
        central.onCode(CMnotifyCmd, c.reply);
        const PeerSendResult r = schedd.send(PeerAddress::unixSocket(path), CMnotifyCmd, {peer_int(1)});
        EXPECT_TRUE(r.sent);
        EXPECT_EQ(r.replied, c.replied);
        if (c.replied) {
            EXPECT_EQ(r.reply.describe(), c.described);
        }
        if (c.ack >= 0) {
            EXPECT_EQ(r.ack(), c.ack);
        }
        // Taking the transaction out here also keeps it from satisfying the wait of a later round.
        ASSERT_NE(central.waitFor(CMnotifyCmd, test_support::scaledMs(5000)), nullptr);
    }
    // Over TCP the sender proves its identity with a MUNGE credential.
    if (!getenv("CORV_MUNGE_SOCKET")) GTEST_SKIP() << "CORV_MUNGE_SOCKET is not set";
    central.onCode(CMnotifyCmd, PeerReply::acknowledge(1));
    EXPECT_EQ(schedd.send(PeerAddress::tcp("127.0.0.1", port), CMnotifyCmd, {}).ack(), 1);
    auto t = central.waitFor(CMnotifyCmd, test_support::scaledMs(5000));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->identity_source, "munge");
    EXPECT_EQ(t->uid, geteuid());

    // The credential names its receiver: a master takes only one addressed
    // to a master.
    PeerKit master(CV_XactMaster);
    const int master_port = master.listenTcp(0);
    ASSERT_GT(master_port, 0);
    master.onCode(CMnotifyCmd, PeerReply::acknowledge(2));
    // This address leaves the receiver kind at its default, and the missing acknowledgement shows
    // as -1. The next send differs only in naming a master as receiver, and gets 2.
    EXPECT_EQ(schedd.send(PeerAddress::tcp("127.0.0.1", master_port), CMnotifyCmd, {}).ack(), -1);
    PeerAddress to_master = PeerAddress::tcp("127.0.0.1", master_port);
    to_master.receiver_kind = CV_XactMaster;
    EXPECT_EQ(schedd.send(to_master, CMnotifyCmd, {}).ack(), 2);
    ASSERT_NE(master.waitFor(CMnotifyCmd, test_support::scaledMs(5000)), nullptr);
    EXPECT_EQ(master.waitFor(CMnotifyCmd, 0), nullptr);   // the first never reached the table
}

TEST(PeerScriptTest, MalformedStepsAreRefusedWithTheirLine) {
    const std::pair<const char*, const char*> cases[] = {
        {"listen udp 5", "line 1: not a step: listen"},
        {"\nsend tcp:host 67", "line 2: not a step: send"},
        {"expect 67 int", "line 1: element int has no value"},
        {"reply 67 records string \"open", "line 1: unterminated quote"},
        {"send unix:/x 67 int 99999999999", "line 1: not a 32-bit integer: 99999999999"},
        {"expect 99999 int 1", "line 1: not a step: expect"},
        {"send tcp:h:5/nobody 67", "line 1: not a step: send"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        PeerScript script;
        std::string error;
        EXPECT_FALSE(script.parse(text, error));
        EXPECT_EQ(error, message);
    }
}

// The program, as a child process, runs a script and reports each step.
class CvPeerRun {
public:
    // The path is taken from this test's own executable, so it does not depend on the working
    // directory: /b/tests/x/t gives /b/tests/x/../peers/kit/cvpeer.
    static std::string program() {
        char self[PATH_MAX] = {0};
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        // readlink does not terminate what it writes, so its returned length sets the string's
        // size; a failure gives an empty string.
        std::string exe(self, n > 0 ? n : 0);
        return exe.substr(0, exe.rfind('/')) + "/../peers/kit/cvpeer";
    }
    // Runs `script` and answers the exit status; `out` gets standard output
    // and standard error.
    static int run(const std::string& dir, const std::string& script, std::string& out) {
        // The temporary stream closes at the end of the statement, so the whole script is on disk
        // before the child opens it.
        std::ofstream(dir + "/script") << script;
        std::string cmd = program() + " -k master -t 2000 " + dir + "/script 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        if (!p) return -1;
        char buf[512];
        while (fgets(buf, sizeof buf, p)) out += buf;
        // pclose waits for the child and gives its wait status, from which the exit code is taken;
        // -1 stands for a command that could not be started or did not exit normally.
        const int status = pclose(p);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_F(PeerKitTest, TheProgramRunsAScriptEndToEnd) {
    const std::string path = dir + "/m";
    std::string out;
    // One child plays both sides, so the script listens and sets its reply before it sends to its
    // own socket. The quoted string checks that a space inside quotes stays part of one element.
    const std::string script = "# the master answers itself\n"
                               "listen unix " + path + "\n"
                               "reply 67 ack 3\n"
                               "send unix:" + path + " 67 int 5 string \"a b\"\n"
                               "ack 3\n"
                               "expect 67 int 5 string \"a b\"\n";
    EXPECT_EQ(CvPeerRun::run(dir, script, out), 0) << out;
    EXPECT_NE(out.find("listening unix " + path + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("reply to 67: raw 4 bytes\n"), std::string::npos) << out;
    EXPECT_NE(out.find("int 5, string \"a b\"\n"), std::string::npos) << out;

    // The run appends to its output argument, so text from the first script has to go before the
    // second is checked.
    out.clear();
    const std::string wrong = "listen unix " + path + "\n"
                              "notify unix:" + path + " 67 int 6\n"
                              "expect 67 int 5\n";
    EXPECT_EQ(CvPeerRun::run(dir, wrong, out), 1) << out;
    EXPECT_NE(out.find("line 3: expected int 5, received int 6"), std::string::npos) << out;
}

}  // namespace
