#include <gtest/gtest.h>

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

#include "util/FileDesc.h"
#include "fwork/AllCommands.h"
#include "sdo/CvStream.h"
#include "fwork/RouteWords.h"
#include "fwork/TransactionHeader.h"
#include "security/DaemonSocket.h"
#include "config/ConfigKeywords.h"
#include "config/CvConfig.h"
#include "config/Machine.h"
#include "PeerKit.h"
#include "StarterOrder.h"
#include "peers/DaemonFixture.h"
#include "support/Bounds.h"
#include "support/PlainXdr.h"
#include "support/ExecPlan.h"
#include "support/TextFiles.h"

namespace {

std::string ownUserName() {
    passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "";
}

class StartdProgramTest : public peer_test::DaemonFixture {
protected:
    void SetUp() override {
        DaemonFixture::SetUp();
        startd = program("peers/startd/Corv_startd");
        ASSERT_EQ(access(startd.c_str(), X_OK), 0) << startd;
        chmod(dir.c_str(), 0755);
    }
    void TearDown() override {
        DaemonFixture::TearDown();
        Machine::clear_machine_table();
    }

    pid_t startStartd(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"Corv_startd", "-f", "-c", dir};
        args.insert(args.end(), extra.begin(), extra.end());
        const size_t from = log("StartdLog").size();
        const pid_t pid = start(startd, args);
        EXPECT_TRUE(waitForLog(pid, "StartdLog", "listeners open.", from)) << log("StartdLog");
        return pid;
    }

    // Sends one order over the startd's Unix socket and reads the int (and,
    // for a step order, the reason) it answers. `daemons_user` is whom the
    // socket may belong to besides root and this process's user.
    int order(unsigned int code, const std::function<bool(CvStream&)>& payload, std::string* reason = nullptr,
              const std::string& daemons_user = "") {
        SecuritySettings settings;
        settings.admin_user = daemons_user.c_str();
        string error;
        const int fd = connect_daemon_socket((dir + "/Corv_startd_stream").c_str(), settings, error);
        EXPECT_GE(fd, 0) << error.data();
        if (fd < 0) return -1;
        FileDesc desc(fd);
        CvStream s(&desc, XDR_ENCODE);
        s.set_timeout(10000);
        TransactionHeader header;
        header.route = make_route_flag(code, CV_XactSchedd, 0);
        header.host = official_hostname();
        if (!header.encode(s) || !payload(s) || !s.endofrecord(TRUE)) return -1;
        s.decode();
        int ack = -1;
        if (!s.route(ack)) return -1;
        if (reason) {
            string text;
            s.route(text);
            *reason = text.data();
        }
        return ack;
    }

    // An order without answer (Flush, Resume): sent, and the connection closed.
    bool notice(unsigned int code) {
        SecuritySettings settings;
        string error;
        const int fd = connect_daemon_socket((dir + "/Corv_startd_stream").c_str(), settings, error);
        if (fd < 0) return false;
        FileDesc desc(fd);
        CvStream s(&desc, XDR_ENCODE);
        s.set_timeout(10000);
        TransactionHeader header;
        header.route = make_route_flag(code, CV_XactCM, 0);
        header.host = official_hostname();
        return header.encode(s) && s.endofrecord(TRUE);
    }

    int startStep(StarterOrder& o, std::string& reason, const std::string& daemons_user = "") {
        return order(InitiateJobCmd, [&](CvStream& s) { return o.route(s) != 0; }, &reason, daemons_user);
    }

    StarterOrder stepOrder(const std::string& id, const std::string& body, const std::string& owner) {
        StarterOrder o;
        o.owner = owner.c_str();
        o.step_id = id.c_str();
        o.grace_seconds = 2;
        o.job.command_file = ("#!/bin/sh\n" + body + "#@ queue\n").c_str();
        o.job.initial_dir = dir.c_str();
        return o;
    }

    std::string startd;
};

