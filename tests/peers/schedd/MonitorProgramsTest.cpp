// The monitor programs of cvsubmit -p and -s on a one-machine cluster: the
// central manager, our schedd and our startd as processes, cvsubmit run as
// an ordinary test user. The schedd runs a job's program as its submitter
// for each state of each step, kills one that overruns its time-out, and
// cvsubmit -s returns once every step ended, whatever forged notices reach
// its listener before.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "JobQueue.h"
#include "config/CvConfig.h"
#include "config/Machine.h"
#include "job/CvError.h"
#include "job/Job.h"
#include "job/JobManagement.h"
#include "job/SubmitCall.h"
#include "peers/DaemonFixture.h"
#include "support/OtherUser.h"
#include "support/ExecPlan.h"

namespace {

using Clock = std::chrono::steady_clock;

// Waits until `done` holds, for at most 30 s.
template <typename Condition>
bool eventually(Condition done) {
    const Clock::time_point until = Clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A process that ended (a zombie no one reaps counts as ended).
bool gone(pid_t pid) {
    if (kill(pid, 0) != 0) return true;
    const std::string stat = peer_test::readAll("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren == std::string::npos || (paren + 2 < stat.size() && stat[paren + 2] == 'Z');
}

class MonitorProgramsTest : public peer_test::DaemonFixture {
protected:
    void SetUp() override {
        DaemonFixture::SetUp();
        if (!user.made) GTEST_SKIP() << "needs root and useradd to make a test user";
        chmod(dir.c_str(), 0755);
        work = dir + "/work";
        ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
        ASSERT_EQ(chown(work.c_str(), user.uid, user.gid), 0);
        host = official_hostname().data();
    }
    void TearDown() override {
        unsetenv("CORV_MONITOR_TIMEOUT");
        CvConfig::clear_configuration();
        unsetenv("CORV_CONFIG");
        DaemonFixture::TearDown();
        Machine::clear_machine_table();
    }

    // The jobs give no wall-clock limit, which the backfill scheduler
    // refuses: the hold-and-defer scheduler runs them.
    void configure(const std::string& extra = "") {
        writeConfiguration("MACHINE_UPDATE_INTERVAL = 2\nMIN_CM_CYCLE_DELAY = 1\nMAX_CM_CYCLE_DELAY = 2\n"
                           "SCHEDULER_TYPE = HOLD_AND_DEFER\n" + extra);
        setenv("CORV_CONFIG", config().c_str(), 1);
        CvConfig::clear_configuration();
    }

    pid_t startSchedd() {
        const pid_t pid = start(program("peers/schedd/Corv_schedd"), {"Corv_schedd", "-f", "-c", dir});
        EXPECT_TRUE(waitForLog(pid, "ScheddLog", "Corv_schedd: started, 2 listeners open.")) << log("ScheddLog");
        return pid;
    }
    void startCluster() {
        const pid_t cm = start(program("cm/Corv_negotiator"), {"Corv_negotiator"});
        ASSERT_TRUE(waitForLog(cm, "NegotiatorLog", "CORV_NEGOTIATOR STARTING UP")) << log("NegotiatorLog");
        schedd = startSchedd();
        const pid_t startd = start(program("peers/startd/Corv_startd"), {"Corv_startd", "-f", "-c", dir});
        ASSERT_TRUE(waitForLog(startd, "StartdLog", "listeners open.")) << log("StartdLog");
    }

    // A file of the test user's in its work directory.
    std::string userFile(const std::string& name, const std::string& text, mode_t mode = 0644) {
        const std::string path = work + "/" + name;
        std::ofstream(path) << text;
        chmod(path.c_str(), mode);
        EXPECT_EQ(chown(path.c_str(), user.uid, user.gid), 0);
        return path;
    }
    // A job of two steps running `script`.
    void twoStepJob(const std::string& script) {
        userFile("job.cmd", "#!/bin/sh\n#@ initialdir = " + work + "\n#@ step_name = a\n#@ queue\n#@ step_name = b\n"
                            "#@ queue\n" + script);
    }

    // cvsubmit as the test user in its work directory; its output and
    // errors go to submit.out there.
    pid_t cvsubmit(const std::vector<std::string>& args) {
        const std::string out = work + "/submit.out";
        std::vector<std::string> argv{"cvsubmit"};
        argv.insert(argv.end(), args.begin(), args.end());
        const test_support::ExecPlan plan(program("commands/cvsubmit"), argv);
        const pid_t pid = fork();
        if (pid == 0) {
            const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(126);
            if (chdir(work.c_str()) != 0 || setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 ||
                setuid(user.uid) != 0)
                _exit(126);
            plan.exec();
        }
        return pid;
    }
    // The exit status of `pid` once it ended within the deadline; -1 when
    // it is still running.
    int exitStatus(pid_t pid) {
        int status = 0;
        if (!eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; })) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::string stepId(int step) const { return host + ".1." + std::to_string(step); }
    std::string monitorLine(int step, const char* state, const std::string& how) const {
        return "the monitor program of job 1 for step " + stepId(step) + " (" + state + ") " + how;
    }
    bool waitForSchedd(const std::string& fragment) { return waitForLog(schedd, "ScheddLog", fragment); }

    peer_test::TestUser user;
    std::string work, host;
    pid_t schedd = -1;
};

// The program of -p runs as the submitter, with the submitter's groups, in
// the job's directory, once for each state of each step, with the step id,
// the state and the completion code; the schedd itself runs as the daemon
// user, not root.
TEST_F(MonitorProgramsTest, TheUserProgramRunsAsTheSubmitterForEveryStateOfEveryStep) {
    const char* daemon_user = other_test_user();
    if (!getpwnam(daemon_user)) GTEST_SKIP() << "no second test user";
    configure(std::string("DAEMON_USER = ") + daemon_user + "\n");
    startCluster();
    const std::string record = work + "/record.txt";
    userFile("record.sh",
             "#!/bin/sh\necho \"$(id -u) $(id -g) $(id -G) $(pwd) ${CORV_MONITOR_ARG:-none} $*\" >> " + record + "\n",
             0755);
    twoStepJob("exit 3\n");
    ASSERT_EQ(exitStatus(cvsubmit({"-p", "record.sh", "job.cmd"})), 0) << peer_test::readAll(work + "/submit.out");
    for (int step : {0, 1}) {
        ASSERT_TRUE(waitForSchedd(monitorLine(step, "Completed", "ended with status 0."))) << log("ScheddLog");
        EXPECT_TRUE(waitForSchedd(monitorLine(step, "Running", "ended with status 0."))) << log("ScheddLog");
    }
    const std::string ids = std::to_string(user.uid) + " " + std::to_string(user.gid) + " " +
                            std::to_string(user.gid) + " " + work + " none ";
    std::map<std::string, std::vector<std::string>> by_step;
    std::istringstream lines(peer_test::readAll(record));
    for (std::string line; std::getline(lines, line);) {
        ASSERT_EQ(line.rfind(ids, 0), 0u) << line;
        std::istringstream words(line.substr(ids.size()));
        std::string step, rest;
        words >> step;
        std::getline(words, rest);
        by_step[step].push_back(rest);
    }
    // each step's running state comes before its end, with exit status 3
    const std::vector<std::string> states{" Running 0", " Completed 768"};
    EXPECT_EQ(by_step, (std::map<std::string, std::vector<std::string>>{{stepId(0), states}, {stepId(1), states}}));
    passwd* pw = getpwnam(daemon_user);
    const std::string uid = std::to_string(pw->pw_uid);
    EXPECT_NE(peer_test::readAll("/proc/" + std::to_string(schedd) + "/status")
                  .find("Uid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid),
              std::string::npos);
}

// A program that overruns the time-out is killed with everything it
// started, and the kill is logged.
TEST_F(MonitorProgramsTest, AProgramThatOverrunsItsTimeOutIsKilledWithItsChildren) {
    configure();
    setenv("CORV_MONITOR_TIMEOUT", "1", 1);
    startCluster();
    const std::string pids = work + "/pids";
    userFile("slow.sh", "#!/bin/sh\nsleep 600 &\necho $$ $! >> " + pids + "\nwait\n", 0755);
    userFile("job.cmd", "#!/bin/sh\n#@ initialdir = " + work + "\n#@ queue\ntrue\n");
    ASSERT_EQ(exitStatus(cvsubmit({"-p", "slow.sh", "job.cmd"})), 0) << peer_test::readAll(work + "/submit.out");
    EXPECT_TRUE(waitForSchedd("monitor programs time out after 1 s.")) << log("ScheddLog");
    ASSERT_TRUE(waitForSchedd(monitorLine(0, "Running", "ran over its time-out of 1 s; it was killed.")))
        << log("ScheddLog");
    std::istringstream first(peer_test::readAll(pids));
    pid_t shell = 0, child = 0;
    ASSERT_TRUE(first >> shell >> child) << peer_test::readAll(pids);
    EXPECT_TRUE(gone(shell));
    EXPECT_TRUE(eventually([&] { return gone(child); })) << "the program's own child outlived the time-out";
    // the step's end gets its own run, killed as well
    EXPECT_TRUE(waitForSchedd(monitorLine(0, "Completed", "ran over its time-out of 1 s; it was killed.")))
        << log("ScheddLog");
}

// Sends `text` to the listener and answers whether the command read it and
// closed the connection (a command no longer waiting has closed its
// listener: the connection is refused or reset).
bool readAndClosed(int port, const std::string& text) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    char c;
    ok = ok && read(fd, &c, 1) == 0;
    close(fd);
    return ok;
}

// cvsubmit -s stays while the steps run, whatever forged notices reach its
// listener, and returns with 0 once the notifier reported every step's end.
TEST_F(MonitorProgramsTest, SyncReturnsOnceEveryStepEndedAndForgedNoticesDoNotEndIt) {
    configure();
    startCluster();
    const std::string release = work + "/release";
    twoStepJob("while [ ! -e " + release + " ]; do sleep 0.1; done\n");
    const pid_t submitter = cvsubmit({"-s", "job.cmd"});
    ASSERT_TRUE(waitForSchedd(monitorLine(0, "Running", "ended with status 0."))) << log("ScheddLog");
    // The argument the notifier gets: host:port:4:token.
    JobQueue q;
    std::string error, program, arg;
    ASSERT_TRUE(q.open(dir + "/job_queue.db", error)) << error;
    ASSERT_TRUE(q.findMonitor(1, program, arg));
    EXPECT_EQ(program, this->program("commands/cvstepnotify"));
    const size_t a = arg.find(':'), b = arg.find(':', a + 1), c = arg.find(':', b + 1);
    ASSERT_NE(c, std::string::npos) << "malformed monitor argument";
    const int port = std::stoi(arg.substr(a + 1, b - a - 1));
    const std::string token = arg.substr(c + 1);
    std::string wrong = token;
    wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
    for (const std::string& forged :
         {"FOOBAR " + stepId(0) + " Completed 0", "FOOBAR" + wrong + " " + stepId(0) + " Completed 0",
          "FOOBAR" + wrong + " " + stepId(1) + " Completed 0", "FOOBAR" + token + "0 " + stepId(1) + " Completed 0",
          std::string("FOOBAR")})
        EXPECT_TRUE(readAndClosed(port, forged)) << "cvsubmit stopped waiting after: " << forged;
    EXPECT_TRUE(readAndClosed(port, "probe")) << "cvsubmit no longer waits";
    EXPECT_EQ(waitpid(submitter, nullptr, WNOHANG), 0);
    EXPECT_TRUE(peer_test::readAll(dir + "/ScheddLog").find("(Completed)") == std::string::npos);

    std::ofstream(release) << "go\n";
    ASSERT_EQ(exitStatus(submitter), 0) << peer_test::readAll(work + "/submit.out") << log("ScheddLog");
    EXPECT_EQ(peer_test::readAll(work + "/submit.out"),
              "cvsubmit: The job \"" + host + ".1\" with 2 job steps has been submitted.\n");
    // it returned only after both steps' ends were stored; their reports
    // to the central manager follow
    for (int step : {0, 1})
        EXPECT_TRUE(waitForSchedd("JobCompletedCmd for step " + stepId(step) + " sent.")) << log("ScheddLog");
    EXPECT_EQ(log("ScheddLog").find(token), std::string::npos) << "the token is a secret";
}

// Cancelling the job ends cvsubmit -s too: the running step is removed
// once its starter ended, the one not started yet at once, and each
// removal is reported.
TEST_F(MonitorProgramsTest, SyncReturnsOnceTheStepsOfACancelledJobAreRemoved) {
    configure();
    startCluster();
    twoStepJob("sleep 600\n");
    const pid_t submitter = cvsubmit({"-s", "job.cmd"});
    ASSERT_TRUE(waitForSchedd(monitorLine(0, "Running", "ended with status 0."))) << log("ScheddLog");
    const test_support::ExecPlan cvcancel(program("commands/cvcancel"), {"cvcancel", host + ".1"});
    const pid_t cancel = fork();
    if (cancel == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1), dup2(null, 2);
        cvcancel.exec();
    }
    EXPECT_EQ(exitStatus(cancel), 0);
    ASSERT_EQ(exitStatus(submitter), 0) << peer_test::readAll(work + "/submit.out") << log("ScheddLog");
    for (int step : {0, 1})
        EXPECT_TRUE(waitForSchedd(monitorLine(step, "Removed", "ended with status 0."))) << log("ScheddLog");
}

// The job's monitor program survives a schedd killed while its step runs:
// the restarted schedd (with a runner of its own) runs it for the step's
// end, and cvsubmit -s returns.
TEST_F(MonitorProgramsTest, TheMonitorProgramOutlivesARestartOfTheSchedd) {
    configure();
    startCluster();
    const std::string release = work + "/release";
    userFile("job.cmd", "#!/bin/sh\n#@ initialdir = " + work + "\n#@ queue\nwhile [ ! -e " + release +
                            " ]; do sleep 0.1; done\n");
    const pid_t submitter = cvsubmit({"-s", "job.cmd"});
    ASSERT_TRUE(waitForSchedd(monitorLine(0, "Running", "ended with status 0."))) << log("ScheddLog");
    stop(schedd, SIGKILL);
    const size_t from = log("ScheddLog").size();
    schedd = start(program("peers/schedd/Corv_schedd"), {"Corv_schedd", "-f", "-c", dir});
    ASSERT_TRUE(waitForLog(schedd, "ScheddLog", "Corv_schedd: started, 2 listeners open.", from)) << log("ScheddLog");
    std::ofstream(release) << "go\n";
    ASSERT_EQ(exitStatus(submitter), 0) << peer_test::readAll(work + "/submit.out") << log("ScheddLog");
    // the end is stored before the monitor program runs; its report follows
    EXPECT_TRUE(waitForLog(schedd, "ScheddLog", "JobCompletedCmd for step " + stepId(0) + " sent.", from))
        << log("ScheddLog");
}

// A submission whose monitor program could never run is refused, not
// queued: the schedd runs none as root, and only an absolute path.
TEST_F(MonitorProgramsTest, SubmissionsWithAMonitorThatCannotRunAreRefused) {
    configure();
    schedd = startSchedd();
    const std::string job = dir + "/root.cmd";
    std::ofstream(job) << "#!/bin/sh\n#@ queue\ntrue\n";
    const struct {
        const char* program;
        const char* refusal;
    } cases[] = {
        {"/bin/true", "monitor programs never run as root"},
        {"bin/true", "the monitor program is not an absolute path"},
    };
    for (const auto& c : cases) {
        JobManagement* jm = nullptr;
        Job* parsed = nullptr;
        CvError* err = nullptr;
        EXPECT_NE(cv_submit_xtnd(job.c_str(), &jm, &parsed, c.program, "a:1:4:t", 10, nullptr, &err, 1), 0);
        EXPECT_NE(std::string(err ? err->text().data() : "").find(c.refusal), std::string::npos) << c.program;
        delete err;
        delete jm;
        if (parsed) parsed->rel_ref(__PRETTY_FUNCTION__);
    }
    JobQueue q;
    std::string error;
    ASSERT_TRUE(q.open(dir + "/job_queue.db", error)) << error;
    EXPECT_TRUE(q.pending().empty());
}

// A schedd whose monitor runner is missing says so and refuses the
// submissions that name a monitor program; others it takes.
TEST_F(MonitorProgramsTest, WithoutItsRunnerTheScheddRefusesMonitoredSubmissions) {
    configure();
    const std::string alone = dir + "/alone";
    ASSERT_EQ(mkdir(alone.c_str(), 0755), 0);
    ASSERT_EQ(std::system(("cp " + program("peers/schedd/Corv_schedd") + " " + alone + "/").c_str()), 0);
    schedd = start(alone + "/Corv_schedd", {"Corv_schedd", "-f", "-c", dir});
    ASSERT_TRUE(waitForSchedd("Corv_schedd: started, 2 listeners open.")) << log("ScheddLog");
    EXPECT_NE(log("ScheddLog").find("Corv_schedd: monitor programs cannot run: cannot start " + alone +
                                    "/Corv_schedd_monitor"),
              std::string::npos)
        << log("ScheddLog");
    userFile("job.cmd", "#!/bin/sh\n#@ queue\ntrue\n");
    EXPECT_EQ(exitStatus(cvsubmit({"-p", "/bin/true", "job.cmd"})), 1);
    EXPECT_NE(peer_test::readAll(work + "/submit.out").find("the schedd cannot run monitor programs"),
              std::string::npos)
        << peer_test::readAll(work + "/submit.out");
    EXPECT_EQ(exitStatus(cvsubmit({"job.cmd"})), 0) << peer_test::readAll(work + "/submit.out");
}

// A job whose monitor program cannot be stored with it is refused whole: a
// job kept without its program would never tell a waiting submitter of its
// steps' ends.
TEST_F(MonitorProgramsTest, AJobWhoseMonitorProgramCannotBeStoredIsRefusedWhole) {
    configure();
    schedd = startSchedd();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir + "/job_queue.db").c_str(), &db), SQLITE_OK);
    const char* refuse = "CREATE TRIGGER refuse BEFORE INSERT ON monitors BEGIN SELECT RAISE(ABORT, 'disk full'); END;";
    EXPECT_EQ(sqlite3_exec(db, refuse, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    userFile("job.cmd", "#!/bin/sh\n#@ queue\ntrue\n");
    EXPECT_EQ(exitStatus(cvsubmit({"-p", "/bin/true", "job.cmd"})), 1) << log("ScheddLog");
    EXPECT_NE(peer_test::readAll(work + "/submit.out").find("the schedd cannot store the job"), std::string::npos)
        << peer_test::readAll(work + "/submit.out");
    JobQueue q;
    std::string error;
    ASSERT_TRUE(q.open(dir + "/job_queue.db", error)) << error;
    EXPECT_TRUE(q.pending().empty());
}

}  // namespace
