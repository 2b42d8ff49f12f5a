// Corv_master's migration orders through its real listener: a peer kit is
// the job's schedd (it sends the orders and verifies and receives the
// migration updates), and stand-in migration and resume tools in the
// starter's directory record how they were run, write the status lines the
// test gives them and end as the test tells them.
#include "master/MasterFixture.h"

#include <pwd.h>

#include "config/Machine.h"
#include "fwork/AllCommands.h"
#include "fwork/RouteWords.h"
#include "job/Credential.h"
#include "job/MigrateParms.h"
#include "job/MigrateUpdateData.h"
#include "sdo/Element.h"
#include "util/OfficialHostname.h"
#include "PeerKit.h"
#include "support/Bounds.h"
#include "support/OtherUser.h"

namespace {

// The tool (both names): records "<uid> <gid> <name> <args>" and its
// descriptors, writes the text of tool/stdout on its standard output and
// that of tool/stderr on its standard error, which it closes when
// tool/closeerr is present; with
// tool/wait present it runs until tool/release appears, adding a line to
// tool/ticks every 50 ms, and a SIGINT then ends it by that signal; it exits
// with the code in tool/exitcode (0 without it).
std::string toolScript(const std::string& d) {
    std::string s = "#!/bin/sh\n";
    s += "echo \"$(id -u) $(id -g) $(basename $0) $*\" >> " + d + "/calls\n";
    s += "ls -l /proc/$$/fd > " + d + "/fds\n";
    s += "[ -f " + d + "/stdout ] && cat " + d + "/stdout\n";
    s += "[ -f " + d + "/stderr ] && cat " + d + "/stderr >&2\n";
    s += "[ -f " + d + "/closeerr ] && exec 2>&-\n";
    s += "if [ -f " + d + "/wait ]; then\n";
    s += "  trap 'echo INT >> " + d + "/signals; trap - INT; kill -INT $$' INT\n";
    s += "  echo $$ > " + d + "/running\n";
    s += "  while [ ! -f " + d + "/release ]; do sleep 0.05; echo >> " + d + "/ticks; done\n";
    s += "fi\n";
    s += "exit $(cat " + d + "/exitcode 2>/dev/null || echo 0)\n";
    return s;
}

// A migration update as the schedd received it.
struct Update {
    std::string step;
    int event = -1, origin = -1, rc = -1;
    std::vector<int> status;
    std::string message;
};

class MasterMigrate : public MasterProgram {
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
        chmod(dir.c_str(), 0755);
        tool = dir + "/tool";
        mkdir(tool.c_str(), 0777);
        chmod(tool.c_str(), 0777);
        for (const char* name : {"cv_kesto-migrate", "cv_kesto-resume"})
            writeFile(dir + "/" + name, toolScript(tool), 0755);
        schedd.onCode(MigrateUpdateCmd, PeerReply::acknowledge(1));
        ASSERT_EQ(schedd.listenUnix(dir + "/comm/Corv_schedd_stream"), 0);
        ASSERT_EQ(startd.listenUnix(dir + "/comm/Corv_startd_stream"), 0);
        ASSERT_EQ(cm.listenUnix(dir + "/comm/Corv_negotiator_stream"), 0);
        host = official_hostname().data();
    }

