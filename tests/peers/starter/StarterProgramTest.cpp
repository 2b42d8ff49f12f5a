#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "StarterOrder.h"
#include "sdo/CvStream.h"
#include "peers/DaemonFixture.h"
#include "util/FileDesc.h"
#include "support/ExecPlan.h"
#include "support/TextFiles.h"

namespace {

std::string ownUserName() {
    passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "";
}

// Runs Corv_starter with an order on its standard input and reads its
// report lines.
class StarterProgramTest : public peer_test::DaemonFixture {
protected:
    void SetUp() override {
        DaemonFixture::SetUp();
        starter = program("peers/starter/Corv_starter");
        ASSERT_EQ(access(starter.c_str(), X_OK), 0) << starter;
        writeConfiguration();
        chmod(dir.c_str(), 0755);
    }
    void TearDown() override {
        if (report_fd >= 0) close(report_fd);
        DaemonFixture::TearDown();
    }

    StarterOrder order(const std::string& command_file, const std::string& owner) {
        StarterOrder o;
        o.owner = owner.c_str();
        o.step_id = "host.1.0";
        o.step_number = 0;
        o.grace_seconds = 1;
        o.job.job_version = 10;
        o.job.command_file = command_file.c_str();
        o.job.initial_dir = dir.c_str();
        o.job.environment = {string("SUBMITTER_VAR=1")};
        return o;
    }