TEST_F(StartdProgramTest, RunsAStepThroughTheStarterAndKillsOneOnOrder) {
    writeConfiguration("MACHINE_UPDATE_INTERVAL = 3600\n");
    const pid_t pid = startStartd();
    std::string reason;
    StarterOrder o = stepOrder("h.1.0", "#@ executable = /bin/echo\n#@ arguments = ran\n#@ output = echo.out\n",
                               ownUserName());
    ASSERT_EQ(startStep(o, reason), 1) << reason;
    EXPECT_TRUE(waitForLog(pid, "StartdLog", "step h.1.0: exited 0")) << log("StartdLog");
    EXPECT_EQ(peer_test::readAll(dir + "/echo.out"), "ran\n");

    o = stepOrder("h.2.0", "#@ executable = /bin/sh\n#@ arguments = -c false\n", ownUserName());
    ASSERT_EQ(startStep(o, reason), 1) << reason;
    EXPECT_TRUE(waitForLog(pid, "StartdLog", "step h.2.0: exited 1")) << log("StartdLog");

    o = stepOrder("h.3.0", "#@ executable = /bin/sleep\n#@ arguments = 100\n", ownUserName());
    ASSERT_EQ(startStep(o, reason), 1) << reason;
    ASSERT_TRUE(waitForLog(pid, "StartdLog", "step h.3.0: started")) << log("StartdLog");
    string id("h.3.0");
    EXPECT_EQ(order(KillJobCmd, [&](CvStream& s) { return s.route(id) != 0; }), 1);
    EXPECT_TRUE(waitForLog(pid, "StartdLog", "step h.3.0: signalled 15")) << log("StartdLog");
    string unknown("h.9.0");
    EXPECT_EQ(order(KillJobCmd, [&](CvStream& s) { return s.route(unknown) != 0; }), 0);

    const int status = stop(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(StartdProgramTest, RefusesStepsItCannotRun) {
    writeConfiguration("MACHINE_UPDATE_INTERVAL = 3600\n");
    pid_t pid = startStartd();
    std::string reason;
    StarterOrder o = stepOrder("h.1.0", "#@ executable = /bin/true\n", "no_such_user_corv");
    EXPECT_EQ(startStep(o, reason), 0);
    EXPECT_EQ(reason, "the owner no_such_user_corv does not exist on this machine");
    // a malformed order ends its connection only
    EXPECT_EQ(order(InitiateJobCmd, [](CvStream& s) {
                  int huge = 1 << 30;
                  return s.route(huge) != 0;
              }),
              -1);
    stop(pid);

    pid = startStartd({"-d"});
    EXPECT_NE(log("StartdLog").find("Corv_startd: started drained"), std::string::npos);
    o = stepOrder("h.1.0", "#@ executable = /bin/true\n", ownUserName());
    EXPECT_EQ(startStep(o, reason), 0);
    EXPECT_EQ(reason, "the startd is drained");
    stop(pid);
}

// A startd that is not root runs only its own user's steps: another user's
// step is refused with the reason, its own user's runs.
TEST_F(StartdProgramTest, AStartdThatIsNotRootRunsOnlyItsOwnUsersSteps) {
    peer_test::TestUser user;
    if (!user.made) GTEST_SKIP() << "needs root and useradd to make a test user";
    writeConfiguration("MACHINE_UPDATE_INTERVAL = 3600\n");
    ASSERT_EQ(chown(dir.c_str(), user.uid, user.gid), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
    test_support::ExecPlan plan(startd, {"Corv_startd", "-f"});
    plan.setenv("CORV_CONFIG", config());
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0) _exit(126);
        plan.exec();
    }
    running.push_back(pid);
    ASSERT_TRUE(waitForLog(pid, "StartdLog", "listeners open.")) << log("StartdLog");
    std::string reason;
    StarterOrder o = stepOrder("h.1.0", "#@ executable = /bin/true\n", "root");
    EXPECT_EQ(startStep(o, reason, user.name), 0);
    EXPECT_EQ(reason, "this startd is not running as root: it runs only steps of " + user.name + ", not of root");
    o = stepOrder("h.2.0", "#@ executable = /usr/bin/id\n#@ arguments = -u\n#@ output = id.out\n", user.name);
    ASSERT_EQ(startStep(o, reason, user.name), 1) << reason;
    EXPECT_TRUE(waitForLog(pid, "StartdLog", "step h.2.0: exited 0")) << log("StartdLog");
    EXPECT_EQ(peer_test::readAll(dir + "/id.out"), std::to_string(user.uid) + "\n");
    const int status = stop(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// What is wrong with the ids of the threads of `pid`: each must have the
// real, effective, saved and file-system uid `uid` and the supplementary
// groups `groups`; "" when all of them do.
std::string threadIdsDiffer(pid_t pid, uid_t uid, const std::set<gid_t>& groups) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    const std::string u = std::to_string(uid);
    const std::string expected_uid = "Uid:\t" + u + "\t" + u + "\t" + u + "\t" + u;
    std::string wrong;
    DIR* d = opendir(tasks.c_str());
    if (!d) return "";   // the startd ended: the caller's wait tells
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::istringstream status(peer_test::readAll(tasks + "/" + e->d_name + "/status"));
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("Uid:", 0) == 0 && line != expected_uid) wrong += std::string(e->d_name) + " " + line + "\n";
            if (line.rfind("Groups:", 0) != 0) continue;
            std::istringstream words(line.substr(7));
            std::set<gid_t> has;
            for (long g; words >> g;) has.insert(static_cast<gid_t>(g));
            if (has != groups) wrong += std::string(e->d_name) + " " + line + "\n";
        }
    }
    closedir(d);
    return wrong;
}