    struct Order {
        int type = MIGRATE_START;
        std::string step = "h.1.0";
        std::vector<std::string> from{"a1", "a2"}, to{"b1", "b2"};
        std::string job_id = "kj-42";
        int messages = MIGRATE_MESSAGE_NONE;
        std::function<void(Credential&)> credential;
    };
    PeerElements elements(const Order& o) {
        Vector<string> from(0, 5), to(0, 5);
        for (const std::string& h : o.from) from.insert(string(h.c_str()));
        for (const std::string& h : o.to) to.insert(string(h.c_str()));
        auto* c = new Credential;
        c->setFromName(user.c_str());
        if (o.credential) o.credential(*c);
        return {peer_string(o.step),
                peer_string(host),
                peer_int(o.type),
                peer_element(Element::allocate_array(CV_StringType, from)),
                peer_element(Element::allocate_array(CV_StringType, to)),
                peer_string(o.job_id),
                peer_int(o.messages),
                peer_element(c)};
    }
    PeerAddress master() { return PeerAddress::unixSocket(dir + "/comm/Corv_master_stream"); }
    void send(const Order& o, PeerKit& from) {
        const PeerSendResult sent = from.send(master(), MigrateOrderCmd, elements(o), false);
        ASSERT_TRUE(sent.sent) << sent.error;
    }
    void send(const Order& o) { send(o, schedd); }
    // The master's answer to a verify for `step`.
    int verify(const std::string& step = "h.1.0") {
        return schedd
            .send(master(), MigrateUpdateCmd,
                  {peer_string(step), peer_int(MigrateUpdateData::MIGRATE_VERIFY),
                   peer_int(MigrateUpdateData::UPDATE_FROM_SCHEDD), peer_int(0), peer_int64(0), peer_int64(0),
                   peer_element(Element::allocate_array(CV_IntegerType, Vector<int>(0, 5))), peer_string("")})
            .ack();
    }

    static bool decode(const PeerTransaction& t, Update& u) {
        PeerPayload payload = t.payload;
        if (!payload.decodeElements() || payload.elements.size() != 8) return false;
        string text;
        u.step = payload.elements[0]->to_string(text).data();
        payload.elements[1]->to_int(u.event);
        payload.elements[2]->to_int(u.origin);
        payload.elements[3]->to_int(u.rc);
        Vector<int> status(0, 5);
        payload.elements[6]->to_vector(status);
        for (int i = 0; i < status.size(); ++i) u.status.push_back(status[i]);
        string message;
        u.message = payload.elements[7]->to_string(message).data();
        return true;
    }
    // The next update the schedd received that no earlier call returned.
    bool next(Update& u) {
        auto t = schedd.waitFor(MigrateUpdateCmd, test_support::scaledMs(30000));
        return t && decode(*t, u);
    }
    // The next update that is not a relayed message; the messages before it
    // are appended to `messages`.
    bool finalUpdate(Update& u, std::string* messages = nullptr) {
        for (;;) {
            u = Update{};
            if (!next(u)) return false;
            if (u.event != MigrateUpdateData::MIGRATE_MESSAGE) return true;
            if (messages) *messages += u.message;
        }
    }
    int updatesAt() {
        int n = 0;
        for (auto& t : schedd.received()) n += t->code == MigrateUpdateCmd;
        return n;
    }
    std::vector<std::string> calls() {
        std::vector<std::string> v;
        std::istringstream in(readFile(tool + "/calls"));
        for (std::string line; std::getline(in, line);) v.push_back(line);
        return v;
    }
    bool toolRunning() { return !readFile(tool + "/running").empty(); }
    void toolWrites(const std::string& out, const std::string& err, int exit_code) {
        writeFile(tool + "/stdout", out);
        writeFile(tool + "/stderr", err);
        writeFile(tool + "/exitcode", std::to_string(exit_code) + "\n");
    }

    std::string user, host, tool;
    uid_t uid = 0;
    gid_t gid = 0;
    struct MachineTableClearer {
        ~MachineTableClearer() { Machine::clear_machine_table(); }
    } clearer;
    PeerKit schedd{CV_XactSchedd}, startd{CV_XactStartd}, cm{CV_XactCM};
};

constexpr const char* kMarker = "$$cv_kesto-migrate:";

