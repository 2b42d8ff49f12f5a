// Corv_master's checkpoint orders through its real listener: a peer kit is
// the machine's startd (it sends the orders and receives the start
// notices), another the job's schedd (it receives the end notices), and a
// stand-in checkpoint tool in the starter's directory records how it was
// run and ends as the test tells it.
#include "master/MasterFixture.h"

#include <pwd.h>
#include <sys/resource.h>

#include "fwork/AllCommands.h"
#include "fwork/RouteWords.h"
#include "config/Machine.h"
#include "job/CkptParms.h"
#include "job/CkptUpdateData.h"
#include "util/OfficialHostname.h"
#include "PeerKit.h"
#include "support/Bounds.h"
#include "support/OtherUser.h"

namespace {

// The tool: records "<uid> <gid> <args>" and its environment, writes the
// text of tool/stderr on its standard error, and with tool/wait present
// runs until tool/release appears (recording a SIGINT or SIGTERM); then
// exits with the code in tool/exitcode (0 without it).
std::string toolScript(const std::string& d) {
    std::string s = "#!/bin/sh\n";
    s += "echo \"$(id -u) $(id -g) $*\" >> " + d + "/calls\n";
    s += "env > " + d + "/env\n";
    s += "ls -l /proc/$$/fd > " + d + "/fds\n";
    s += "[ -f " + d + "/stderr ] && cat " + d + "/stderr >&2\n";
    s += "if [ -f " + d + "/wait ]; then\n";
    s += "  trap 'echo INT >> " + d + "/signals; exit $(cat " + d + "/exitcode 2>/dev/null || echo 0)' INT\n";
    s += "  trap 'echo TERM >> " + d + "/signals; exit 143' TERM\n";
    s += "  echo $$ > " + d + "/running\n";
    s += "  while [ ! -f " + d + "/release ]; do sleep 0.05; done\n";
    s += "fi\n";
    s += "exit $(cat " + d + "/exitcode 2>/dev/null || echo 0)\n";
    return s;
}

class MasterCkpt : public MasterProgram {
protected:
    void SetUp() override {
        MasterProgram::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "the tools run as the job's user: needs root";
        const char* munge = getenv("CORV_MUNGE_SOCKET");
        if (!munge || !*munge) GTEST_SKIP() << "CORV_MUNGE_SOCKET is not set";
        user = other_test_user();
        const passwd* pw = getpwnam(user.c_str());
        if (!pw) GTEST_SKIP() << "no user " << user;
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        settings["MUNGE_SOCKET"] = munge;
        settings["DEBUGFLAGS"] = "D_CKPT D_FUNC_ENTRY";
        writeFile(dir + "/Corv_admin", "machine @local {\n}\n");
        settings["ADMIN_FILE"] = dir + "/Corv_admin";
        // The job user reaches the tool's files.
        chmod(dir.c_str(), 0755);
        tool = dir + "/tool";
        mkdir(tool.c_str(), 0777);
        chmod(tool.c_str(), 0777);
        ckpt_dir = dir + "/ckpt";
        mkdir(ckpt_dir.c_str(), 0777);
        writeFile(dir + "/cv_kesto-checkpoint", toolScript(tool), 0755);
        ASSERT_EQ(schedd.listenUnix(dir + "/comm/Corv_schedd_stream"), 0);
        ASSERT_EQ(startd.listenUnix(dir + "/comm/Corv_startd_stream"), 0);
        ASSERT_EQ(cm.listenUnix(dir + "/comm/Corv_negotiator_stream"), 0);
        host = official_hostname().data();
    }

    // An order of `type` for step "h.1.0" of the job user.
    CkptParms* order(int type) {
        auto* p = new CkptParms;
        p->stepId = "h.1.0";
        p->requestingMachine = host.c_str();
        p->ckptType = type;
        p->yarroJobID = "kj-42";
        p->ckptDir = ckpt_dir.c_str();
        p->scheddHost = host.c_str();
        p->ckptTimeLimit.set(600, 300);
        p->credential.setFromName(user.c_str());
        p->hasCredential = true;
        return p;
    }