// Started as root with a daemon user, every thread of the startd runs as
// that user with that user's groups, also while a starter is started (its
// spawner, which kept root, starts it), and it still runs another user's
// step as its owner and signals the step's process group.
TEST_F(StartdProgramTest, StartedAsRootEveryThreadRunsAsTheDaemonUserWithItsGroups) {
    peer_test::TestUser user;
    if (!user.made) GTEST_SKIP() << "needs root and useradd to make a test user";
    std::vector<gid_t> list(256);
    int count = static_cast<int>(list.size());
    ASSERT_GE(getgrouplist(user.name.c_str(), user.gid, list.data(), &count), 0);
    const std::set<gid_t> groups(list.begin(), list.begin() + count);
    writeConfiguration("MACHINE_UPDATE_INTERVAL = 3600\nDAEMON_USER = " + user.name + "\n");
    const pid_t pid = startStartd();
    EXPECT_NE(log("StartdLog").find("runs as the daemon user " + user.name + " (uid " + std::to_string(user.uid) + ")"),
              std::string::npos)
        << log("StartdLog");
    EXPECT_EQ(threadIdsDiffer(pid, user.uid, groups), "");
    const std::string id = std::string(official_hostname().data()) + ".1.0";
    std::string reason;
    StarterOrder o = stepOrder(id, "/usr/bin/id -u > " + dir + "/id.out\nexec /bin/sleep 100\n", "root");
    ASSERT_EQ(startStep(o, reason), 1) << reason;
    // sampled until the step runs: the start is the moment root was taken back
    std::string wrong;
    for (int i = 0; i < 3000 && wrong.empty() && log("StartdLog").find("step " + id + ": started") == std::string::npos;
         ++i) {
        wrong = threadIdsDiffer(pid, user.uid, groups);
        usleep(1000);
    }
    EXPECT_EQ(wrong, "");
    ASSERT_TRUE(waitForLog(pid, "StartdLog", "step " + id + ": started")) << log("StartdLog");
    EXPECT_TRUE(test_support::waitScaled([&] { return !peer_test::readAll(dir + "/id.out").empty(); }, 30,
                                         std::chrono::milliseconds(10)));
    EXPECT_EQ(peer_test::readAll(dir + "/id.out"), "0\n");
    // the soft limit signals the step's process group, which is root's
    EXPECT_EQ(order(StepLimitCmd, [&](CvStream& s) {
                  string step(id.c_str());
                  int type = 3;
                  return s.route(step) && s.route(type);
              }),
              1);
    EXPECT_TRUE(waitForLog(pid, "StartdLog", "step " + id + ": signalled 24")) << log("StartdLog");
    EXPECT_EQ(threadIdsDiffer(pid, user.uid, groups), "");
    const int rc = stop(pid);
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << rc;
}

