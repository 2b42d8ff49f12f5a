#include <gtest/gtest.h>

#include <algorithm>
#include <vector>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pwd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "config/Machine.h"
#include "PeerKit.h"
#include "lib/fwork/TransactionTestSupport.h"
#include "support/Bounds.h"
#include "support/Sockets.h"
#include "support/ExecPlan.h"

namespace {



int connectTcp(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Connects once the daemon's listener is up (up to 30 s).
int connectTcpOnceListening(int port) {
    int fd = -1;
    for (int i = 0; i < 3000 && (fd = connectTcp(port)) < 0; ++i) usleep(10000);
    return fd;
}

int connectUnix(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Runs Corv_negotiator from the build tree as a child with its own
// configuration: the etc/ default with every directory moved into a private
// temporary one.
class NegotiatorProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/cmprogXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        const std::string source = __FILE__;
        etc = source.substr(0, source.rfind("/tests/cm/")) + "/etc";
        char self[PATH_MAX] = {0};
        ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
        const std::string exe = self;
        program = exe.substr(0, exe.rfind("/tests/")) + "/cm/Corv_negotiator";
        ASSERT_EQ(access(program.c_str(), X_OK), 0) << program;
    }
    void TearDown() override {
        // a daemon left running by a failed assertion would hold the test's
        // output open and keep the test run from ending
        for (pid_t pid : running) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        Machine::clear_machine_table();   // the kits put this host in it
        std::system(("rm -rf " + dir).c_str());
    }

    // The etc/ configuration with its directories in `dir`, its ports free
    // ones, and `extra`, whose keywords replace those of etc/; the keywords
    // of `left_out` are not copied.
    void writeConfiguration(const std::string& extra, const std::vector<std::string>& left_out = {}) {
        std::ifstream in(etc + "/Corv_config");
        std::ostringstream text;
        std::string line;
        while (std::getline(in, line)) {
            if (line.find("_DIRECTORY") != std::string::npos) continue;
            const std::string keyword = line.substr(0, line.find_first_of(" ="));
            if (!keyword.empty() && keyword[0] != '#' && extra.find(keyword + " =") != std::string::npos) continue;
            if (std::find(left_out.begin(), left_out.end(), keyword) != left_out.end()) continue;
            text << line << "\n";
        }
        for (const char* key : {"LOG_DIRECTORY", "SPOOL_DIRECTORY", "EXECUTE_DIRECTORY", "COMM_DIRECTORY"})
            if (extra.find(std::string(key) + " =") == std::string::npos) text << key << " = " << dir << "\n";
        text << "CM_STREAM_PORT = " << stream_port << "\nCM_COLLECTOR_STREAM_PORT = " << collector_port
             << "\nMASTER_STREAM_PORT = " << master_port << "\n";
        text << "DEBUGFLAGS = D_CM\n" << extra;
        std::ofstream(dir + "/Corv_config") << text.str();
        std::ifstream admin(etc + "/Corv_admin");
        std::ofstream(dir + "/Corv_admin") << admin.rdbuf();
    }

    pid_t start() {
        test_support::ExecPlan plan(program, {"Corv_negotiator"});
        plan.setenv("CORV_CONFIG", dir + "/Corv_config");
        const pid_t pid = fork();
        if (pid == 0) plan.exec();
        if (pid > 0) running.push_back(pid);
        return pid;
    }

    std::string log() {
        std::ifstream in(dir + "/NegotiatorLog");
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Waits for the banner's second line, or for the child to end; answers
    // true when the banner is there and the child still runs.
    bool waitForBanner(pid_t pid) {
        for (int i = 0; i < 3000; ++i) {
            if (log().find("CORV_NEGOTIATOR STARTING UP") != std::string::npos) return true;
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                forget(pid);
                return false;
            }
            usleep(10000);
        }
        return false;
    }

    // Waits until `fragment` is in the log, or the child ends.
    bool waitForLog(pid_t pid, const char* fragment) {
        for (int i = 0; i < 3000; ++i) {
            if (log().find(fragment) != std::string::npos) return true;
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                forget(pid);
                return false;
            }
            usleep(10000);
        }
        return false;
    }

    std::string unixPath() const { return dir + "/Corv_negotiator_stream"; }

    int stop(pid_t pid, int sig = SIGTERM) {
        kill(pid, sig);
        int status = 0;
        waitpid(pid, &status, 0);
        forget(pid);
        return status;
    }
    // The daemon has ended and been reaped.
    void forget(pid_t pid) { running.erase(std::remove(running.begin(), running.end(), pid), running.end()); }