    void send(CkptParms* p, PeerKit& from) {
        const PeerSendResult sent = from.send(PeerAddress::unixSocket(dir + "/comm/Corv_master_stream"), CkptOrderCmd,
                                              {peer_element(p)}, false);
        ASSERT_TRUE(sent.sent) << sent.error;
    }
    void send(CkptParms* p) { send(p, startd); }

    // The next checkpoint notice `kit` received, decoded.
    std::shared_ptr<CkptUpdateData> notice(PeerKit& kit) {
        auto t = kit.waitFor(CkptUpdateCmd, test_support::scaledMs(30000));
        if (!t || t->payload.elements.empty()) return nullptr;
        auto* d = dynamic_cast<CkptUpdateData*>(t->payload.elements[0].get());
        if (!d) return nullptr;
        auto copy = std::make_shared<CkptUpdateData>();
        copy->event = d->event;
        copy->stepId = d->stepId;
        copy->ckptStartTime = d->ckptStartTime;
        copy->ckptEndTime = d->ckptEndTime;
        copy->ckptReturnCode = d->ckptReturnCode;
        copy->ckptErrmsg = d->ckptErrmsg;
        return copy;
    }

    std::vector<std::string> calls() {
        std::vector<std::string> v;
        std::istringstream in(readFile(tool + "/calls"));
        for (std::string line; std::getline(in, line);) v.push_back(line);
        return v;
    }
    int noticesAt(PeerKit& kit) {
        int n = 0;
        for (auto& t : kit.received()) n += t->code == CkptUpdateCmd;
        return n;
    }
    bool toolRunning() { return !readFile(tool + "/running").empty(); }