// The machine report reaches the collector port at start-up as a forwarded
// startd record: its route word, and the machine record as one opaque.
TEST_F(StartdProgramTest, ReportsItsMachineToTheCollectorAtStartUp) {
    const char* munge = getenv("CORV_MUNGE_SOCKET");
    if (!munge || !*munge) GTEST_SKIP() << "CORV_MUNGE_SOCKET is not set";
    PeerKit collector(CV_XactCM);
    ASSERT_EQ(collector.listenTcp(collector_port), collector_port);
    writeConfiguration(std::string("MUNGE_SOCKET = ") + munge + "\nMACHINE_UPDATE_INTERVAL = 3600\n");
    const pid_t pid = startStartd();
    auto report = collector.waitFor(ForwardStartdInfoTransaction, test_support::scaledMs(20000));
    ASSERT_NE(report, nullptr) << log("StartdLog");
    EXPECT_EQ(report->route, 0xC30000E4u);
    const auto& bytes = report->payload.bytes;
    ASSERT_GE(bytes.size(), 8u);
    const size_t length = (size_t(bytes[0]) << 24) | (bytes[1] << 16) | (bytes[2] << 8) | bytes[3];
    EXPECT_EQ((length + 3) / 4 * 4 + 4, bytes.size());
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_NE(text.find(official_hostname().data()), std::string::npos);
    EXPECT_NE(log("StartdLog").find("Corv_startd: machine report: " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " cpus"),
              std::string::npos);
    stop(pid);
}

// A startd started before its central manager listens (the master starts
// them together) has its refused first report tried again, so the machine
// is known well before the next interval.
TEST_F(StartdProgramTest, AReportRefusedAtStartUpIsTriedAgain) {
    writeConfiguration("MACHINE_UPDATE_INTERVAL = 3600\n");
    const pid_t pid = startStartd();
    ASSERT_TRUE(waitForLog(pid, "StartdLog", "cannot connect to collector")) << log("StartdLog");
    PeerKit collector(CV_XactCM);
    ASSERT_EQ(collector.listenUnix(dir + "/Corv_negotiator_stream"), 0);
    auto report = collector.waitFor(ForwardStartdInfoTransaction, test_support::scaledMs(30000));
    ASSERT_NE(report, nullptr) << log("StartdLog");
    const std::string text(report->payload.bytes.begin(), report->payload.bytes.end());
    EXPECT_NE(text.find(official_hostname().data()), std::string::npos);
    EXPECT_EQ(log("StartdLog").find("dropped after a failed delivery"), std::string::npos) << log("StartdLog");
    stop(pid);
}

// The step's schedd (a kit on this machine's schedd socket) hears every
// outcome of the starter: the step id, this machine and the starter's line.
class StartdOrdersTest : public StartdProgramTest {
protected:
    void SetUp() override {
        StartdProgramTest::SetUp();
        writeConfiguration("MACHINE_UPDATE_INTERVAL = 3600\n");
        schedd = std::make_unique<PeerKit>(CV_XactSchedd);
        ASSERT_EQ(schedd->listenUnix(dir + "/Corv_schedd_stream"), 0);
        schedd->onCode(JobStatusCmd, PeerReply::acknowledge(1));
    }
    void TearDown() override {
        schedd.reset();
        StartdProgramTest::TearDown();
    }
    static std::string stepId(int job) { return std::string(official_hostname().data()) + "." + std::to_string(job) + ".0"; }
    // The next line the schedd heard, for `id`.
    std::string nextStatus(const std::string& id) {
        auto t = schedd->waitFor(JobStatusCmd, test_support::scaledMs(20000));
        if (!t) return "(none)";
        plain_xdr::Reader in(t->payload.bytes);
        std::string step, machine, line;
        if (!in.text(step) || !in.text(machine) || !in.text(line)) return "(malformed)";
        EXPECT_EQ(step, id);
        EXPECT_EQ(machine, official_hostname().data());
        return line;
    }
    int limit(const std::string& id, int type) {
        return order(StepLimitCmd, [&](CvStream& s) {
            string step(id.c_str());
            return s.route(step) && s.route(type);
        });
    }
    // The schedd's question whether the start dispatched at `dispatch` runs.
    int verify(const std::string& id, long dispatch) {
        return order(VerifyJobCmd, [&](CvStream& s) {
            string step(id.c_str());
            return s.route(step) && s.route(dispatch);
        });
    }
    StarterOrder sleeper(int job) {
        return stepOrder(stepId(job), "#@ executable = /bin/sleep\n#@ arguments = 100\n", ownUserName());
    }
    std::unique_ptr<PeerKit> schedd;
};

