// The master's pieces that need no process of their own: the restart limit's
// derived values, the daemons' argument vectors and environment, and who may
// send the central manager's start-up notice.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "CMnotifyCommand.h"
#include "ControlCommand.h"
#include "DaemonProcess.h"
#include "Master.h"
#include "NotBuiltCommands.h"
#include "fwork/AllCommands.h"
#include "support/LogCapture.h"
#include "FileSystemMonitor.h"
#include "config/CvConfig.h"
#include "config/CvCluster.h"

namespace {

TEST(MasterParameters, RestartLimitAndTimerPeriod) {
    struct Case {
        int configured, limit, period_ms;
    };
    const Case cases[] = {{200, 120, 30000}, {500, 120, 30000}, {60, 60, 60000}, {3, 3, 1200000}, {0, 0, 32767}};
    for (const Case& c : cases) {
        const int limit = Master::cappedRestartsPerHour(c.configured);
        EXPECT_EQ(limit, c.limit) << c.configured;
        EXPECT_EQ(Master::restartIntervalFor(limit), c.period_ms) << c.configured;
    }
}

TEST(CMnotifyVerdict, OnlyTheLocalOrAConfiguredCentralManager) {
    Vector<string> list;
    list.insert(string("cm1.example.com"));
    list.insert(string("cm2"));
    struct Case {
        const char* sender;
        CMnotifyVerdict verdict;
    };
    const Case cases[] = {
        {"here.example.com", CMNOTIFY_LOCAL},
        {"HERE", CMNOTIFY_LOCAL},
        {"cm1", CMNOTIFY_CONFIGURED},
        {"cm2.example.com", CMNOTIFY_CONFIGURED},
        {"other.example.com", CMNOTIFY_REFUSED},
        {"cm", CMNOTIFY_REFUSED},
        {"", CMNOTIFY_REFUSED},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cmnotify_verdict(c.sender, "here.example.com", list), c.verdict) << c.sender;
}

TEST(DaemonEnvironment, OnlyTheConfigurationPathIsPassedOn) {
    setenv("CORV_CONFIG", "/etc/x/Corv_config", 1);
    setenv("SOMETHING_ELSE", "y", 1);
    const auto env = DaemonProcess::childEnvironment();
    ASSERT_EQ(env.size(), 1u);
    EXPECT_EQ(env[0], "CORV_CONFIG=/etc/x/Corv_config");
    unsetenv("CORV_CONFIG");
    EXPECT_TRUE(DaemonProcess::childEnvironment().empty());
}

TEST(MasterParameters, FailoverHeartbeatAndTimeout) {
    struct Case {
        int interval, retries, heartbeat, timeout;
    };
    const Case cases[] = {{0, 0, 300, 1800}, {60, 5, 60, 300}, {-1, 2, 300, 600}, {10, -3, 10, 60}};
    for (const Case& c : cases) {
        const Master::FailoverTimes t = Master::failoverTimes(c.interval, c.retries);
        EXPECT_EQ(t.heartbeat, c.heartbeat) << c.interval << " " << c.retries;
        EXPECT_EQ(t.timeout, c.timeout) << c.interval << " " << c.retries;
    }
}

TEST(MasterParameters, EnvironmentGetsAPathOnlyWhenItHasNone) {
    const std::string def = "PATH=/bin:/usr/bin:/usr/ucb:/etc:/usr/etc";
    struct Case {
        std::vector<std::string> env, expected;
    };
    const Case cases[] = {
        {{}, {def}},
        {{"HOME=/root"}, {"HOME=/root", def}},
        {{"PATH=/x", "HOME=/root"}, {"PATH=/x", "HOME=/root"}},
        // Any entry that begins with PATH counts.
        {{"PATHX=1"}, {"PATHX=1"}},
    };
    for (const Case& c : cases) EXPECT_EQ(Master::environmentWithPath(c.env), c.expected);
}

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The kernel's setting is switched only with CV_ENABLE_TCP_REUSE, only from
// 0, and put back only when this master switched it.
TEST(TcpReuse, SwitchedOnlyWhenAskedAndPutBackOnlyWhenSwitched) {
    char path[] = "/tmp/corv-tcp-reuse-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    const char* saved = Master::tcp_reuse_path;
    Master::tcp_reuse_path = path;
    {
        Master m(1);
        std::ofstream(path) << "0\n";
        m.modifyTCPreuse();
        EXPECT_EQ(slurp(path), "0\n");

        m.tcp_reuse_env_var_set = true;
        m.modifyTCPreuse();
        EXPECT_EQ(slurp(path), "1\n");
        EXPECT_TRUE(m.tcp_reuse_setting_modified);
        m.restoreTCPreuse();
        EXPECT_EQ(slurp(path), "0\n");
        EXPECT_FALSE(m.tcp_reuse_setting_modified);

        // Already on: left on, and not put back.
        std::ofstream(path) << "1\n";
        m.modifyTCPreuse();
        EXPECT_FALSE(m.tcp_reuse_setting_modified);
        m.restoreTCPreuse();
        EXPECT_EQ(slurp(path), "1\n");
    }
    Master::tcp_reuse_path = saved;
    unlink(path);
}

TEST(StartupVerification, InstalledVersionsAreComparedOnlyWhenBothAreThere) {
    char dir[] = "/tmp/corv-versions-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string a = std::string(dir) + "/a", b = std::string(dir) + "/b", c = std::string(dir) + "/c";
    std::ofstream(a) << "5.1.0.3\nmore\n";
    std::ofstream(b) << "5.1.0.4\n";
    std::ofstream(c) << "5.1.0.3\n";
    std::string s, r;
    EXPECT_TRUE(Master::installedVersionsDiffer(a.c_str(), b.c_str(), s, r));
    EXPECT_EQ(s, "5.1.0.3");
    EXPECT_EQ(r, "5.1.0.4");
    EXPECT_FALSE(Master::installedVersionsDiffer(a.c_str(), c.c_str(), s, r));
    EXPECT_FALSE(Master::installedVersionsDiffer(a.c_str(), (std::string(dir) + "/none").c_str(), s, r));
    std::ofstream(b) << "";
    EXPECT_FALSE(Master::installedVersionsDiffer(a.c_str(), b.c_str(), s, r));
    for (const std::string& f : {a, b, c}) unlink(f.c_str());
    rmdir(dir);
}

// Every code the master serves but does not have in this build says so.
TEST(MasterCommands, TheServicesNotInThisBuildAreNamed) {
    for (AllCommands code : {HierarchicalFailureCmd, HierarchicalMessageCmd})
        EXPECT_NE(not_built_service(code), nullptr) << code;
    for (AllCommands code : {CMnotifyCmd, CkptOrderCmd, MigrateOrderCmd, MigrateUpdateCmd, GetScheddListTx, ControlCmd, DisableSavelogCmd, RawCfgCmd,
                             ConfigStatsCmd, DeregisterHostCmd, ProtocolResetCmd, CMheartbeatCmd, CMtimeoutCmd,
                             RESDretiringCmd, RegMgrNotifyCmd})
        EXPECT_EQ(not_built_service(code), nullptr) << code;
    EXPECT_EQ(not_built_service(QueryJobsCmd), nullptr);
}

}  // namespace

