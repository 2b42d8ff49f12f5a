// Tasks started inside a running step through the startd, as the library
// call of the commands asks for them: who may ask, which steps take them,
// what the task runs as and with, and that every byte of its output comes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <grp.h>
#include <netdb.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "fwork/AllCommands.h"
#include "sdo/CvStream.h"
#include "config/Machine.h"
#include "job/TaskSpawn.h"
#include "StarterOrder.h"
#include "peers/DaemonFixture.h"
#include "peers/StartdOrder.h"
#include "support/Bounds.h"
#include "support/Eventually.h"
#include "support/ForkAlone.h"

namespace {

// What `fd` carries until its end, or "(no end)" when it does not end
// within the bound.
std::string readToEnd(int fd, int bound_ms) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    char buf[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) return "(no end)" + text;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return text;
        text.append(buf, static_cast<size_t>(n));
    }
}

// The pids of the processes whose command line holds every word of `words`
// and that run as `uid`.
std::vector<pid_t> processesWith(const std::vector<std::string>& words, uid_t uid) {
    std::vector<pid_t> found;
    DIR* d = opendir("/proc");
    if (!d) return found;
    while (dirent* e = readdir(d)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) continue;
        std::string cmdline = peer_test::readAll("/proc/" + std::string(e->d_name) + "/cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        bool all = !cmdline.empty();
        for (const std::string& w : words) all = all && cmdline.find(w) != std::string::npos;
        struct stat st {};
        if (all && stat(("/proc/" + std::string(e->d_name)).c_str(), &st) == 0 && st.st_uid == uid)
            found.push_back(pid);
    }
    closedir(d);
    return found;
}

// The first line a TCP server on this machine's address sends.
std::string greeting(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(official_hostname().data(), std::to_string(port).c_str(), &hints, &found) != 0) return "";
    const bool connected = connect(fd, found->ai_addr, found->ai_addrlen) == 0;
    freeaddrinfo(found);
    std::string line;
    char c = 0;
    pollfd p{fd, POLLIN, 0};
    while (connected && poll(&p, 1, test_support::scaledMs(10000)) == 1 && read(fd, &c, 1) == 1 && c != '\n') line += c;
    close(fd);
    return line;
}

class TaskSpawnTest : public peer_test::DaemonFixture {
protected:
    void SetUp() override {
        DaemonFixture::SetUp();
        if (!owner.made) GTEST_SKIP() << "needs root and useradd to make a test user";
        chmod(dir.c_str(), 0755);
        writeConfiguration("MACHINE_UPDATE_INTERVAL = 3600\n");
        readConfigurationHere();
        const std::string startd = program("peers/startd/Corv_startd");
        pid = start(startd, {"Corv_startd", "-f", "-c", dir});
        ASSERT_TRUE(waitForLog(pid, "StartdLog", "listeners open.")) << log("StartdLog");
    }
    void TearDown() override {
        DaemonFixture::TearDown();
        CvConfig::clear_configuration();
        Machine::clear_machine_table();
    }

    static std::string stepId(int job) {
        return std::string(official_hostname().data()) + "." + std::to_string(job) + ".0";
    }

    int order(unsigned int code, const std::function<bool(CvStream&)>& payload) {
        return peer_test::startd_order(dir, code, payload);
    }

    // Starts a step of the test user that runs `executable arguments` and
    // waits until it runs.
    void runStep(int job, const std::string& body) {
        StarterOrder o = peer_test::step_order(stepId(job), body, owner.name, dir);
        ASSERT_EQ(peer_test::start_step(dir, o), 1) << log("StartdLog");
        ASSERT_TRUE(waitForLog(pid, "StartdLog", "step " + stepId(job) + ": started")) << log("StartdLog");
    }

    int spawn(int job, const std::string& command) {
        return cv_spawn_mpich_task(official_hostname().data(), stepId(job).c_str(), command.c_str(), 0);
    }

    peer_test::TestUser owner;
    pid_t pid = -1;
};