    std::string dir, etc, program;
    std::vector<pid_t> running;   // daemons started and not yet stopped
    int stream_port = freePort(), collector_port = freePort(), master_port = freePort();
};

TEST_F(NegotiatorProgramTest, DefaultConfigurationLogsBannerAndParameters) {
    writeConfiguration("");
    const pid_t pid = start();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitForBanner(pid)) << log();
    const int status = stop(pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string text = log();
    for (const char* line : {"*************************************************\n",
                             "***       CORV_NEGOTIATOR STARTING UP        ***\n", "Min_CM_cycle_delay = 5\n",
                             "Max_CM_cycle_delay = 60\n",
                             "The BACKFILL scheduler will be used, the bitmap is currently 32 bit long .\n",
                             "CM Rescan Queue Interval = 15\n", "Negotiator Parallel Hold Interval = 300\n",
                             "CM Remove Completed Interval = 0\n", "CM Reject Defer Interval = 60\n",
                             "CM Loadavg Increment = 0.500000\n", "Machine Update Interval = 300\n",
                             "CM Recalculate sysprio Interval = 0\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    // etc/ gives both priority expressions.
    EXPECT_EQ(text.find("expression not specified"), std::string::npos);
    EXPECT_LT(text.find("Min_CM_cycle_delay"), text.find("CORV_NEGOTIATOR STARTING UP"));
}

TEST_F(NegotiatorProgramTest, ConfigurationThatJoinsClustersIsRefused) {
    writeConfiguration("");
    std::ofstream(dir + "/Corv_admin", std::ios::app) << "cluster alpha {\n    LOCAL = true\n}\n";
    const pid_t pid = start();
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    forget(pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_NE(log().find("does not serve a multicluster"), std::string::npos) << log();
    EXPECT_EQ(log().find("CORV_NEGOTIATOR STARTING UP"), std::string::npos);
}

std::string ownUserName();

// A local user listening on the master's port while the master is down
// receives the daemon's notice, whose credential is fresh and of the
// daemons' user. Presented to the central manager with a code only a daemon
// may send, it is refused: it is addressed to the master.
TEST_F(NegotiatorProgramTest, ACredentialTakenFromTheNoticeToTheMasterIsRefusedByTheCentralManager) {
    const char* munge = getenv("CORV_MUNGE_SOCKET");
    if (!munge || !*munge) GTEST_SKIP() << "CORV_MUNGE_SOCKET is not set";
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(master_port));
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
    ASSERT_EQ(listen(listener, 4), 0);
    writeConfiguration(std::string("MUNGE_SOCKET = ") + munge + "\nDAEMON_USER = " + ownUserName() + "\n");
    const pid_t pid = start();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitForBanner(pid)) << log();

    pollfd ready{listener, POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 10000), 1) << log();
    const int taken = accept(listener, nullptr, nullptr);
    close(listener);
    ASSERT_GE(taken, 0);
    TransactionHeader notice;
    {
        FileDesc desc(taken);
        CvStream in(&desc, XDR_DECODE);
        in.set_timeout(10000);
        ASSERT_TRUE(notice.decode(in));
    }
    ASSERT_EQ(route_command(notice.route), static_cast<unsigned>(CMnotifyCmd));
    ASSERT_FALSE(notice.credential.empty());

    const int fd = connectTcpOnceListening(stream_port);
    ASSERT_GE(fd, 0);
    TestClient relay(fd);
    ASSERT_TRUE(relay.send(ScheddInfoCmd, 1, notice.credential));
    EXPECT_EQ(relay.ack(), -1);
    EXPECT_TRUE(waitForLog(pid, "authentication refused: the credential is meant for master on ")) << log();
    EXPECT_EQ(log().find("no transaction is served for command ScheddInfoCmd"), std::string::npos) << log();
    const int status = stop(pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// An unauthenticated peer's header names a host with a line break and a
// line of the daemon's own after it: the refusal shows the name escaped, on
// the refusal's line, as a claim beside the connection's address.
TEST_F(NegotiatorProgramTest, AHostNameCannotForgeALogLine) {
    writeConfiguration("");
    const pid_t pid = start();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitForBanner(pid)) << log();
    const int fd = connectTcpOnceListening(stream_port);
    ASSERT_GE(fd, 0);
    {
        FileDesc desc(fd);
        CvStream out(&desc, XDR_ENCODE);
        TransactionHeader forged;
        forged.route = ScheddInfoCmd;
        forged.protocol_version = 231;
        forged.host = "node1\n12/26 21:00:00 Killed by SIGTERM\r\x1b[2K";
        int payload = 1;
        ASSERT_TRUE(forged.encode(out) && out.route(payload) && out.endofrecord(TRUE));
        EXPECT_TRUE(waitForLog(pid, "from 127.0.0.1 (claims to be \"node1\\n12/26 21:00:00 Killed by SIGTERM\\r\\x1b[2K\")"))
            << log();
    }
    std::istringstream lines(log());
    for (std::string line; std::getline(lines, line);) {
        // the text shows only inside the refusal that names it as a claim
        if (line.find("Killed by SIGTERM") != std::string::npos) {
            EXPECT_NE(line.find("claims to be \"node1\\n12/26"), std::string::npos) << line;
        }
        EXPECT_NE(line.rfind("12/26 21:00:00 Killed", 0), 0u) << line;
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    }
    const int status = stop(pid);
    ASSERT_TRUE(WIFEXITED(status));
}

// A start refused because of what is at the log's path ends at once with
// status 1 and the reason on standard error: a link, a FIFO (which would
// block the open until somebody reads it), a log directory another user
// could swap. Under AddressSanitizer the exit status also shows that what
// the configuration made was freed (a leak would end it with 23).
TEST_F(NegotiatorProgramTest, WhatCannotBeTheLogEndsTheStartWithStatusOne) {
    const struct {
        const char* what;
        std::function<void(const std::string& dir)> plant;
        const char* extra;
        const char* reason;
    } cases[] = {
        {"a link at the log's path",
         [](const std::string& d) { ASSERT_EQ(symlink((d + "/elsewhere").c_str(), (d + "/NegotiatorLog").c_str()), 0); },
         "", "Unable to open the log"},
        {"a FIFO at the log's path",
         [](const std::string& d) { ASSERT_EQ(mkfifo((d + "/NegotiatorLog").c_str(), 0600), 0); }, "",
         "Unable to open the log"},
        {"a log directory under a parent others can write",
         [](const std::string& d) {
             ASSERT_EQ(mkdir((d + "/open").c_str(), 0700), 0);
             ASSERT_EQ(chmod((d + "/open").c_str(), 0777), 0);
         },
         "LOG_DIRECTORY = @TEST@/open/log\n", "the log directory can be replaced by another user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::system(("rm -rf " + dir + "/* " + dir + "/.??*").c_str());
        c.plant(dir);
        std::string extra = c.extra;
        if (const size_t at = extra.find("@TEST@"); at != std::string::npos) extra.replace(at, 6, dir);
        writeConfiguration(extra);
        const std::string err = dir + "/stderr";
        test_support::ExecPlan plan(program, {"Corv_negotiator"});
        plan.setenv("CORV_CONFIG", dir + "/Corv_config");
        const pid_t pid = fork();
        if (pid == 0) {
            const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || dup2(fd, 2) < 0) _exit(126);
            plan.exec();
        }
        ASSERT_GT(pid, 0);
        running.push_back(pid);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        forget(pid);
        std::ifstream in(err);
        std::ostringstream text;
        text << in.rdbuf();
        ASSERT_TRUE(WIFEXITED(status)) << text.str();
        EXPECT_EQ(WEXITSTATUS(status), 1) << text.str();
        EXPECT_NE(text.str().find(c.reason), std::string::npos) << text.str();
        EXPECT_EQ(text.str().find("LeakSanitizer"), std::string::npos) << text.str();
    }
}

// The backfill scheduler runs: named, or as the default when the keyword
// is left out, the daemon starts, says which scheduler it uses and runs its
// cycles.
TEST_F(NegotiatorProgramTest, TheBackfillSchedulerStartsNamedOrByDefault) {
    for (const bool named : {true, false}) {
        SCOPED_TRACE(named ? "SCHEDULER_TYPE = BACKFILL" : "SCHEDULER_TYPE left out");
        writeConfiguration(named ? "SCHEDULER_TYPE = BACKFILL\n" : "", {"SCHEDULER_TYPE"});
        std::remove((dir + "/NegotiatorLog").c_str());
        const pid_t pid = start();
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(waitForBanner(pid)) << log();
        EXPECT_TRUE(waitForLog(pid, "CV: Do_hard_dispatching_time = ")) << log();
        const int status = stop(pid);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_NE(log().find("The BACKFILL scheduler will be used"), std::string::npos) << log();
        EXPECT_EQ(log().find("cannot run that scheduler yet"), std::string::npos) << log();
    }
}

// The external scheduler's kind starts: the daemon runs with its own
// scheduler switched off and waits for start requests.
TEST_F(NegotiatorProgramTest, TheExternalSchedulerKindStarts) {
    writeConfiguration("SCHEDULER_TYPE = API\n");
    const pid_t pid = start();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitForBanner(pid)) << log();
    const int status = stop(pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(log().find("The API scheduler will be used"), std::string::npos) << log();
    EXPECT_EQ(log().find("cannot run that scheduler yet"), std::string::npos) << log();
}

// Each listener hands what it accepts to the connection server: the Unix
// socket's peer is known by the kernel, so its request reaches the command
// table, which refuses the code it does not serve yet; a TCP request without
// a credential is refused by the authentication, naming its code.
TEST_F(NegotiatorProgramTest, EveryListenerServesItsConnections) {
    writeConfiguration("");
    const pid_t pid = start();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitForBanner(pid)) << log();
    int unix_fd = -1;
    for (int i = 0; i < 3000 && (unix_fd = connectUnix(unixPath())) < 0; ++i) usleep(10000);
    ASSERT_GE(unix_fd, 0) << log();
    {
        TestClient c(unix_fd);
        ASSERT_TRUE(c.send(JobBindCmd, 1));
        EXPECT_EQ(c.ack(), -1);
    }
    EXPECT_TRUE(waitForLog(pid, "no transaction is served for command JobBindCmd (126); refused")) << log();
    const struct {
        int port;
        AllCommands code;
    } tcp[] = {{stream_port, QueryMachinesCmd}, {collector_port, QueryClassesCmd}};
    // Refusals are logged once per peer and interval: only the first
    // listener's is written, the second is counted.
    bool first = true;
    for (const auto& listener : tcp) {
        const int fd = connectTcpOnceListening(listener.port);
        ASSERT_GE(fd, 0) << listener.port;
        TestClient c(fd);
        ASSERT_TRUE(c.send(listener.code, 1));
        EXPECT_EQ(c.ack(), -1);
        const std::string line = std::string("carries no credential: ") + transaction_name(listener.code);
        if (first) {
            EXPECT_TRUE(waitForLog(pid, line.c_str())) << listener.port << "\n" << log();
        }
        first = false;
    }
    const int status = stop(pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

std::string ownUserName() {
    const passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "";
}

// With a MUNGE service the daemon and its peers prove who they are over
// TCP: the master on this machine hears the daemon's notice, and a peer's
// request on each of the three listeners reaches the command table, which
// refuses the codes it does not serve yet. The schedd's report is a code
// only a daemon may send: it passes because the kit runs as the daemons'
// user on a machine of the cluster.
TEST_F(NegotiatorProgramTest, PeersReachEveryListenerAndTheMasterHearsTheNotice) {
    const char* munge = getenv("CORV_MUNGE_SOCKET");
    if (!munge || !*munge) GTEST_SKIP() << "CORV_MUNGE_SOCKET is not set";
    PeerKit master(CV_XactMaster);
    master_port = master.listenTcp(0, "0.0.0.0");
    ASSERT_GT(master_port, 0);
    writeConfiguration(std::string("MUNGE_SOCKET = ") + munge + "\nDAEMON_USER = " + ownUserName() + "\n");
    const pid_t pid = start();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitForBanner(pid)) << log();

    const auto notice = master.waitFor(CMnotifyCmd, test_support::scaledMs(10000));
    ASSERT_NE(notice, nullptr) << log();
    EXPECT_EQ(route_daemon(notice->route), static_cast<unsigned>(CV_XactCM));
    EXPECT_EQ(notice->identity_source, "munge");
    EXPECT_EQ(notice->uid, geteuid());
    EXPECT_TRUE(notice->payload.bytes.empty()) << notice->payload.describe();

    PeerKit schedd(CV_XactSchedd);
    const struct {
        PeerAddress to;
        AllCommands code;
    } requests[] = {{PeerAddress::tcp("127.0.0.1", stream_port), MakeReservationCmd},
                    {PeerAddress::tcp("127.0.0.1", collector_port), QueryReservationsCmd},
                    {PeerAddress::tcp("127.0.0.1", stream_port), SendEnergyAwareInfoTransaction},
                    {PeerAddress::unixSocket(unixPath()), JobBindCmd}};
    for (const auto& r : requests) {
        const PeerSendResult result = schedd.send(r.to, r.code, {peer_int(1)}, false);
        EXPECT_TRUE(result.sent) << result.error;
        const std::string line = std::string("no transaction is served for command ") + transaction_name(r.code) +
                                 " (" + std::to_string(r.code) + "); refused";
        EXPECT_TRUE(waitForLog(pid, line.c_str())) << r.to.port << " " << r.to.unix_path << "\n" << log();
    }
    EXPECT_EQ(log().find("not authorised"), std::string::npos) << log();
    EXPECT_EQ(log().find("authentication refused"), std::string::npos) << log();

    const int status = stop(pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(log().find("Killed by SIGTERM\n"), std::string::npos) << log();
}

TEST_F(NegotiatorProgramTest, SignalsEndTheDaemonWithStatusZero) {
    writeConfiguration("");
    const struct {
        int sig;
        const char* line;
    } cases[] = {{SIGTERM, "Killed by SIGTERM\n"}, {SIGINT, "Killed by SIGINT\n"}};
    for (const auto& c : cases) {
        const pid_t pid = start();
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(waitForBanner(pid)) << log();
        // the signals are set once the daemon starts its threads
        ASSERT_TRUE(waitForLog(pid, "Creating ThreadPool")) << log();
        // SIGPIPE is ignored, not an end.
        kill(pid, SIGPIPE);
        const int status = stop(pid, c.sig);
        ASSERT_TRUE(WIFEXITED(status)) << c.line;
        EXPECT_EQ(WEXITSTATUS(status), 0) << c.line;
        EXPECT_NE(log().find(c.line), std::string::npos) << log();
        std::remove((dir + "/NegotiatorLog").c_str());
    }
}

TEST_F(NegotiatorProgramTest, PortAlreadyInUseEndsTheDaemonWithFailure) {
    for (int* port : {&stream_port, &collector_port}) {
        int taken = -1;
        *port = boundSocket(taken);
        ASSERT_GT(*port, 0);
        ASSERT_EQ(listen(taken, 1), 0);
        writeConfiguration("");
        const pid_t pid = start();
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        forget(pid);
        close(taken);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_NE(WEXITSTATUS(status), 0);
        // The collector listener is known by its service name.
        const std::string listener =
            port == &collector_port ? std::string("Corv_negotiator_collector") : "*:" + std::to_string(*port);
        const std::string reason = "cannot listen on " + listener + ": bind: Address already in use";
        EXPECT_NE(log().find(reason), std::string::npos) << log();
        EXPECT_EQ(log().find("Killed by"), std::string::npos);
        std::remove((dir + "/NegotiatorLog").c_str());
        *port = freePort();
    }
}

// A sanitizer's daemon starts many times slower; it also reports a use
// after free on the first run that meets it, so fewer runs do.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSignalRuns = 20;
#else
constexpr int kSignalRuns = 100;
#endif

// A SIGHUP leaves the reconfiguration to the negotiator thread, which
// replaces the RAS module, while the SIGTERM right behind it shuts the daemon
// down on the signal thread, which finalizes the module it found. Run after
// run the two meet at another point; every run ends with status 0. The
// backfill scheduler's first cycle fills a RAS file, so the module being
// replaced may have its merge program running.
TEST_F(NegotiatorProgramTest, SighupFollowedAtOnceBySigtermEndsTheDaemonWithStatusZero) {
    for (const char* scheduler : {"HOLD_AND_DEFER", "BACKFILL"}) {
        writeConfiguration(std::string("RAS_TRACE_FLAGS = DP\nSCHEDULER_TYPE = ") + scheduler + "\n");
        for (int run = 0; run < kSignalRuns; ++run) {
            SCOPED_TRACE(std::string(scheduler) + " run " + std::to_string(run));
            const pid_t pid = start();
            ASSERT_GT(pid, 0);
            // the signals are set once the daemon starts its threads
            ASSERT_TRUE(waitForLog(pid, "Creating ThreadPool")) << log();
            kill(pid, SIGHUP);
            const int status = stop(pid, SIGTERM);
            ASSERT_TRUE(WIFEXITED(status)) << "status 0x" << std::hex << status << "\n" << log();
            ASSERT_EQ(WEXITSTATUS(status), 0) << log();
            ASSERT_NE(log().find("Killed by SIGTERM\n"), std::string::npos) << log();
            std::remove((dir + "/NegotiatorLog").c_str());
        }
    }
}

}  // namespace