    // Starts the starter on `o`; `as_uid` other than -1 runs it under that uid.
    pid_t run(StarterOrder& o, uid_t as_uid = static_cast<uid_t>(-1)) {
        const std::string path = dir + "/order";
        {
            FileDesc out(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
            CvStream s(&out, XDR_ENCODE);
            EXPECT_TRUE(o.route(s) && s.endofrecord(TRUE));
        }
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        test_support::ExecPlan plan(starter, {"Corv_starter"});
        plan.setenv("CORV_CONFIG", config());
        const pid_t pid = fork();
        if (pid == 0) {
            const int in = open(path.c_str(), O_RDONLY);
            dup2(in, 0);
            dup2(p[1], 1);
            if (as_uid != static_cast<uid_t>(-1) && (setgroups(0, nullptr) != 0 || setuid(as_uid) != 0)) _exit(126);
            plan.exec();
        }
        close(p[1]);
        report_fd = p[0];
        running.push_back(pid);
        return pid;
    }

    // The next report line (up to 30 s).
    std::string nextLine() {
        std::string line;
        char c;
        pollfd p{report_fd, POLLIN, 0};
        while (poll(&p, 1, 30000) == 1 && read(report_fd, &c, 1) == 1) {
            if (c == '\n') return line;
            line += c;
        }
        return line;
    }

    int finish(pid_t pid) {
        int status = 0;
        waitpid(pid, &status, 0);
        forget(pid);
        return status;
    }

    std::string starter;
    int report_fd = -1;
};

std::string job(const std::string& body) { return "#!/bin/sh\n#@ job_name = j\n" + body + "#@ queue\n"; }

// The command runs without a shell in the initial directory with its output
// file there, under the step environment; the step's own entries come
// first, so an entry the job names shadows the system's of the same name.
TEST_F(StarterProgramTest, RunsTheCommandWithTheStepEnvironmentAndReportsTheExit) {
    StarterOrder o = order(job("#@ executable = /usr/bin/env\n#@ output = env.out\n"
                               "#@ environment = FOO=bar; CORV_STEP_ID=stale\n#@ class = No_Class\n"),
                           ownUserName());
    const pid_t pid = run(o);
    EXPECT_EQ(nextLine().rfind("started ", 0), 0u);
    EXPECT_EQ(nextLine(), "exited 0");
    EXPECT_EQ(WEXITSTATUS(finish(pid)), 0);
    const std::string env = "\n" + peer_test::readAll(dir + "/env.out");
    const std::vector<std::string> entries = {"CORVBATCH=yes", "IVRO_RM_BATCH=yes", "CORV_STEP_ID=host.1.0", "CORV_STEP_NUMBER=0", "CORV_JOB_NAME=j",
          "CORV_STEP_OWNER=" + ownUserName(), "CORV_STEP_COMMAND=/usr/bin/env", "CORV_STEP_OUT=env.out",
          "CORV_STEP_INITDIR=" + dir, "CORV_STEP_CLASS=No_Class", "CORV_STEP_TYPE=SERIAL", "CORV_COMM_DIR=" + dir,
          "CORV_STARTD_PORT=" + std::to_string(startd_port), "CORV_STEP_NICE=0", "FOO=bar",
          "HOME=", "CORV_PROCESSOR_LIST="};
    for (const std::string& entry : entries)
        EXPECT_NE(env.find("\n" + entry), std::string::npos) << entry << "\n" << env;
    // env_copy_all is not set: the submitter's environment stays out
    EXPECT_EQ(env.find("SUBMITTER_VAR"), std::string::npos);
    EXPECT_LT(env.find("CORV_STEP_ID=stale"), env.find("CORV_STEP_ID=host.1.0"));
}

// CORV_PROCESSOR_LIST names every machine of the step, as the order lists
// them (a parallel step's command finds its other machines there); an order
// without a list names this machine.
TEST_F(StarterProgramTest, TheProcessorListNamesTheMachinesOfTheOrder) {
    char here[256] = {0};
    ASSERT_EQ(gethostname(here, sizeof here - 1), 0);
    struct Case {
        std::vector<string> hosts;
        std::string list;
    };
    const std::vector<Case> cases = {
        {{}, std::string(here) + " "},
        {{string("alpha"), string("beta"), string("beta")}, "alpha beta beta "},
    };
    for (const Case& c : cases) {
        StarterOrder o = order(job("#@ executable = /usr/bin/printenv\n#@ arguments = CORV_PROCESSOR_LIST\n"
                                   "#@ output = list.out\n"),
                               ownUserName());
        o.hosts = c.hosts;
        const pid_t pid = run(o);
        EXPECT_EQ(nextLine().rfind("started ", 0), 0u);
        EXPECT_EQ(nextLine(), "exited 0");
        EXPECT_EQ(WEXITSTATUS(finish(pid)), 0);
        EXPECT_EQ(peer_test::readAll(dir + "/list.out"), c.list + "\n") << c.list;
    }
}

TEST_F(StarterProgramTest, FailingCommandsAndScriptsReportTheirStatus) {
    struct Case {
        const char* body;
        const char* end;
    } cases[] = {
        {"#@ executable = /bin/false\n", "exited 1"},
        {"#@ env_copy_all = yes\n#@ output = out\n", "exited 3"},   // the file itself, as a script
    };
    for (const Case& c : cases) {
        StarterOrder o = order(job(c.body) + "test \"$SUBMITTER_VAR\" = 1 && exit 3\nexit 4\n", ownUserName());
        const pid_t pid = run(o);
        EXPECT_EQ(nextLine().rfind("started ", 0), 0u) << c.body;
        EXPECT_EQ(nextLine(), c.end) << c.body;
        finish(pid);
    }
}

// SIGTERM to the starter ends the step's process group; a step that ignores
// SIGTERM is killed after the grace time.
TEST_F(StarterProgramTest, KillEndsTheProcessGroupWithinTheGraceTime) {
    struct Case {
        const char* body;
        const char* end;
    } cases[] = {
        {"#@ executable = /bin/sleep\n#@ arguments = 100\n", "signalled 15"},
        // The script tells when its trap is set: a kill before would end
        // the shell at the SIGTERM.
        {"trap '' TERM\n: > trapped\n/bin/sleep 100\n", "signalled 9"},
    };
    for (const Case& c : cases) {
        const bool script = c.body[0] == 't';
        std::string text = job(c.body);
        if (script) text = "#!/bin/sh\n#@ queue\n" + std::string(c.body);
        StarterOrder o = order(text, ownUserName());
        const pid_t pid = run(o);
        ASSERT_EQ(nextLine().rfind("started ", 0), 0u) << c.body;
        if (script) {
            ASSERT_TRUE(test_support::waitScaled([&] { return access((dir + "/trapped").c_str(), F_OK) == 0; }, 30,
                                                 std::chrono::milliseconds(10)))
                << c.body;
        }
        const auto begin = std::chrono::steady_clock::now();
        kill(pid, SIGTERM);
        EXPECT_EQ(nextLine(), c.end) << c.body;
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
        EXPECT_EQ(WEXITSTATUS(finish(pid)), 0);
    }
}

// An interactive job's step runs nothing of its job command file (cvrun
// runs the command): it holds its machines until it is ended, though its
// file would end at once.
TEST_F(StarterProgramTest, AnInteractiveStepRunsUntilItIsEnded) {
    for (const char* body : {"", "#@ executable = /bin/true\n"}) {
        SCOPED_TRACE(body);
        StarterOrder o = order(job(body), ownUserName());
        o.interactive = 1;
        const pid_t pid = run(o);
        const std::string started = nextLine();
        ASSERT_EQ(started.rfind("started ", 0), 0u) << started;
        EXPECT_EQ(kill(std::atoi(started.c_str() + 8), 0), 0);
        kill(pid, SIGTERM);
        EXPECT_EQ(nextLine(), "signalled 15");
        EXPECT_EQ(WEXITSTATUS(finish(pid)), 0);
    }
}

// What the step left running in its process group is gone when its end is
// reported, whether it takes SIGTERM or ignores it until the SIGKILL.
TEST_F(StarterProgramTest, TheStepsProcessGroupIsGoneWhenItsEndIsReported) {
    const char* backgrounds[] = {
        "/bin/sleep 300 &\n",
        "/bin/sh -c \"trap '' TERM; /bin/sleep 300; :\" &\n",
    };
    for (const char* background : backgrounds) {
        SCOPED_TRACE(background);
        StarterOrder o = order("#!/bin/sh\n#@ queue\n" + std::string(background) + "echo $! > " + dir + "/bg.pid\nexit 0\n",
                               ownUserName());
        const pid_t pid = run(o);
        ASSERT_EQ(nextLine().rfind("started ", 0), 0u);
        EXPECT_EQ(nextLine(), "exited 0");
        const pid_t left = std::atoi(peer_test::readAll(dir + "/bg.pid").c_str());
        ASSERT_GT(left, 0);
        EXPECT_NE(kill(left, 0), 0) << "process " << left << " of the step still runs";
        finish(pid);
    }
}

// The step's own umask decides the modes of its output file and of what
// the step creates, whatever the starter's umask is.
TEST_F(StarterProgramTest, TheStepsUmaskGivesItsFilesTheirModes) {
    const struct {
        int umask;
        mode_t mode;
    } cases[] = {{077, 0600}, {027, 0640}, {002, 0664}};
    const mode_t own = umask(022);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.umask);
        unlink((dir + "/out").c_str());
        unlink((dir + "/made").c_str());
        StarterOrder o = order(job("#@ output = out\n") + ": > " + dir + "/made\n", ownUserName());
        o.job.umask = c.umask;
        const pid_t pid = run(o);
        ASSERT_EQ(nextLine().rfind("started ", 0), 0u);
        EXPECT_EQ(nextLine(), "exited 0");
        finish(pid);
        for (const char* name : {"out", "made"}) {
            struct stat st{};
            ASSERT_EQ(stat((dir + "/" + name).c_str(), &st), 0) << name;
            EXPECT_EQ(st.st_mode & 0777, c.mode) << name;
        }
    }
    umask(own);
}