// The task runs as the step's owner (not as the daemon that asked), with
// the step's environment, and its output comes whole, also beyond what a
// socket buffers at once.
TEST_F(TaskSpawnTest, ATaskRunsAsTheStepsOwnerWithTheStepsEnvironmentAndAllItsOutputComes) {
    runStep(1, "#@ executable = /bin/sleep\n#@ arguments = 100\n");
    std::string many;
    for (int i = 1; i <= 30000; ++i) many += std::to_string(i) + "\n";
    const struct {
        const char* command;
        std::string output;
    } cases[] = {
        {"id -u; printf '%s' \"$CORV_STEP_ID\"", std::to_string(owner.uid) + "\n" + stepId(1)},
        {"echo out; echo err >&2", "out\nerr\n"},
        {"seq 1 30000", many},
        {"true", ""},
        {"pwd", dir + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const int fd = spawn(1, c.command);
        ASSERT_GT(fd, 0) << log("StartdLog");
        EXPECT_EQ(readToEnd(fd, test_support::scaledMs(20000)), c.output);
        close(fd);
    }
}

// Only the step's owner or a daemon may start a task, only in a step that
// runs here; the others hear that there is no such step, and the log says
// why.
TEST_F(TaskSpawnTest, TasksAreRefusedForOtherUsersAndForStepsThatDoNotRunHere) {
    runStep(1, "#@ executable = /bin/sleep\n#@ arguments = 100\n");
    passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const pid_t child = test_support::forkAlone();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(100);
        _exit(-cv_spawn_mpich_task(official_hostname().data(), stepId(1).c_str(), "touch /tmp/never", 0));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(-WEXITSTATUS(status), CV_SPAWN_STEP_NOT_FOUND);
    EXPECT_NE(log("StartdLog").find("refused: the request came from nobody"), std::string::npos) << log("StartdLog");

    EXPECT_EQ(spawn(9, "true"), CV_SPAWN_STEP_NOT_FOUND);
    EXPECT_NE(log("StartdLog").find("step " + stepId(9) + " refused: the step does not run here"), std::string::npos);
    EXPECT_EQ(spawn(1, std::string(CV_SPAWN_MAX_COMMAND + 1, 'x')), CV_SPAWN_REFUSED);

    // a step that ended (its end still on its way to a schedd that is not there)
    runStep(2, "#@ executable = /bin/true\n");
    ASSERT_TRUE(waitForLog(pid, "StartdLog", "step " + stepId(2) + ": starter ended")) << log("StartdLog");
    EXPECT_EQ(spawn(2, "true"), CV_SPAWN_STEP_ENDED);
}

// A task ends with its step: when the step is killed, the task's starter
// ends the task, and its output ends for the one who reads it.
TEST_F(TaskSpawnTest, ATaskEndsWithItsStep) {
    runStep(1, "#@ executable = /bin/sleep\n#@ arguments = 100\n");
    const int fd = spawn(1, "echo begun; exec sleep 100");
    ASSERT_GT(fd, 0) << log("StartdLog");
    char first[7] = {0};
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, test_support::scaledMs(20000)), 1);
    ASSERT_EQ(read(fd, first, 6), 6);
    EXPECT_STREQ(first, "begun\n");
    const std::string id = stepId(1);
    ASSERT_EQ(order(KillJobCmd,
                    [&](CvStream& s) {
                        string step(id.c_str());
                        return s.route(step) != 0;
                    }),
              1);
    EXPECT_EQ(readToEnd(fd, test_support::scaledMs(20000)), "") << log("StartdLog");
    close(fd);
    EXPECT_TRUE(waitForLog(pid, "StartdLog", "a task's starter ended")) << log("StartdLog");
}

}  // namespace

namespace {

// An sshd for the step runs as the step's owner on the port the startd
// answers, and goes with the step.
TEST_F(TaskSpawnTest, AnSshdForTheStepRunsAsItsOwnerUntilTheStepEnds) {
    if (access("/usr/sbin/sshd", X_OK) != 0) GTEST_SKIP() << "/usr/sbin/sshd is not installed";
    runStep(1, "#@ executable = /bin/sleep\n#@ arguments = 100\n");
    const int port = cv_spawn_sshd(official_hostname().data(), stepId(1).c_str());
    ASSERT_GT(port, 0) << log("StartdLog");
    EXPECT_EQ(greeting(port).rfind("SSH-2.0-", 0), 0u);
    const std::vector<std::string> words = {"/usr/sbin/sshd", "-p " + std::to_string(port)};
    // The greeting's connection had a child of the sshd of its own, with
    // the same arguments, until the connection closed.
    EXPECT_TRUE(eventually([&] { return processesWith(words, owner.uid).size() == 1u; },
                           std::chrono::seconds(test_support::scaledMs(10000) / 1000)))
        << processesWith(words, owner.uid).size();
    EXPECT_EQ(processesWith(words, 0).size(), 0u);
    EXPECT_EQ(cv_spawn_sshd(official_hostname().data(), stepId(9).c_str()), CV_SPAWN_STEP_NOT_FOUND);

    const std::string id = stepId(1);
    ASSERT_EQ(order(KillJobCmd,
                    [&](CvStream& s) {
                        string step(id.c_str());
                        return s.route(step) != 0;
                    }),
              1);
    EXPECT_TRUE(waitForLog(pid, "StartdLog", "a task's starter ended")) << log("StartdLog");
    EXPECT_TRUE(processesWith(words, owner.uid).empty()) << "the sshd outlived its step";
}

}  // namespace
