// Three masters as processes on one box, each with the daemons it starts in
// a UTS and network namespace of its own (cm1, cm2, cm3 on a bridge), with
// their own log, spool, communication and RAS directories and one cluster
// configuration: the central manager list, the resource manager list and
// the manager list of their region are all "cm1 cm2 cm3". The central
// manager is a recording script, the resource and region managers the
// stand-in manager program. Needs root, the ip tool and
// a MUNGE service (the masters speak TCP).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fwork/AllCommands.h"
#include "sdo/CvStream.h"
#include "config/OutboundTransAction.h"
#include "sdo/PeerProtocolVersion.h"
#include "sdo/RouteFlag.h"
#include "fwork/RouteWords.h"
#include "fwork/TransactionHeader.h"
#include "PeerKit.h"
#include "support/Bounds.h"
#include "support/ForkAlone.h"
#include "support/NetNamespaces.h"
#include "support/TextFiles.h"

namespace {

using test_support::NamespaceHosts;

constexpr int kStreamPort = 9616;
constexpr int kDgramPort = 9617;

using test_support::countOf;
using test_support::readFile;
using test_support::writeFile;

// Waits for `done` within the bound, scaled for this build and the load.
bool waitFor(const std::function<bool()>& done, int quiet_seconds) {
    return test_support::waitScaled(done, quiet_seconds);
}

// The heartbeat interval: long enough that a loaded machine or a sanitizer
// build does not let a live master look silent.
int heartbeatSeconds() { return test_support::kSanitized ? 4 : 2; }
constexpr int kRetries = 3;

class FailoverCluster : public ::testing::Test {
protected:
    void SetUp() override {
        const char* munge = std::getenv("CORV_MUNGE_SOCKET");
        if (!munge || !*munge) GTEST_SKIP() << "CORV_MUNGE_SOCKET is not set (scripts/munge-test-env.sh)";
        munge_ = munge;
        if (const std::string why = NamespaceHosts::isolate(); !why.empty()) GTEST_SKIP() << why;
        char self[PATH_MAX] = {0};
        ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
        const std::string exe(self);
        build_ = exe.substr(0, exe.rfind("/tests/"));
        char tmpl[] = "/tmp/corv-failover-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        chmod(dir_.c_str(), 0755);
        std::string hosts, admin = "machine default {\n}\nregion east {\n    REGION_MGR_LIST = cm1 cm2 cm3\n}\n";
        for (int n = 1; n <= 3; ++n) {
            const std::string name = "cm" + std::to_string(n);
            hosts += NamespaceHosts::address(n) + " " + name + "\n";
            admin += "machine " + name +
                     " {\n    SCHEDD_RUNS_HERE = false\n    STARTD_RUNS_HERE = false\n    REGION = east\n}\n";
        }
        writeFile(dir_ + "/hosts", hosts);
        writeFile(dir_ + "/Corv_admin", admin);
        for (int n = 1; n <= 3; ++n) addHost("cm" + std::to_string(n), n);
    }

    void TearDown() override {
        hosts_.reset();
        if (dir_.empty()) return;
        if (const char* keep = std::getenv("CORV_E2E_KEEP"); keep && *keep && HasFailure())
            std::system(("cp -a " + dir_ + " " + keep + "/").c_str());
        std::system(("rm -rf " + dir_).c_str());
    }

    std::string hostDir(const std::string& name) { return dir_ + "/" + name; }