TEST_F(StartdOrdersTest, TheStartersOutcomesReachTheStepsSchedd) {
    const pid_t pid = startStartd();
    std::string reason;
    StarterOrder o = stepOrder(stepId(1), "#@ executable = /bin/sh\n#@ arguments = -c false\n", ownUserName());
    ASSERT_EQ(startStep(o, reason), 1) << reason;
    EXPECT_EQ(nextStatus(stepId(1)).rfind("started ", 0), 0u);
    EXPECT_EQ(nextStatus(stepId(1)), "exited 1");
    o = stepOrder(stepId(2), "#@ executable = /no/such/program\n", ownUserName());
    ASSERT_EQ(startStep(o, reason), 1) << reason;
    EXPECT_EQ(nextStatus(stepId(2)).rfind("rejected ", 0), 0u) << log("StartdLog");
    stop(pid);
}

// A schedd that asked about a start and heard that it is not known here
// gave it up and has the step placed again; the start's order, should it
// arrive only now (it waited while its schedd died and the next one asked),
// is refused, while a later start of the step, dispatched anew, runs.
TEST_F(StartdOrdersTest, AStartItsScheddGaveUpIsRefusedWhenItsOrderArrivesAfterTheQuestion) {
    const pid_t pid = startStartd();
    StarterOrder o = sleeper(1);
    o.dispatch = 1000;
    EXPECT_EQ(verify(stepId(1), 1000), 0);
    std::string reason;
    EXPECT_EQ(startStep(o, reason), 0);
    EXPECT_EQ(reason, "its schedd gave this start up");
    EXPECT_EQ(verify(stepId(1), 1000), 0);
    o.dispatch = 1001;
    ASSERT_EQ(startStep(o, reason), 1) << reason;
    ASSERT_EQ(nextStatus(stepId(1)).rfind("started ", 0), 0u);
    // a start that runs is known, and its question gives nothing up
    EXPECT_EQ(verify(stepId(1), 1001), 1);
    stop(pid);
}

