#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "thread/Event.h"
#include "thread/Process.h"
#include "thread/SynchronizationEvent.h"
#include "util/FileDesc.h"

namespace {

// Counts the reports a process gets.
class CountingProcess : public Process {
public:
    explicit CountingProcess(ProcessArgs* a) : Process(a) {}
    std::atomic<int> ends{0};
    std::atomic<int> failures{0};

protected:
    void terminated() override { ++ends; }
    void init_failure() override { ++failures; }
};

// One child: its argument vector, what it is started with, and a pipe that
// becomes its standard output.
struct Child {
    std::vector<std::string> words;
    std::vector<char*> argv;
    ProcessArgs args;
    Event ended;
    FileDesc* out[2] = {nullptr, nullptr};
    FileDesc* fds[2] = {nullptr, nullptr};
    std::unique_ptr<CountingProcess> process;

    explicit Child(std::vector<std::string> w) : words(std::move(w)) {
        for (auto& s : words) argv.push_back(s.data());
        argv.push_back(nullptr);
        args._command = argv[0];
        args._arg_array = argv.data();
        args._sync_event = &ended;
        process = std::make_unique<CountingProcess>(&args);
    }
    ~Child() {
        delete out[0];
        delete out[1];
    }

    // Standard input stays closed, standard output is the pipe.
    void captureOutput() {
        ASSERT_EQ(FileDesc::pipe(out), 0);
        fds[1] = out[1];
        args._descriptor_count = 2;
        args._descriptor_array = fds;
    }
    int start() {
        int pid = process->spawn();
        if (out[1]) out[1]->close();  // the child has its own copy
        return pid;
    }
    std::string output() {
        std::string text;
        char buf[256];
        ssize_t n;
        while ((n = out[0]->read(buf, sizeof buf)) > 0) text.append(buf, n);
        return text;
    }
    int waitForEnd() {
        ended.wait();
        return process->waitStatus();
    }
};

TEST(ProcessTest, ArgumentsReachTheProgramWithoutAShell) {
    const std::string word = "a;b $(touch x) `id` | * > y && z";
    Child c({"/bin/echo", word});
    c.captureOutput();
    ASSERT_GT(c.start(), 0);
    EXPECT_EQ(c.output(), word + "\n");
    int status = c.waitForEnd();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(c.process->ends.load(), 1);
}

TEST(ProcessTest, EachDeathIsReportedOnceWithItsStatus) {
    struct Case {
        const char* program;
        int exit_code;
    };
    const Case cases[] = {{"/bin/false", 1}, {"/bin/true", 0}};
    const int kPerProgram = 8;
    std::vector<std::unique_ptr<Child>> children;
    for (const Case& c : cases)
        for (int i = 0; i < kPerProgram; ++i) children.push_back(std::make_unique<Child>(std::vector<std::string>{c.program}));
    for (auto& c : children) ASSERT_GT(c->start(), 0);
    for (size_t i = 0; i < children.size(); ++i) {
        Child& c = *children[i];
        int status = c.waitForEnd();
        SCOPED_TRACE(c.words[0]);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), cases[i / kPerProgram].exit_code);
        EXPECT_TRUE(c.process->hasEnded());
        EXPECT_EQ(c.process->ends.load(), 1);
        EXPECT_EQ(c.process->failures.load(), 0);
    }
    // Reports that came late would show up here.
    Child last({"/bin/true"});
    ASSERT_GT(last.start(), 0);
    last.waitForEnd();
    for (auto& c : children) EXPECT_EQ(c->process->ends.load(), 1);
}

// An end that takes its time to be told (the signal thread is inside the
// report when the owner lets the process go).
class SlowEndEvent : public SynchronizationEvent {
public:
    std::atomic<bool> telling{false}, told{false};
    void post_ready() override {
        telling = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        told = true;
    }
};