TEST_F(StarterProgramTest, OwnerThatDoesNotExistIsRejected) {
    StarterOrder o = order(job("#@ executable = /bin/true\n"), "no_such_user_corv");
    const pid_t pid = run(o);
    EXPECT_EQ(nextLine(), "rejected the owner no_such_user_corv does not exist on this machine");
    EXPECT_NE(WEXITSTATUS(finish(pid)), 0);
}

// Started as root, the step runs under the owner's ids, and its output file,
// opened as the owner, belongs to the owner; an output the owner may not
// write is refused. A starter that is not root refuses another user's step.
TEST_F(StarterProgramTest, RunsAsTheOwner) {
    peer_test::TestUser user;
    if (!user.made) GTEST_SKIP() << "needs root and useradd to make a test user";
    const std::string work = dir + "/work";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    ASSERT_EQ(chown(work.c_str(), user.uid, user.gid), 0);
    StarterOrder o = order(job("#@ executable = /usr/bin/id\n#@ output = id.out\n#@ initialdir = work\n"), user.name);
    pid_t pid = run(o);
    EXPECT_EQ(nextLine().rfind("started ", 0), 0u);
    EXPECT_EQ(nextLine(), "exited 0");
    finish(pid);
    const std::string out = peer_test::readAll(work + "/id.out");
    EXPECT_NE(out.find("uid=" + std::to_string(user.uid) + "("), std::string::npos) << out;
    EXPECT_EQ(out.find("groups=0("), std::string::npos) << out;
    struct stat st{};
    ASSERT_EQ(stat((work + "/id.out").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user.uid);

    // root's directory: the owner may not create the file there
    o = order(job("#@ executable = /usr/bin/id\n#@ output = /root/corv_should_not_exist\n"), user.name);
    pid = run(o);
    EXPECT_EQ(nextLine().rfind("rejected cannot open /root/corv_should_not_exist", 0), 0u);
    finish(pid);
    EXPECT_NE(access("/root/corv_should_not_exist", F_OK), 0);

    o = order(job("#@ executable = /usr/bin/id\n"), "root");
    pid = run(o, user.uid);
    EXPECT_EQ(nextLine().rfind("rejected this starter is not running as root", 0), 0u);
    finish(pid);
}

}  // namespace