// A start order whose answer was lost is sent again by its schedd. The
// start it names is taken without running the step a second time, whether
// the step still runs here or ended and its end has not reached the schedd
// yet; another start of a step that runs here is refused.
TEST_F(StartdOrdersTest, AStartSentAgainAfterItsAnswerWasLostIsTakenWithoutRunningTheStepAgain) {
    schedd->onCode(JobStatusCmd, PeerReply::none());   // no line reaches the schedd
    const pid_t pid = startStartd();
    const struct {
        const char* name;
        const char* body;
        int known;            // what a verification answers before the order comes again
        const char* taken;    // the startd's line for the order taken again
    } rows[] = {
        {"running", "#@ executable = /bin/sleep\n#@ arguments = 100\n", 1, "runs here already from the start dispatched"},
        {"ended", "#@ executable = /bin/true\n", 2, "ended here and its end is on its way to its schedd; the order is taken"},
    };
    int job = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string id = stepId(++job);
        StarterOrder o = stepOrder(id, row.body, ownUserName());
        o.dispatch = 1000 + job;
        std::string reason;
        ASSERT_EQ(startStep(o, reason), 1) << reason;
        ASSERT_TRUE(waitForLog(pid, "StartdLog", "step " + id + ": started")) << log("StartdLog");
        // The state a verification reports; nothing announces the moment an
        // ended step's outcome is on its way.
        const auto until = std::chrono::steady_clock::now() + test_support::scaledBound(std::chrono::seconds(20));
        while (verify(id, o.dispatch) != row.known && std::chrono::steady_clock::now() < until) usleep(20 * 1000);
        ASSERT_EQ(verify(id, o.dispatch), row.known) << log("StartdLog");
        EXPECT_EQ(startStep(o, reason), 1) << reason;
        EXPECT_TRUE(waitForLog(pid, "StartdLog", row.taken)) << log("StartdLog");
        const std::string text = log("StartdLog");
        const std::string handed = "step " + id + " of ";
        size_t runs = 0;
        for (size_t at = text.find(handed); at != std::string::npos; at = text.find(handed, at + 1)) ++runs;
        EXPECT_EQ(runs, 1u) << text;
    }
    // a start dispatched anew while the step still runs is another one
    StarterOrder other = stepOrder(stepId(1), rows[0].body, ownUserName());
    other.dispatch = 2001;
    std::string reason;
    EXPECT_EQ(startStep(other, reason), 0);
    EXPECT_EQ(reason, "the step runs already");
    // a start dispatched anew for the step whose end is still on its way
    // (the schedd took the end and started the step again) is another run
    const std::string ended_id = stepId(2);
    StarterOrder anew = stepOrder(ended_id, rows[1].body, ownUserName());
    anew.dispatch = 2002;
    ASSERT_EQ(startStep(anew, reason), 1) << reason;
    const auto runs_of_ended = [&] {
        const std::string text = log("StartdLog");
        const std::string handed = "step " + ended_id + " of ";
        size_t runs = 0;
        for (size_t at = text.find(handed); at != std::string::npos; at = text.find(handed, at + 1)) ++runs;
        return runs;
    };
    const auto until = std::chrono::steady_clock::now() + test_support::scaledBound(std::chrono::seconds(20));
    while (runs_of_ended() < 2 && std::chrono::steady_clock::now() < until) usleep(20 * 1000);
    EXPECT_EQ(runs_of_ended(), 2u) << log("StartdLog");
    stop(pid);
}

