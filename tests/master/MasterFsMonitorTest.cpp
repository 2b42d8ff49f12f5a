// Corv_master's file-system monitor on the real file system of the test's
// directories, with bounds above its free space: the notify, suspend and
// terminate thresholds fire at the first check of a reading.
#include "master/MasterFixture.h"

#include "fwork/AllCommands.h"
#include "PeerKit.h"
#include "config/Machine.h"
#include "support/Bounds.h"

namespace {

// Above any file system's free bytes and inodes.
const char* const kAboveAll = "9000000000000000000";

class MasterFsMonitor : public MasterProgram {
protected:
    void SetUp() override {
        MasterProgram::SetUp();
        settings["DEBUGFLAGS"] = "D_CM";
        mkdir((dir + "/spool").c_str(), 0755);
        mkdir((dir + "/execute").c_str(), 0755);
    }
    void TearDown() override {
        MasterProgram::TearDown();
        Machine::clear_machine_table();  // a peer kit puts this host in it
    }
    void setBounds(const char* kind) {
        settings[std::string(kind) + "_LOW"] = kAboveAll;
        settings[std::string(kind) + "_HIGH"] = kAboveAll;
    }
};

// Interval 0: no monitor, no check. A later reading with an interval
// builds the monitors and checks at once: one mail per reading for the
// size and one for the inodes of the one file system.
TEST_F(MasterFsMonitor, NoMonitorWithoutAnIntervalAndACheckAtOnceWithOne) {
    setBounds("FS_NOTIFY");
    setBounds("INODE_NOTIFY");
    settings["FS_INTERVAL"] = "0";
    startMaster();
    EXPECT_NE(masterLog().find("Filesystem monitor interval is 0 minutes so no monitoring will occur.\n"),
              std::string::npos);
    EXPECT_EQ(countOf(mail(), "Subject: File System Size Low"), 0) << mail();

    settings["FS_INTERVAL"] = "5";
    writeConfig();
    ASSERT_EQ(kill(master_pid, SIGHUP), 0);
    // The two mails go out on the mail thread, one after the other.
    ASSERT_TRUE(eventually([&] {
        const std::string sent = mail();
        return countOf(sent, "Subject: Available Inodes Low") == 1 && countOf(sent, "Subject: File System Size Low") == 1;
    })) << masterLog() << mail();
    const std::string m = mail();
    EXPECT_NE(m.find("File System Size has fallen below the specified lower Notify threshhold of "), std::string::npos)
        << m;
    // Log, spool and execute directories share the file system: one monitor.
    EXPECT_NE(m.find("Directory(ies) =" + dir + "/log, " + dir + "/spool, " + dir + "/execute\n"), std::string::npos)
        << m;
}

// Below the suspend bound: the local schedd and startd are drained, the
// mail says so, and the daemons' and the master's own logging stop.
TEST_F(MasterFsMonitor, TheSuspendThresholdDrainsTheLocalDaemonsAndStopsTheLogs) {
    const char* munge = getenv("CORV_MUNGE_SOCKET");
    if (!munge || !*munge) GTEST_SKIP() << "CORV_MUNGE_SOCKET is not set";
    settings["MUNGE_SOCKET"] = munge;
    setBounds("FS_SUSPEND");
    PeerKit schedd(CV_XactSchedd), startd(CV_XactStartd);
    ASSERT_EQ(schedd.listenUnix(dir + "/comm/Corv_schedd_stream"), 0);
    ASSERT_EQ(startd.listenUnix(dir + "/comm/Corv_startd_stream"), 0);
    for (PeerKit* kit : {&schedd, &startd}) kit->onCode(ControlLogCmd, PeerReply::acknowledge(0));
    startMaster();
    for (PeerKit* kit : {&schedd, &startd}) {
        ASSERT_NE(kit->waitFor(DrainCmd, test_support::scaledMs(30000)), nullptr) << masterLog();
        const auto logs = kit->waitFor(ControlLogCmd, test_support::scaledMs(30000));
        ASSERT_NE(logs, nullptr) << masterLog();
        // The switch is one int element: its type, then 0.
        ASSERT_EQ(logs->payload.bytes.size(), 8u);
        EXPECT_EQ(logs->payload.bytes[7], 0);
        // The drain came first.
        std::vector<unsigned> codes;
        for (auto& t : kit->received())
            if (t->code != CMnotifyCmd) codes.push_back(t->code);
        EXPECT_EQ(codes, (std::vector<unsigned>{DrainCmd, ControlLogCmd}));
    }
    ASSERT_TRUE(eventually([&] { return countOf(mail(), "Subject: Corvane suspended") == 1; })) << mail();
    const std::string m = mail();
    EXPECT_NE(m.find("\nCorvane logs are being stopped\nSchedd is being drained\nStartd is being drained"),
              std::string::npos)
        << m;
    EXPECT_TRUE(eventually([&] { return masterLog().find("Logs being turned off\n") != std::string::npos; }));
}

// Below the terminate bound: the reason is logged and mailed and the
// master shuts down with its daemons.
TEST_F(MasterFsMonitor, TheTerminateThresholdShutsTheMasterDown) {
    setBounds("FS_TERMINATE");
    const Launch r = launch({});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(eventually([&] { return countOf(masterLog(), "Corv_master exiting with status 0.") == 1; }))
        << masterLog();
    const std::string m = mail();
    EXPECT_EQ(countOf(m, "Subject: Corvane terminated"), 1) << m;
    EXPECT_NE(m.find("Corvane is being terminated because Filesystem ID = "), std::string::npos) << m;
    EXPECT_NE(masterLog().find("has fallen below the specified lower Terminate threshhold of "), std::string::npos);
    for (const char* kind : {"cm", "schedd", "startd"})
        for (int pid : pids(kind)) EXPECT_TRUE(eventually([&] { return !alive(pid); })) << kind;
}

}  // namespace