    void addHost(const std::string& name, int n) {
        const std::string why = hosts_->addHost(name, n);
        ASSERT_EQ(why, "");
        const std::string d = hostDir(name);
        for (const char* sub : {"", "/log", "/comm", "/spool", "/execute", "/ras"}) mkdir((d + sub).c_str(), 0755);
        // The central manager records its starts and its end.
        writeFile(d + "/cm.sh",
                  "#!/bin/sh\nif [ \"$1\" = -v ]; then echo cm; exit 0; fi\n"
                  "trap 'echo \"$$ ended\" >> " +
                      d +
                      "/cm.starts; exit 0' TERM\n"
                      "echo \"$$ started\" >> " +
                      d + "/cm.starts\nwhile true; do sleep 0.1; done\n",
                  0755);
        writeFile(d + "/mail.sh", "#!/bin/sh\n{ echo \"ARGS: $*\"; cat; echo '=== END'; } >> " + d + "/mail.txt\n",
                  0755);
        std::ostringstream c;
        c << "CENTRAL_MANAGER_LIST = cm1 cm2 cm3\nRESOURCE_MANAGER_LIST = cm1 cm2 cm3\n"
          << "ADMINISTRATOR_LIST = root\nADMIN_FILE = " << dir_ << "/Corv_admin\nHOSTS_FILE = " << dir_ << "/hosts\n"
          << "LOG_DIRECTORY = " << d << "/log\nCOMM_DIRECTORY = " << d << "/comm\nSPOOL_DIRECTORY = " << d
          << "/spool\nEXECUTE_DIRECTORY = " << d << "/execute\nRAS_DIRECTORY = " << d << "/ras\n"
          << "MASTER = " << build_ << "/master/Corv_master\nNEGOTIATOR = " << d << "/cm.sh\nNEGOTIATOR_LOG = cm.log\n"
          << "RESOURCE_MGR = " << build_ << "/tests/corv_standin_manager\nRESOURCE_MGR_LOG = resd.log\n"
          << "REGION_MGR = " << build_ << "/tests/corv_standin_manager\nREGION_MGR_LOG = regmgr.log\n"
          << "MAIL = " << d << "/mail.sh\nMUNGE_SOCKET = " << munge_ << "\nMASTER_STREAM_PORT = " << kStreamPort
          << "\nMASTER_DGRAM_PORT = " << kDgramPort << "\nFAILOVER_HEARTBEAT_INTERVAL = " << heartbeatSeconds()
          << "\nFAILOVER_HEARTBEAT_RETRIES = " << kRetries << "\nDEBUGFLAGS = D_CM\nRESTARTS_PER_HOUR = 60\n";
        writeFile(d + "/Corv_config", c.str());
    }