// A schedd's answer to the first transaction of a code, held until
// release() (or the holder's end, or a bound): its sender waits for it
// meanwhile. The state is shared with the kit's connection threads, which
// may outlive the test's scope.
class HeldAnswer {
public:
    ~HeldAnswer() { release(); }
    std::function<PeerReply(const PeerTransaction&)> script() const {
        return [gate = gate_](const PeerTransaction&) {
            std::unique_lock<std::mutex> hold(gate->mtx);
            if (gate->first) {
                gate->first = false;
                gate->released.wait_for(hold, test_support::scaledBound(std::chrono::seconds(30)),
                                        [&] { return gate->open; });
            }
            return PeerReply::acknowledge(1);
        };
    }
    void release() {
        std::lock_guard<std::mutex> hold(gate_->mtx);
        gate_->open = true;
        gate_->released.notify_all();
    }

private:
    struct Gate {
        std::mutex mtx;
        std::condition_variable released;
        bool first = true;
        bool open = false;
    };
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

// The schedd is slow to answer the first line it hears (its delivery thread
// waits on it with the machine's lines queued behind): start orders and
// verifications are answered meanwhile, a start of the step whose end is
// queued is taken without running it again while one dispatched anew runs,
// and once the schedd answers, each step's lines reach it once and in the
// order they happened.
TEST_F(StartdOrdersTest, StartsAreAnsweredWhileTheScheddIsSlowAndEachStepsLinesKeepTheirOrder) {
    HeldAnswer held;
    schedd->onCode(JobStatusCmd, held.script());
    const pid_t pid = startStartd();
    const std::string ended_id = stepId(1);
    StarterOrder ended = stepOrder(ended_id, "#@ executable = /bin/true\n", ownUserName());
    ended.dispatch = 1001;
    std::string reason;
    ASSERT_EQ(startStep(ended, reason), 1) << reason;
    // Its start line is held at the schedd; its end queues behind it.
    const auto until = std::chrono::steady_clock::now() + test_support::scaledBound(std::chrono::seconds(20));
    while (verify(ended_id, ended.dispatch) != 2 && std::chrono::steady_clock::now() < until) usleep(20 * 1000);
    ASSERT_EQ(verify(ended_id, ended.dispatch), 2) << log("StartdLog");

    const int kSleepers = 6;
    for (int job = 2; job < 2 + kSleepers; ++job) {
        StarterOrder o = sleeper(job);
        o.dispatch = 1000 + job;
        ASSERT_EQ(startStep(o, reason), 1) << "job " << job << ": " << reason;
        EXPECT_EQ(verify(stepId(job), o.dispatch), 1);
    }
    EXPECT_EQ(startStep(ended, reason), 1) << reason;
    EXPECT_TRUE(waitForLog(pid, "StartdLog", "ended here and its end is on its way to its schedd")) << log("StartdLog");
    StarterOrder anew = stepOrder(ended_id, "#@ executable = /bin/sleep\n#@ arguments = 100\n", ownUserName());
    anew.dispatch = 2001;
    // Its own start line, not the first start's.
    const size_t before_anew = log("StartdLog").size();
    ASSERT_EQ(startStep(anew, reason), 1) << reason;
    EXPECT_TRUE(waitForLog(pid, "StartdLog", "step " + ended_id + ": started", before_anew)) << log("StartdLog");
    held.release();

    // Every step's lines, in the order the schedd heard them.
    std::map<std::string, std::vector<std::string>> heard;
    const size_t expected = 3 + kSleepers;   // started, exited, started again; a start of each sleeper
    for (size_t n = 0; n < expected; ++n) {
        auto t = schedd->waitFor(JobStatusCmd, test_support::scaledMs(20000));
        ASSERT_TRUE(t) << "line " << n << "\n" << log("StartdLog");
        plain_xdr::Reader in(t->payload.bytes);
        std::string step, machine, line;
        ASSERT_TRUE(in.text(step) && in.text(machine) && in.text(line));
        heard[step].push_back(line.substr(0, line.find(' ')));
    }
    EXPECT_EQ(heard[ended_id], (std::vector<std::string>{"started", "exited", "started"}));
    for (int job = 2; job < 2 + kSleepers; ++job)
        EXPECT_EQ(heard[stepId(job)], std::vector<std::string>{"started"}) << "job " << job;
    EXPECT_EQ(heard.size(), static_cast<size_t>(1 + kSleepers));
    stop(pid);
}

// A hard wall-clock limit ends the step; a soft one signals its processes
// with SIGXCPU (which ends a sleep); a limit for a step not here is 0.
TEST_F(StartdOrdersTest, WallClockLimitOrdersReachTheStep) {
    const pid_t pid = startStartd();
    const struct {
        int type;
        const char* outcome;
    } cases[] = {{2, "signalled 15"}, {3, "signalled 24"}};
    int job = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        std::string reason;
        StarterOrder o = sleeper(++job);
        ASSERT_EQ(startStep(o, reason), 1) << reason;
        ASSERT_EQ(nextStatus(stepId(job)).rfind("started ", 0), 0u);
        EXPECT_EQ(limit(stepId(job), c.type), 1);
        EXPECT_EQ(nextStatus(stepId(job)), c.outcome) << log("StartdLog");
    }
    EXPECT_EQ(limit(stepId(99), 2), 0);
    stop(pid);
}