namespace {

// The control request's requester is the connection's proved identity; the
// name inside the request never counts.
TEST(ControlVerdict, OnlyAnAdministratorsProvedIdentityFromAClusterMachine) {
    Vector<string> admins;
    admins.insert(string("corvadm"));
    admins.insert(string("root"));
    struct Case {
        const char* user;
        IdentitySource source;
        bool cluster_machine;
        ControlVerdict verdict;
    };
    const Case cases[] = {
        {"corvadm", IdentitySource::Munge, true, CONTROL_ALLOWED},
        {"root", IdentitySource::UnixPeerCred, true, CONTROL_ALLOWED},
        {"alice", IdentitySource::Munge, true, CONTROL_NOT_ADMINISTRATOR},
        {"CORVADM", IdentitySource::Munge, true, CONTROL_NOT_ADMINISTRATOR},
        {"corvad", IdentitySource::Munge, true, CONTROL_NOT_ADMINISTRATOR},
        {"corvadm", IdentitySource::Munge, false, CONTROL_UNKNOWN_MACHINE},
        {"corvadm", IdentitySource::None, true, CONTROL_NO_IDENTITY},
        {"", IdentitySource::Munge, true, CONTROL_NO_IDENTITY},
    };
    for (const Case& c : cases) {
        PeerIdentity id;
        id.user = c.user;
        id.source = c.source;
        EXPECT_EQ(control_verdict(id, c.cluster_machine, admins), c.verdict) << c.user;
    }
}

}  // namespace