// An owner may free its process while the end is being reported (a daemon
// shutting down as its child ends): the free waits for the report, so the
// signal thread never works on a freed object.
TEST(ProcessTest, FreeingAProcessWhileItsEndIsReportedWaitsForTheReport) {
    std::vector<char*> argv{const_cast<char*>("/bin/true"), nullptr};
    ProcessArgs args;
    args._command = argv[0];
    args._arg_array = argv.data();
    SlowEndEvent ended;
    args._sync_event = &ended;
    auto process = std::make_unique<Process>(&args);
    ASSERT_GT(process->spawn(), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ended.telling && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(ended.telling);
    process.reset();
    EXPECT_TRUE(ended.told) << "the process was freed while its end was being reported";
}

TEST(ProcessTest, StartFailsWithoutPathSearchOrForAMissingProgram) {
    for (const char* program : {"echo", "/nonexistent/program"}) {
        SCOPED_TRACE(program);
        Child c({program, "x"});
        EXPECT_EQ(c.start(), -1);
        EXPECT_EQ(c.args._spawn_rc, -ENOENT);
        EXPECT_EQ(c.process->failures.load(), 1);
        EXPECT_EQ(c.process->ends.load(), 0);
        EXPECT_FALSE(c.process->hasEnded());
    }
}

TEST(ProcessTest, OnlyTheMappedDescriptorsReachTheChild) {
    int leaked = open("/dev/null", O_RDONLY);  // inheritable: not close-on-exec
    ASSERT_GE(leaked, 3);
    Child c({"/bin/ls", "/proc/self/fd"});
    c.captureOutput();
    ASSERT_GT(c.start(), 0);
    std::string listing = c.output();
    c.waitForEnd();
    close(leaked);
    // ls opens the directory itself, on the lowest free descriptor: 0, as
    // standard input was left closed.
    EXPECT_EQ(listing, "0\n1\n");
}

std::string childUidUnder(uid_t uid, gid_t gid, const char* user, int* spawn_rc) {
    Child c({"/usr/bin/id", "-u"});
    c.captureOutput();
    c.args._spawn_type = SPAWN_SET_IDS;
    c.args._uid = uid;
    c.args._gid = gid;
    c.args._user = user;
    int pid = c.start();
    *spawn_rc = c.args._spawn_rc;
    if (pid < 0) return "";
    std::string out = c.output();
    c.waitForEnd();
    return out;
}

TEST(ProcessTest, StartsUnderTheGivenIds) {
    struct Case {
        const char* what;
        bool needs_root;
        uid_t uid;
        gid_t gid;
        const char* user;
        int spawn_rc;
    };
    const passwd* nobody = getpwnam("nobody");
    std::vector<Case> cases = {{"own ids", false, getuid(), getgid(), "", 0}};
    if (nobody) cases.push_back({"nobody", true, nobody->pw_uid, nobody->pw_gid, "nobody", 0});
    if (geteuid() != 0) cases.push_back({"root refused", false, 0, 0, "", -EPERM});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && geteuid() != 0) continue;  // only root may change ids
        int rc = 1;
        std::string out = childUidUnder(c.uid, c.gid, c.user, &rc);
        EXPECT_EQ(rc, c.spawn_rc);
        if (c.spawn_rc == 0) {
            EXPECT_EQ(out, std::to_string(c.uid) + "\n");
        }
    }
}

}  // namespace

namespace {

// A running child takes the signal; once it has been reaped its pid (which
// another process may have by now) is not signalled again.
TEST(ProcessTest, OnlyAChildThatWasNotReapedIsSignalled) {
    Child running({"/bin/sleep", "30"});
    ASSERT_GT(running.start(), 0);
    EXPECT_EQ(running.process->signal(SIGTERM), 0);
    const int status = running.waitForEnd();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    errno = 0;
    EXPECT_EQ(running.process->signal(SIGTERM), -1);
    EXPECT_EQ(errno, ESRCH);

    Child never_started({"/nonexistent/program"});
    EXPECT_LT(never_started.start(), 0);
    EXPECT_EQ(never_started.process->signal(SIGTERM), -1);
}

}  // namespace