// Flush vacates the running steps and refuses new ones until Resume.
TEST_F(StartdOrdersTest, FlushVacatesItsStepsUntilResume) {
    const pid_t pid = startStartd();
    std::string reason;
    StarterOrder o = sleeper(1);
    ASSERT_EQ(startStep(o, reason), 1) << reason;
    ASSERT_EQ(nextStatus(stepId(1)).rfind("started ", 0), 0u);
    ASSERT_TRUE(notice(FlushCmd));
    EXPECT_EQ(nextStatus(stepId(1)), "vacated") << log("StartdLog");
    o = sleeper(2);
    EXPECT_EQ(startStep(o, reason), 0);
    EXPECT_EQ(reason, "the startd is flushed");
    ASSERT_TRUE(notice(ResumeCmd));
    ASSERT_TRUE(waitForLog(pid, "StartdLog", "Corv_startd: resumed")) << log("StartdLog");
    ASSERT_EQ(startStep(o, reason), 1) << reason;
    EXPECT_EQ(nextStatus(stepId(2)).rfind("started ", 0), 0u);
    stop(pid);
}

// A step the startd ends because it stops is vacated: its end is kept and
// reaches the schedd once the startd runs again, so the step runs again
// instead of being taken for lost or completed.
TEST_F(StartdOrdersTest, AStepEndedByTheStartdsStopIsReportedVacatedAfterItsRestart) {
    pid_t pid = startStartd();
    std::string reason;
    StarterOrder o = sleeper(1);
    ASSERT_EQ(startStep(o, reason), 1) << reason;
    ASSERT_EQ(nextStatus(stepId(1)).rfind("started ", 0), 0u);
    const int status = stop(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(schedd->waitFor(JobStatusCmd, 100), nullptr) << "sent while the startd stopped";
    pid = startStartd();
    EXPECT_EQ(nextStatus(stepId(1)), "vacated") << log("StartdLog");
    stop(pid);
}

}  // namespace

// After a take-over the master names the active central manager: the
// machine report goes there at once and from then on, no longer to the
// central manager of this machine.
TEST_F(StartdProgramTest, TheReportsFollowTheCentralManagerTheMasterNames) {
    const char* munge = getenv("CORV_MUNGE_SOCKET");
    if (!munge || !*munge) GTEST_SKIP() << "CORV_MUNGE_SOCKET is not set: the other central manager speaks TCP";
    std::ofstream(dir + "/hosts") << "127.0.0.3 cmb\n";
    writeConfiguration(std::string("MUNGE_SOCKET = ") + munge + "\nMACHINE_UPDATE_INTERVAL = 3600\nHOSTS_FILE = " +
                       dir + "/hosts\nCENTRAL_MANAGER_LIST = @local cmb\n");
    CvConfig::clear_configuration();
    readConfigurationHere();  // the kits learn the hosts file
    PeerKit here(CV_XactCM);
    ASSERT_EQ(here.listenUnix(dir + "/Corv_negotiator_stream"), 0);
    PeerKit cmb(CV_XactCM);
    cmb.settings().emulated_machines = {"cmb"};  // credentials addressed to cmb reach it
    ASSERT_EQ(cmb.listenTcp(collector_port, "127.0.0.3"), collector_port);
    const pid_t pid = startStartd();
    ASSERT_NE(here.waitFor(ForwardStartdInfoTransaction, test_support::scaledMs(20000)), nullptr) << log("StartdLog");

    SecuritySettings settings;
    string error;
    const int fd = connect_daemon_socket((dir + "/Corv_startd_stream").c_str(), settings, error);
    ASSERT_GE(fd, 0) << error.data();
    {
        FileDesc desc(fd);
        CvStream s(&desc, XDR_ENCODE);
        TransactionHeader header;
        header.route = make_route_flag(CMnotifyCmd, CV_XactMaster, 3);
        header.host = official_hostname();
        string name("cmb");
        ASSERT_TRUE(header.encode(s) && s.route(name) && s.endofrecord(TRUE));
    }
    EXPECT_NE(cmb.waitFor(ForwardStartdInfoTransaction, test_support::scaledMs(20000)), nullptr) << log("StartdLog");
    EXPECT_TRUE(waitForLog(pid, "StartdLog", "Corv_startd: the central manager is cmb now")) << log("StartdLog");
    int here_reports = 0;
    for (const auto& t : here.received()) here_reports += t->code == ForwardStartdInfoTransaction ? 1 : 0;
    EXPECT_EQ(here_reports, 1);
    stop(pid);
    CvConfig::clear_configuration();
}