// The start runs the migration tool as the job's user with the machines to
// leave and to take and the job id; its status line decides the one final
// update the schedd gets.
TEST_F(MasterMigrate, TheToolsStatusDecidesTheFinalUpdate) {
    startMaster();
    struct Case {
        const char* what;
        std::vector<std::string> from;
        std::string out, err;
        int exit_code;
        int event, rc;
        std::vector<int> status;
        std::vector<std::string> message_parts;
        int missing_texts;   // second-form 2512-768 texts expected
    };
    const std::string big(8190, 'a');
    const std::vector<Case> cases = {
        {"a field per machine", {"a1", "a2"}, std::string(kMarker) + "x|0|7|9\n", "", 0,
         MigrateUpdateData::MIGRATE_PAUSED, 0, {7, 9}, {}, 0},
        {"a machine without its field", {"a1", "a2", "a3"}, std::string(kMarker) + "x|0|7|9\n", "", 0,
         MigrateUpdateData::MIGRATE_END, MigrateUpdateData::MIGRATE_FAILED_VACATE_JOB, {7, 9},
         {"Corv_master: 2512-768 Step h.1.0 was vacated by Corvane because the job step could not be resumed after "
          "migration.\n"},
         1},
        {"no marker, exit 0", {"a1"}, "done\n", "", 0, MigrateUpdateData::MIGRATE_END,
         MigrateUpdateData::MIGRATE_FAILED_VACATE_JOB,
         {},
         {"Corv_master: 2512-768 Job step h.1.0 was vacated by Corvane because the job step could not be resumed "
          "after migration.\n"},
         0},
        {"no marker, exit 3", {"a1"}, "done\n", "no room on b1\n", 3, MigrateUpdateData::MIGRATE_END,
         MigrateUpdateData::MIGRATE_FAILED, {}, {"no room on b1\n"}, 0},
        {"a marker split between two reads", {"a1"}, big + kMarker + "x|0|5\n", "", 0,
         MigrateUpdateData::MIGRATE_PAUSED, 0, {5}, {}, 0},
        {"a field that is no number", {"a1"}, std::string(kMarker) + "x|0|ok\n", "", 0,
         MigrateUpdateData::MIGRATE_END, MigrateUpdateData::MIGRATE_FAILED_VACATE_JOB, {},
         {"2512-768 Step h.1.0 was vacated"}, 1},
    };
    size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        toolWrites(c.out, c.err, c.exit_code);
        Order o;
        o.from = c.from;
        send(o);
        Update u;
        ASSERT_TRUE(finalUpdate(u)) << masterLog();
        EXPECT_EQ(u.step, "h.1.0");
        EXPECT_EQ(u.origin, MigrateUpdateData::UPDATE_FROM_MASTER);
        EXPECT_EQ(u.event, c.event);
        EXPECT_EQ(u.rc, c.rc);
        EXPECT_EQ(u.status, c.status);
        for (const std::string& part : c.message_parts) EXPECT_NE(u.message.find(part), std::string::npos) << u.message;
        EXPECT_EQ(countOf(u.message, "2512-768 Step "), c.missing_texts) << u.message;
        if (c.message_parts.empty()) {
            EXPECT_EQ(u.message, "");
        }
        ASSERT_EQ(calls().size(), ++n);
        std::string args;
        for (const std::string& h : c.from) args += " " + h;
        EXPECT_EQ(calls().back(), std::to_string(uid) + " " + std::to_string(gid) + " cv_kesto-migrate -F" + args +
                                      " -T b1 b2 -j kj-42");
        // Nothing was relayed: the order did not ask for the messages.
        EXPECT_EQ(updatesAt(), static_cast<int>(n));
    }
    // Of the master's pipes and sockets the tool has its standard output
    // and standard error only (the shell keeps its standard output on
    // another descriptor while it writes the listing).
    const std::string fds = readFile(tool + "/fds");
    EXPECT_EQ(countOf(fds, "pipe:"), 2) << fds;
    EXPECT_EQ(countOf(fds, "socket:"), 0) << fds;
    EXPECT_NE(fds.find(" 2 -> pipe:"), std::string::npos) << fds;
    EXPECT_NE(masterLog().find("Recieved MIGRATE_START order for h.1.0.\n"), std::string::npos);
    EXPECT_NE(masterLog().find("h.1.0: Status returned from cv_kesto-migrate is not valid, status = "),
              std::string::npos);
}