    std::string user, host, tool, ckpt_dir;
    uid_t uid = 0;
    gid_t gid = 0;
    struct MachineTableClearer {
        ~MachineTableClearer() { Machine::clear_machine_table(); }
    } clearer;
    PeerKit schedd{CV_XactSchedd}, startd{CV_XactStartd}, cm{CV_XactCM};
};

// Each kind of checkpoint runs the tool as the job's user with the job id
// and the slot after the current one; "-k" only where the step is to stop.
// The start goes to the startd, the end to the schedd.
TEST_F(MasterCkpt, EachKindRunsTheToolAsTheJobUserIntoTheOtherSlot) {
    startMaster();
    struct Case {
        int type;
        bool dash_k;
        const char* newer_slot;  // the current checkpoint, or null for none
        const char* target;
    };
    const Case cases[] = {
        {CKPT_NONE, false, nullptr, "ckpt_1"},         {CKPT_AND_CONTINUE, false, "ckpt_0", "ckpt_1"},
        {CKPT_AND_TERMINATE, true, "ckpt_1", "ckpt_0"}, {CKPT_AND_HOLD, true, "ckpt_0", "ckpt_1"},
        {CKPT_AND_VACATE, true, "ckpt_1", "ckpt_0"},    {CKPT_AND_FLUSH, true, "ckpt_0", "ckpt_1"},
    };
    size_t n = 0;
    for (const Case& c : cases) {
        if (c.newer_slot) {
            const std::string older = std::string(c.newer_slot) == "ckpt_0" ? "ckpt_1" : "ckpt_0";
            writeFile(ckpt_dir + "/" + older, "old");
            const timespec past[2] = {{1000000, 0}, {1000000, 0}};
            utimensat(AT_FDCWD, (ckpt_dir + "/" + older).c_str(), past, 0);
            writeFile(ckpt_dir + "/" + c.newer_slot, "current");
        }
        const time_t before = time(nullptr);
        send(order(c.type));
        auto start = notice(startd);
        ASSERT_NE(start, nullptr) << c.type << "\n" << masterLog();
        EXPECT_EQ(start->event, CkptUpdateData::CKPT_START);
        EXPECT_EQ(std::string(start->stepId.data()), "h.1.0");
        EXPECT_GE(start->ckptStartTime, before);
        auto end = notice(schedd);
        ASSERT_NE(end, nullptr) << c.type << "\n" << masterLog();
        EXPECT_EQ(end->event, CkptUpdateData::CKPT_STATUS);
        EXPECT_EQ(end->ckptReturnCode, 0);
        EXPECT_EQ(end->ckptStartTime, start->ckptStartTime);
        EXPECT_GE(end->ckptEndTime, end->ckptStartTime);
        ASSERT_EQ(calls().size(), ++n) << c.type;
        const std::string expected = std::to_string(uid) + " " + std::to_string(gid) + " kj-42 " + ckpt_dir + "/" +
                                     c.target + (c.dash_k ? " -k" : "");
        EXPECT_EQ(calls().back(), expected) << c.type;
    }
    // The tool's environment is small, its descriptors the three standard
    // ones, and its log is named after its pid.
    const std::string env = readFile(tool + "/env");
    EXPECT_EQ(env.find("SECRET_OF_THE_TEST"), std::string::npos) << env;
    EXPECT_NE(env.find("USER=" + user + "\n"), std::string::npos) << env;
    EXPECT_NE(env.find("CV_KESTO_LOG=" + dir + "/log/ckptlog."), std::string::npos) << env;
    // Of the master's pipes and sockets the tool has its standard error only.
    const std::string fds = readFile(tool + "/fds");
    EXPECT_EQ(countOf(fds, "pipe:"), 1) << fds;
    EXPECT_EQ(countOf(fds, "socket:"), 0) << fds;
    EXPECT_NE(fds.find(" 2 -> pipe:"), std::string::npos) << fds;
    EXPECT_NE(masterLog().find("CKPT: Invoking \"" + dir + "/cv_kesto-checkpoint kj-42 "), std::string::npos);
}

// What the end notice says: the exit code with the tool's standard error,
// a tool ended by a signal with 2512-841 and -1.
TEST_F(MasterCkpt, TheEndNoticeCarriesTheExitCodeAndTheToolsStandardError) {
    startMaster();
    writeFile(tool + "/stderr", "cannot reach the job\n");
    writeFile(tool + "/exitcode", "3\n");
    send(order(CKPT_AND_CONTINUE));
    auto end = notice(schedd);
    ASSERT_NE(end, nullptr) << masterLog();
    EXPECT_EQ(end->ckptReturnCode, 3);
    EXPECT_EQ(std::string(end->ckptErrmsg.data()), "cannot reach the job\n");
    EXPECT_NE(masterLog().find("CKPT: cv_kesto-checkpoint exits with rc=3, termsig=0, coredump=0.\n"),
              std::string::npos);

    // A tool that closes its standard error and goes on running is waited
    // for; one killed by a signal is reported as such.
    unlink((tool + "/stderr").c_str());
    unlink((tool + "/exitcode").c_str());
    writeFile(tool + "/wait", "");
    send(order(CKPT_AND_CONTINUE));
    ASSERT_TRUE(eventually([&] { return toolRunning(); })) << masterLog();
    // The starts of both runs.
    ASSERT_NE(notice(startd), nullptr);
    ASSERT_NE(notice(startd), nullptr);
    kill(std::atoi(readFile(tool + "/running").c_str()), SIGKILL);
    end = notice(schedd);
    ASSERT_NE(end, nullptr) << masterLog();
    EXPECT_EQ(end->ckptReturnCode, -1);
    EXPECT_NE(std::string(end->ckptErrmsg.data()).find("2512-841"), std::string::npos) << end->ckptErrmsg.data();
    EXPECT_NE(std::string(end->ckptErrmsg.data()).find("signal = 9"), std::string::npos) << end->ckptErrmsg.data();

    // A tool that cannot be started: the start's errno value and 2512-905.
    unlink((dir + "/cv_kesto-checkpoint").c_str());
    send(order(CKPT_AND_CONTINUE));
    end = notice(schedd);
    ASSERT_NE(end, nullptr) << masterLog();
    EXPECT_EQ(end->ckptReturnCode, ENOENT);
    EXPECT_NE(std::string(end->ckptErrmsg.data())
                  .find("Corv_master: 2512-905 Cannot fork process for cv_kesto-checkpoint. errno=2 ["),
              std::string::npos)
        << end->ckptErrmsg.data();
}

// An abort reaches the running tool of its step only, with SIGINT; for the
// soft limit the tool's exit 1 is reported with the limit's text. An abort
// with no tool running sends nothing.
TEST_F(MasterCkpt, AnAbortInterruptsTheRunningToolOfItsStep) {
    startMaster();
    CkptParms* idle_abort = order(CKPT_ABORT);
    send(idle_abort);
    ASSERT_TRUE(eventually([&] { return countOf(masterLog(), "CKPT: CkptOrder: step=h.1.0") == 1; })) << masterLog();

    writeFile(tool + "/wait", "");
    writeFile(tool + "/exitcode", "1\n");
    writeFile(tool + "/stderr", "interrupted\n");
    send(order(CKPT_AND_CONTINUE));
    ASSERT_TRUE(eventually([&] { return toolRunning(); })) << masterLog();
    ASSERT_NE(notice(startd), nullptr);
    CkptParms* other = order(CKPT_ABORT);
    other->stepId = "h.2.0";
    send(other);
    CkptParms* abort = order(CKPT_ABORT);
    abort->softLimitExceeded = 1;
    send(abort);
    auto end = notice(schedd);
    ASSERT_NE(end, nullptr) << masterLog();
    EXPECT_EQ(readFile(tool + "/signals"), "INT\n");
    EXPECT_EQ(end->ckptReturnCode, 1);
    EXPECT_EQ(std::string(end->ckptErrmsg.data()),
              "Corv_master: Soft ckpt_time limit exceeded. Soft limit 300, Hard limit 600\n");
    EXPECT_EQ(countOf(masterLog(), "CKPT: ABORT checkpoint for step h.1.0. Sending SIGINT"), 1) << masterLog();
    EXPECT_EQ(countOf(masterLog(), "CKPT: ABORT checkpoint for step h.2.0"), 0);
    // Only the run's start and end went out.
    EXPECT_EQ(noticesAt(startd), 1);
    EXPECT_EQ(noticesAt(schedd), 1);

    // Without the soft-limit mark the tool's own text is reported.
    unlink((tool + "/running").c_str());
    send(order(CKPT_AND_CONTINUE));
    ASSERT_TRUE(eventually([&] { return toolRunning(); })) << masterLog();
    send(order(CKPT_ABORT));
    end = notice(schedd);
    ASSERT_NE(end, nullptr) << masterLog();
    EXPECT_EQ(std::string(end->ckptErrmsg.data()), "interrupted\n");
}

// Orders that cannot be carried out: 2512-753 with the reason to the
// startd as a failed start, and no tool runs. An abort that fails sends
// nothing, nor does an order without a step.
TEST_F(MasterCkpt, OrdersThatCannotBeCarriedOutAreReportedAsFailedStarts) {
    startMaster();
    struct Case {
        const char* what;
        std::function<void(CkptParms&)> spoil;
        const char* reason;  // null: nothing is sent
    };
    const Case cases[] = {
        {"no job id", [](CkptParms& p) { p.yarroJobID = ""; }, "Unable to receive Yarro jobid."},
        {"no schedd host", [](CkptParms& p) { p.scheddHost = ""; }, "Unable to receive name of job manager machine."},
        {"root's credential", [](CkptParms& p) { p.credential.setFromUid(0); },
         "The credential names no job user of this machine."},
        {"an unknown user", [](CkptParms& p) { p.credential.uname(string("corv-no-such-user")); },
         "The credential names no job user of this machine."},
        {"a uid that is not the user's", [](CkptParms& p) { p.credential.uid(0); },
         "The credential names no job user of this machine."},
        {"no credential", [](CkptParms& p) { p.hasCredential = false; },
         "The credential names no job user of this machine."},
        {"a relative directory", [](CkptParms& p) { p.ckptDir = "ckpt"; },
         "The checkpoint directory is not an absolute path."},
        {"no step", [](CkptParms& p) { p.stepId = ""; }, nullptr},
        {"an abort without a job id", [](CkptParms& p) { p.ckptType = CKPT_ABORT; p.yarroJobID = ""; }, nullptr},
    };
    for (const Case& c : cases) {
        CkptParms* p = order(CKPT_AND_CONTINUE);
        c.spoil(*p);
        send(p);
        if (!c.reason) continue;
        auto fail = notice(startd);
        ASSERT_NE(fail, nullptr) << c.what << "\n" << masterLog();
        EXPECT_EQ(fail->event, CkptUpdateData::CKPT_START_FAIL) << c.what;
        const std::string text = fail->ckptErrmsg.data();
        EXPECT_NE(text.find("Corv_master: 2512-753 Checkpoint of job step h.1.0 failed due to an internal error (\"" +
                            std::string(c.reason) + "\", File: "),
                  std::string::npos)
            << c.what << ": " << text;
    }
    ASSERT_TRUE(eventually([&] { return countOf(masterLog(), "2512-753") >= 9; })) << masterLog();
    EXPECT_EQ(countOf(masterLog(), "CKPT: CkptOrder: Unable to send CkptUpdate to Startd.  Error is:"), 1);
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(noticesAt(schedd), 0);
    EXPECT_EQ(noticesAt(startd), 7);
}

// Only the startd of the machine may order a checkpoint: the same order
// from a schedd runs nothing and is answered with nothing.
TEST_F(MasterCkpt, AnOrderFromAnotherDaemonIsRefused) {
    startMaster();
    PeerKit other(CV_XactSchedd);
    send(order(CKPT_AND_CONTINUE), other);
    ASSERT_TRUE(eventually([&] {
        return masterLog().find("CKPT: CkptOrder refused: it does not come from the startd of this machine.") !=
               std::string::npos;
    })) << masterLog();
    send(order(CKPT_AND_CONTINUE));
    ASSERT_NE(notice(schedd), nullptr) << masterLog();
    EXPECT_EQ(calls().size(), 1u);
    EXPECT_EQ(noticesAt(startd), 1);
}

// The shutdown ends a running tool; its end still reaches the schedd.
TEST_F(MasterCkpt, TheShutdownEndsARunningTool) {
    startMaster();
    writeFile(tool + "/wait", "");
    send(order(CKPT_AND_CONTINUE));
    ASSERT_TRUE(eventually([&] { return toolRunning(); })) << masterLog();
    const int tool_pid = std::atoi(readFile(tool + "/running").c_str());
    ASSERT_EQ(kill(master_pid, SIGTERM), 0);
    waitMaster();
    EXPECT_TRUE(eventually([&] { return readFile(tool + "/signals") == "TERM\n"; })) << readFile(tool + "/signals");
    EXPECT_NE(masterLog().find("cv_kesto-checkpoint: Sending SIGTERM to pid " + std::to_string(tool_pid) + ".\n"),
              std::string::npos)
        << masterLog();
    // The tool's parent is gone: this process adopted it.
    EXPECT_TRUE(eventually([&] { return waitpid(tool_pid, nullptr, WNOHANG) == tool_pid || !alive(tool_pid); }));
}

}  // namespace