    void startMaster(const std::string& name) {
        std::vector<std::string> env{"CORV_CONFIG=" + hostDir(name) + "/Corv_config", "CORV_MUNGE_SOCKET=" + munge_};
        // A sanitizer build's masters report where the run asks them to.
        for (const char* options : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
            if (const char* value = std::getenv(options)) env.push_back(std::string(options) + "=" + value);
        const int rc = hosts_->run(name, {build_ + "/master/Corv_master"}, env);
        ASSERT_EQ(rc, 0) << log(name);
    }

    std::string log(const std::string& name) { return readFile(hostDir(name) + "/log/MasterLog"); }
    std::string cmStarts(const std::string& name) { return readFile(hostDir(name) + "/cm.starts"); }
    std::string resdLog(const std::string& name) { return readFile(hostDir(name) + "/log/resd.log"); }
    std::string regmgrLog(const std::string& name) { return readFile(hostDir(name) + "/log/regmgr.log"); }
    std::string record(const std::string& name, const char* file) { return readFile(hostDir(name) + "/log/" + file); }
    std::string ras(const std::string& name) { return readFile(hostDir(name) + "/ras/MASTER.RAS"); }
    std::string mail(const std::string& name) { return readFile(hostDir(name) + "/mail.txt"); }

    // A quiet machine needs about two time-outs to notice a silent master.
    int takeOverBound() { return 2 * heartbeatSeconds() * kRetries + 20; }

    // cm1 runs both managers; cm2 and cm3 watch it.
    void startTheCluster() {
        startMaster("cm1");
        ASSERT_TRUE(waitFor([&] { return countOf(cmStarts("cm1"), "started") == 1; }, 30)) << log("cm1");
        ASSERT_TRUE(waitFor([&] { return countOf(resdLog("cm1"), "notice sent") == 1; }, 30)) << log("cm1");
        ASSERT_TRUE(waitFor([&] { return countOf(regmgrLog("cm1"), "notice sent") == 1; }, 30)) << log("cm1");
        startMaster("cm2");
        startMaster("cm3");
        for (const char* alternate : {"cm2", "cm3"})
            ASSERT_TRUE(waitFor(
                [&] {
                    const std::string l = log(alternate);
                    return l.find("Received CMheartbeat from machine = cm1") != std::string::npos &&
                           l.find("Received RESDheartbeat from machine = cm1") != std::string::npos &&
                           l.find("Received RegMgrheartbeat from machine = cm1") != std::string::npos;
                },
                30))
                << log(alternate);
    }

    // The bytes of a heartbeat datagram whose header names `host`.
    static std::string heartbeatClaiming(const char* host) {
        CvStream stream(XDR_ENCODE);
        TransactionHeader header;
        header.route = make_route_flag(CMheartbeatCmd, CV_XactMaster, 0);
        header.protocol_version = CV_UNVERSIONED_PEER_VERSION;
        header.host = host;
        stream.set_route_flag(header.route);
        if (!header.encode(stream) || !stream.endofrecord(TRUE)) return "";
        return std::string(stream.memory_data(), stream.memory_size());
    }

    std::unique_ptr<NamespaceHosts> hosts_ = std::make_unique<NamespaceHosts>();
    std::string dir_, build_, munge_;
};

// The primary's machine stops: the first live alternate takes the three
// managers over, the second stays in stand-by; a forged heartbeat does not make the
// active alternate step down; the primary's return makes it retire.
TEST_F(FailoverCluster, AnAlternateTakesOverAndRetiresWhenThePrimaryReturns) {
    startTheCluster();
    ASSERT_TRUE(hosts_->killProcessesIn("cm1"));

    ASSERT_TRUE(waitFor(
        [&] {
            const std::string r = ras("cm2");
            return countOf(cmStarts("cm2"), "started") == 1 && countOf(resdLog("cm2"), "notice sent") == 1 &&
                   countOf(regmgrLog("cm2"), "notice sent") == 1 && record("cm2", "Corv_CM") == "cm2" &&
                   record("cm2", "Corv_RESD") == "cm2" && record("cm2", "Corv_RegMgr") == "cm2" &&
                   r.find("CV001003") != std::string::npos && r.find("CV001004") != std::string::npos &&
                   r.find("CV001005") != std::string::npos;
        },
        takeOverBound()))
        << log("cm2");
    const std::string taken = log("cm2");
    EXPECT_NE(taken.find("NOT receiving heartbeat from central manager cm1"), std::string::npos);
    EXPECT_NE(taken.find("Alternate central manager cm2 will become an active central manager"), std::string::npos);
    EXPECT_NE(taken.find("Alternate resource manager cm2 will become an active resource manager"), std::string::npos);
    EXPECT_NE(taken.find("Alternate region manager cm2 will become an active region manager"), std::string::npos);
    // The region manager started here announces itself to its master.
    EXPECT_TRUE(waitFor(
        [&] { return log("cm2").find("REGMGR_NOTIFY: Notification received from local RegMgr.") != std::string::npos; },
        30))
        << log("cm2");
    EXPECT_NE(ras("cm2").find("The central_manager on machine cm1 is down."), std::string::npos) << ras("cm2");
    // The mails go out on threads of their own, in either order.
    EXPECT_TRUE(waitFor(
        [&] {
            const std::string m = mail("cm2");
            return m.find("Resource manager recovery took place") != std::string::npos &&
                   m.find("Central manager recovery took place") != std::string::npos;
        },
        30))
        << mail("cm2");

    // cm3 hears cm2 and stays in stand-by.
    ASSERT_TRUE(waitFor([&] { return log("cm3").find("Switching central manager to cm2") != std::string::npos; },
                        takeOverBound()))
        << log("cm3");
    EXPECT_EQ(cmStarts("cm3"), "");
    EXPECT_EQ(resdLog("cm3"), "");
    EXPECT_EQ(regmgrLog("cm3"), "");
    EXPECT_EQ(log("cm3").find("will become an active"), std::string::npos) << log("cm3");

    // A fourth host, outside the master list, claims to be cm1 (its host
    // name): by datagram and by stream.
    ASSERT_EQ(hosts_->addHost("rogue", 9, "cm1"), "");
    const std::string forged = heartbeatClaiming("cm1");
    ASSERT_FALSE(forged.empty());
    const NamespaceHosts::Entry rogue = hosts_->entryOf("rogue");
    sockaddr_in cm2{};
    cm2.sin_family = AF_INET;
    cm2.sin_port = htons(kDgramPort);
    inet_pton(AF_INET, NamespaceHosts::address(2).c_str(), &cm2.sin_addr);
    const pid_t sender = fork();
    if (sender == 0) {
        if (!NamespaceHosts::enter(rogue)) _exit(2);
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        _exit(sendto(fd, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&cm2), sizeof cm2) ==
                      static_cast<ssize_t>(forged.size())
                  ? 0
                  : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(sender, &status, 0), sender);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // By stream: the connection layer already takes daemon codes only from
    // machines of the cluster.
    const pid_t streamer = test_support::forkAlone();
    ASSERT_GE(streamer, 0);
    if (streamer == 0) {
        if (!NamespaceHosts::enter(rogue)) _exit(2);
        PeerKit kit(CV_XactMaster);
        PeerAddress to = PeerAddress::tcp(NamespaceHosts::address(2), kStreamPort);
        to.receiver_kind = CV_XactMaster;
        to.receiver_host = "cm2";
        _exit(kit.send(to, CMheartbeatCmd, {}, false).sent ? 0 : 1);
    }
    ASSERT_EQ(waitpid(streamer, &status, 0), streamer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string from_rogue = "from user root (uid 0) on " + NamespaceHosts::address(9) + " (claims to be cm1)";
    ASSERT_TRUE(waitFor(
        [&] {
            const std::string l = log("cm2");
            return countOf(l, "CMheartbeat from " + NamespaceHosts::address(9) +
                                  " refused: the sender is not a master of the cluster.") == 1 &&
                   countOf(l, "not authorised: CMheartbeatCmd " + from_rogue) == 1;
        },
        30))
        << log("cm2");
    EXPECT_EQ(log("cm2").find("will return to stand-by"), std::string::npos) << log("cm2");
    EXPECT_EQ(countOf(cmStarts("cm2"), "ended"), 0);

    // cm1's master comes back: cm2 retires both managers, cm1 runs them.
    startMaster("cm1");
    ASSERT_TRUE(waitFor(
        [&] {
            return countOf(cmStarts("cm2"), "ended") == 1 && countOf(resdLog("cm2"), "ended") == 1 &&
                   countOf(regmgrLog("cm2"), "ended") == 1 && countOf(cmStarts("cm1"), "started") >= 2 &&
                   countOf(resdLog("cm1"), "notice sent") >= 2 && countOf(regmgrLog("cm1"), "notice sent") >= 2;
        },
        takeOverBound()))
        << log("cm2") << log("cm1");
    const std::string retired = log("cm2");
    EXPECT_NE(retired.find("Alternate central manager cm2 will return to stand-by state"), std::string::npos);
    EXPECT_NE(retired.find("Alternate resource manager cm2 will return to stand-by state"), std::string::npos);
    EXPECT_NE(retired.find("Alternate region manager cm2 will return to stand-by state"), std::string::npos);
    ASSERT_TRUE(
        waitFor([&] { return log("cm1").find("Received CM_retiring from machine = cm2") != std::string::npos; }, 30))
        << log("cm1");
    EXPECT_TRUE(waitFor([&] { return record("cm2", "Corv_CM") == "cm1"; }, 30)) << record("cm2", "Corv_CM");
    EXPECT_TRUE(waitFor(
        [&] {
            const std::string m = mail("cm2");
            return m.find("Alternate resource manager returned to stand-by state") != std::string::npos &&
                   m.find("Alternate central manager returned to stand-by state") != std::string::npos;
        },
        30))
        << mail("cm2");
    EXPECT_EQ(cmStarts("cm3"), "");
}

// The central manager heartbeats of cm1's log whose datagram to cm3 was
// lost, and the stream heartbeats to cm3 dropped after their one delivery,
// counted line by line; `dropped_ahead` tells that at some line more stream
// heartbeats had been dropped than datagrams lost.
struct StreamResends {
    int lost = 0;
    int dropped = 0;
    bool dropped_ahead = false;
};

StreamResends streamResendsIn(const std::string& log) {
    const std::string lost = "The CMheartbeatCmd datagram to cm3 was not delivered; it is sent again by stream.";
    const std::string dropped =
        "CMheartbeatCmd (" + std::to_string(CMheartbeatCmd) + ") to master on cm3 dropped after a failed delivery";
    StreamResends counts;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(lost) != std::string::npos) ++counts.lost;
        if (line.find(dropped) != std::string::npos) ++counts.dropped;
        if (counts.dropped > counts.lost) counts.dropped_ahead = true;
    }
    return counts;
}

// A heartbeat datagram to a master that no longer listens is sent once more
// by stream; that stream heartbeat, failing too, is dropped, not retried.
TEST_F(FailoverCluster, AnUndeliveredHeartbeatIsSentOnceMoreByStream) {
    startTheCluster();
    ASSERT_TRUE(hosts_->killProcessesIn("cm3"));
    // The stream heartbeats wait in cm1's queue to cm3's master behind
    // whatever waits out a retry delay there (the notices cm3 was not up
    // for at cm1's start), so they may go, and be dropped, in one burst
    // long after their datagrams were lost. The counts are compared when
    // the log shows every lost datagram's stream heartbeat dropped: once
    // after the third, and again after a datagram lost later (a second
    // stream heartbeat for one datagram would keep the drops ahead).
    StreamResends settled;
    ASSERT_TRUE(waitFor(
        [&] {
            settled = streamResendsIn(log("cm1"));
            return settled.dropped >= 3 && settled.dropped == settled.lost;
        },
        60))
        << log("cm1");
    StreamResends later;
    ASSERT_TRUE(waitFor(
        [&] {
            later = streamResendsIn(log("cm1"));
            return later.lost > settled.lost && later.dropped == later.lost;
        },
        60))
        << log("cm1");
    EXPECT_FALSE(later.dropped_ahead) << log("cm1");
    const std::string stream = "CMheartbeatCmd (" + std::to_string(CMheartbeatCmd) + ") to master on cm3 ";
    EXPECT_EQ(countOf(log("cm1"), stream + "removed"), 0);
    // cm2 goes on hearing cm1 by datagram.
    EXPECT_EQ(log("cm2").find("NOT receiving heartbeat"), std::string::npos);
}

}  // namespace