// With verbose messages every piece of output before the marker reaches
// the schedd, in order, before the final update.
TEST_F(MasterMigrate, VerboseMessagesArriveInOrderBeforeTheEnd) {
    startMaster();
    std::string lines;
    for (int i = 0; i < 2000; ++i) lines += "moving page " + std::to_string(i) + "\n";
    toolWrites(lines + kMarker + "x|0|0|0\n", "", 0);
    Order o;
    o.messages = MIGRATE_MESSAGE_VERBOSE;
    send(o);
    Update u;
    std::string messages;
    ASSERT_TRUE(finalUpdate(u, &messages)) << masterLog();
    EXPECT_EQ(u.event, MigrateUpdateData::MIGRATE_PAUSED);
    EXPECT_EQ(u.status, (std::vector<int>{0, 0}));
    EXPECT_EQ(messages, lines);
    EXPECT_GT(updatesAt(), 1);
}

// An abort interrupts the running tool of its step only; an abort with no
// tool running sends nothing. A verify answers 1 while the tool runs and 0
// once its end was handed over.
TEST_F(MasterMigrate, AnAbortEndsTheToolAndAVerifyFollowsIt) {
    startMaster();
    EXPECT_EQ(verify(), 0);
    writeFile(tool + "/wait", "");
    send(Order{});
    ASSERT_TRUE(eventually([&] { return toolRunning(); })) << masterLog();
    EXPECT_EQ(verify(), 1);
    EXPECT_EQ(verify("h.2.0"), 0);
    Order other;
    other.type = MIGRATE_ABORT;
    other.step = "h.2.0";
    send(other);
    ASSERT_TRUE(eventually([&] { return masterLog().find("Recieved MIGRATE_ABORT order for h.2.0.") != std::string::npos; }));
    EXPECT_EQ(verify(), 1);
    Order abort;
    abort.type = MIGRATE_ABORT;
    send(abort);
    Update u;
    ASSERT_TRUE(finalUpdate(u)) << masterLog();
    EXPECT_EQ(readFile(tool + "/signals"), "INT\n");
    EXPECT_EQ(u.event, MigrateUpdateData::MIGRATE_END);
    EXPECT_EQ(u.rc, MigrateUpdateData::MIGRATE_FAILED);
    EXPECT_NE(u.message.find("2512-841"), std::string::npos) << u.message;
    EXPECT_NE(u.message.find("signal = 2"), std::string::npos) << u.message;
    EXPECT_EQ(countOf(masterLog(), "h.1.0: received reuqest to abort migration. Sending SIGINT to pid"), 1)
        << masterLog();
    EXPECT_TRUE(eventually([&] { return verify() == 0; })) << masterLog();
    EXPECT_EQ(updatesAt(), 1);
}

// The master's CPU time in clock ticks, its threads' together.
long cpuTicks(int pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return -1;
    std::istringstream in(stat.substr(paren + 2));
    std::string field;
    long utime = 0, stime = 0;
    // Fields 3 to 13, then utime (14) and stime (15).
    for (int i = 3; i <= 13; ++i) in >> field;
    in >> utime >> stime;
    return utime + stime;
}

// A tool that closes its standard error at once and runs on: the master
// waits for its output without reading the ended pipe again and again.
TEST_F(MasterMigrate, AToolThatClosesItsStandardErrorEarlyIsWaitedForIdly) {
    startMaster();
    writeFile(tool + "/closeerr", "");
    writeFile(tool + "/wait", "");
    send(Order{});
    ASSERT_TRUE(eventually([&] { return toolRunning(); })) << masterLog();
    const long before = cpuTicks(master_pid);
    ASSERT_GE(before, 0);
    // Forty turns of the tool's loop, two seconds at the least.
    ASSERT_TRUE(eventually([&] { return countOf(readFile(tool + "/ticks"), "\n") >= 40; }, 120));
    const long used = cpuTicks(master_pid) - before;
    // A master reading the ended pipe in a loop spends all of that time.
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 2) << used << " ticks";
    writeFile(tool + "/release", "");
    Update u;
    ASSERT_TRUE(finalUpdate(u)) << masterLog();
    EXPECT_EQ(u.event, MigrateUpdateData::MIGRATE_END);
}