namespace {

using MasterLogs = LogCaptureTest;

// The master's own logging follows the last switch: switching it on while it
// prints changes nothing; off prints the separator before it stops; on
// again says it resumes. Each answers the state before it.
TEST_F(MasterLogs, TheLogSwitchAnswersThePreviousStateAndMarksTheGap) {
    Master m(1);
    EXPECT_EQ(m.enableLogs(1), 1);
    EXPECT_TRUE(sink.text().empty()) << sink.text();
    EXPECT_EQ(m.enableLogs(0), 1);
    EXPECT_TRUE(sink.contains("Logs being turned off\n\n--------------------\n\n")) << sink.text();
    dprintfx(D_ALWAYS, "written while the logs are off\n");
    EXPECT_EQ(m.enableLogs(0), 0);
    EXPECT_EQ(m.enableLogs(1), 0);
    EXPECT_TRUE(sink.contains("++++++++++++++++++++\n\nResuming logs\n")) << sink.text();
    EXPECT_FALSE(sink.contains("written while the logs are off")) << sink.text();
    EXPECT_EQ(sink.count("Logs being turned off"), 1);
}

}  // namespace

namespace {

// Each reading replaces the monitor's timer: a new one checks at once (the
// log shows the check), the one it replaces is no longer the master's, and a
// reading with interval 0 leaves none.
TEST_F(MasterLogs, EachReadingReplacesTheFileSystemTimer) {
    char dir[] = "/tmp/corv-fsmon-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    printer.setFlags(D_CM);
    Master m(1);
    auto read = [&](int minutes) {
        ConfigErrors errors;
        const std::string text = "LOG_DIRECTORY = " + std::string(dir) + "\nFS_INTERVAL = " + std::to_string(minutes) +
                                 "\nADMINISTRATOR_LIST = root\n";
        ASSERT_TRUE(CvConfig::read_config_text(text.c_str(), "fs", errors));
        m.start_fs_monitor();
    };
    read(5);
    FileSystemIntervalTimer* first = m.fsTimer();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->intervalMs(), 300000);
    const int checks = sink.count("FileSystemMonitor for Filesystem ID = ");
    EXPECT_EQ(checks, 2) << sink.text();  // one size and one inode monitor
    // The old timer is deleted on a thread of its own, so its address may
    // come back for the new one: the new reading shows in its interval and
    // in the monitors built again.
    read(7);
    FileSystemIntervalTimer* second = m.fsTimer();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->intervalMs(), 420000);
    EXPECT_EQ(sink.count("FileSystemMonitor for Filesystem ID = "), 2 * checks);
    read(0);
    EXPECT_EQ(m.fsTimer(), nullptr);
    EXPECT_TRUE(sink.contains("Filesystem monitor interval is 0 minutes so no monitoring will occur.")) << sink.text();
    rmdir(dir);
}

}  // namespace

namespace {

// A job limit or accounting interval below 1 is warned of at each reading,
// with the configured value; the master leaves both as they were given.
TEST_F(MasterLogs, JobPolicyIntervalsBelowOneAreWarnedOf) {
    const std::string limit_warning = "WARNING: Value specified for JOB_LIMIT_POLICY (";
    const std::string accounting_warning = "WARNING: Value specified for JOB_ACCT_Q_POLICY (";
    struct Case {
        const char* configured;  // null: the keyword is not given
        bool warned;
    };
    const Case cases[] = {{nullptr, false}, {"1", false}, {"0", true}, {"-5", true}};
    for (const char* keyword : {"JOB_LIMIT_POLICY", "JOB_ACCT_Q_POLICY"}) {
        const bool limit = std::string(keyword) == "JOB_LIMIT_POLICY";
        for (const Case& c : cases) {
            sink.clear();
            std::string text = "ADMINISTRATOR_LIST = root\n";
            if (c.configured) text += std::string(keyword) + " = " + c.configured + "\n";
            ConfigErrors errors;
            ASSERT_TRUE(CvConfig::read_config_text(text.c_str(), "policies", errors)) << errors.text().data();
            const CvCluster& cluster = *CvConfig::this_cluster;
            Master::warnAboutJobPolicies(cluster);
            const std::string shown = std::string(keyword) + " = " + (c.configured ? c.configured : "(unset)");
            const CvCluster::Keyword k = limit ? CvCluster::CK_JOB_LIMIT_POLICY : CvCluster::CK_JOB_ACCT_Q_POLICY;
            EXPECT_EQ(cluster.master_int(k), c.configured ? std::atoi(c.configured) : 300) << shown;
            EXPECT_FALSE(sink.contains((limit ? accounting_warning : limit_warning).c_str())) << shown << sink.text();
            if (!c.warned) {
                EXPECT_EQ(sink.text(), "") << shown;
                continue;
            }
            const std::string expected = limit ? limit_warning + c.configured + ") is invalid\n" +
                                                     "         Default value (POLLING_FREQUENCY*POLLS_PER_UPDATE)\n" +
                                                     "         will be used\n\n"
                                               : accounting_warning + c.configured + ") is invalid\n" +
                                                     "         Default value (300) will be used\n\n";
            EXPECT_EQ(sink.text(), expected) << shown;
        }
    }
}

}  // namespace