// A good resume sends nothing and leaves no entry; a failed one ends the
// migration with the tool's standard error, the step to be vacated.
TEST_F(MasterMigrate, AResumeReportsOnlyItsFailure) {
    startMaster();
    Order resume;
    resume.type = MIGRATE_RESUME;
    send(resume);
    ASSERT_TRUE(eventually([&] {
        return masterLog().find("h.1.0: cv_kesto-resume exits with rc=0, termsig=0") != std::string::npos;
    })) << masterLog();
    EXPECT_TRUE(eventually([&] { return verify() == 0; })) << masterLog();
    EXPECT_EQ(calls(), std::vector<std::string>{std::to_string(uid) + " " + std::to_string(gid) +
                                                " cv_kesto-resume -j kj-42"});

    toolWrites("", "cannot resume on b1\n", 1);
    send(resume);
    Update u;
    ASSERT_TRUE(finalUpdate(u)) << masterLog();
    EXPECT_EQ(u.event, MigrateUpdateData::MIGRATE_END);
    EXPECT_EQ(u.rc, MigrateUpdateData::MIGRATE_FAILED_VACATE_JOB);
    EXPECT_EQ(u.message, "cannot resume on b1\n");
    EXPECT_EQ(updatesAt(), 1);
}

// Orders that cannot run: a tool that cannot be started gives 2512-905; an
// order for root or an unknown user is refused; neither runs a tool. An
// order from a daemon that is no schedd is refused and answered nothing.
TEST_F(MasterMigrate, OrdersThatCannotRunEndTheMigration) {
    startMaster();
    struct Case {
        const char* what;
        std::function<void(Order&)> spoil;
        int rc;
        const char* message_part;
    };
    const Case cases[] = {
        {"root's credential", [](Order& o) { o.credential = [](Credential& c) { c.setFromUid(0); }; },
         MigrateUpdateData::MIGRATE_FAILED, "the credential names no job user of this machine"},
        {"an unknown user",
         [](Order& o) { o.credential = [](Credential& c) { c.uname(string("corv-no-such-user")); }; },
         MigrateUpdateData::MIGRATE_FAILED, "the credential names no job user of this machine"},
        {"a resume for root", [](Order& o) {
             o.type = MIGRATE_RESUME;
             o.credential = [](Credential& c) { c.uid(0); };
         },
         MigrateUpdateData::MIGRATE_FAILED_VACATE_JOB, "the credential names no job user of this machine"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Order o;
        c.spoil(o);
        send(o);
        Update u;
        ASSERT_TRUE(finalUpdate(u)) << masterLog();
        EXPECT_EQ(u.event, MigrateUpdateData::MIGRATE_END);
        EXPECT_EQ(u.rc, c.rc);
        EXPECT_NE(u.message.find(c.message_part), std::string::npos) << u.message;
    }
    EXPECT_TRUE(calls().empty());

    send(Order{}, startd);
    ASSERT_TRUE(eventually([&] {
        return masterLog().find("MigrateOrder refused: it does not come from a schedd of the cluster.") !=
               std::string::npos;
    })) << masterLog();

    unlink((dir + "/cv_kesto-migrate").c_str());
    send(Order{});
    Update u;
    ASSERT_TRUE(finalUpdate(u)) << masterLog();
    EXPECT_EQ(u.rc, MigrateUpdateData::MIGRATE_FAILED);
    EXPECT_NE(u.message.find("Corv_master: 2512-905 Cannot fork process for cv_kesto-migrate. errno=2 ["),
              std::string::npos)
        << u.message;
    EXPECT_TRUE(eventually([&] { return verify() == 0; })) << masterLog();
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(updatesAt(), 4);
}

}  // namespace
