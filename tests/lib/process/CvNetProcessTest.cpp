#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "process/CvNetProcess.h"
#include "thread/Thread.h"
#include "support/ForkAlone.h"

namespace {

// A daemon that writes each operation the main sequence calls, and what it
// saw there, as one line to a pipe the test reads.
class RecordingDaemon : public CvNetProcess {
public:
    // Built on the thread that runs the main sequence.
    RecordingDaemon(int report_fd, std::string log)
        : CvNetProcess(1), fd_(report_fd), log_(std::move(log)), main_thread_(pthread_self()) {}

    void form_logfilename(string& name) override {
        note("form_logfilename");
        name = log_.c_str();
    }
    string get_debugflags() override {
        note("get_debugflags");
        return string("D_THREAD");
    }
    long get_max_log_size() override {
        note("get_max_log_size");
        return 0;
    }
    long get_max_logbuffer_size() override {
        note("get_max_logbuffer_size");
        return 4096;
    }
    int get_trunc_on_open() override {
        note("get_trunc_on_open");
        return 1;
    }
    int initialize(int argc, char** argv) override {
        note("initialize %d", argc);
        return CvNetProcess::initialize(argc, argv);
    }
    int init_cm() override {
        note("init_cm");
        return 0;
    }
    int init_resd() override {
        note("init_resd");
        return 0;
    }
    void init_cm_recovery() override { note("init_cm_recovery"); }
    void config() override {
        note("config shared holds %d", configLock().readHolds());
        CvNetProcess::config();
    }
    void init_params() override {
        note("init_params exclusive %d", configLock().readerCount() == 0 && configLock().value() <= 0);
        CvNetProcess::init_params();
    }
    void set_sigs() override {
        note("set_sigs");
        CvNetProcess::set_sigs();
    }
    void startThreads() override { note("startThreads"); }
    // Takes the configuration lock exclusively, as a reconfiguration does:
    // neither the waiting main sequence nor the waiting signal thread may
    // keep it out.
    void handleSighup() override {
        noteSignal("SIGHUP");
        unlockConfig();
        lockConfigWrite();
        unlockConfig();
        lockConfigRead();
        note("SIGHUP got the configuration lock");
    }
    void handleSigterm() override {
        noteSignal("SIGTERM");
        CvNetProcess::handleSigterm();
    }
    void handleSigint() override {
        noteSignal("SIGINT");
        CvNetProcess::handleSigint();
    }

    void note(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        char line[256];
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(line, sizeof line - 1, fmt, ap);
        va_end(ap);
        line[n] = '\n';
        (void)!write(fd_, line, n + 1);
    }

private:
    void noteSignal(const char* name) {
        note("%s signal thread %d main thread %d shared holds %d", name, Thread::onSignalThread(),
             pthread_equal(pthread_self(), main_thread_) != 0, configLock().readHolds());
    }

    int fd_;
    std::string log_;
    pthread_t main_thread_;
};

class DaemonRun {
public:
    DaemonRun() {
        char templ[] = "/tmp/cvnetprocessXXXXXX";
        dir_ = mkdtemp(templ);
        std::ofstream(dir_ + "/Corv_config") << "COMM_DIRECTORY = " << dir_ << "\n";
        log_ = dir_ + "/Log";
    }
    ~DaemonRun() {
        if (in_) fclose(in_);
        std::remove(log_.c_str());
        std::remove((dir_ + "/Corv_config").c_str());
        rmdir(dir_.c_str());
    }

    void start() {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_ = test_support::forkAlone();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) runDaemon(fds[1]);
        close(fds[1]);
        in_ = fdopen(fds[0], "r");
    }
    // Lines up to and including the first that starts with `prefix`.
    std::vector<std::string> readUntil(const char* prefix) {
        std::vector<std::string> got;
        char buf[512];
        while (fgets(buf, sizeof buf, in_)) {
            std::string line(buf);
            if (!line.empty() && line.back() == '\n') line.pop_back();
            got.push_back(line);
            if (prefix && line.rfind(prefix, 0) == 0) break;
        }
        return got;
    }
    void send(int sig) { ASSERT_EQ(kill(pid_, sig), 0); }
    int exitStatus() {
        int status = 0;
        EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
        return status;
    }
    std::string logText() const {
        std::ifstream in(log_);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    [[noreturn]] void runDaemon(int fd) {
        setenv("CORV_CONFIG", (dir_ + "/Corv_config").c_str(), 1);
        auto* daemon = new RecordingDaemon(fd, log_);
        char name[] = "recording_daemon";
        char* argv[] = {name, nullptr};
        int rc = daemon->main(1, argv);
        daemon->note("main returned %d", rc);
        delete daemon;
        _exit(rc == 0 ? 0 : 2);
    }

    std::string dir_;
    std::string log_;
    pid_t pid_ = -1;
    FILE* in_ = nullptr;
};

TEST(CvNetProcessTest, MainSequenceCallsTheOperationsInOrderAndSignalsReachTheHandlers) {
    const std::vector<std::string> start_up = {
        "form_logfilename", "get_debugflags", "get_max_log_size", "get_max_logbuffer_size",
        "get_trunc_on_open", "initialize 1", "init_cm", "init_resd", "init_cm_recovery",
        "config shared holds 1", "init_params exclusive 1", "set_sigs", "startThreads",
    };
    for (int ending : {SIGTERM, SIGINT}) {
        const std::string name = ending == SIGTERM ? "SIGTERM" : "SIGINT";
        SCOPED_TRACE(name);
        DaemonRun run;
        run.start();
        EXPECT_EQ(run.readUntil("startThreads"), start_up);
        // The log is open with the daemon's debug flags: the signal thread's
        // start is logged under D_THREAD.
        EXPECT_NE(run.logText().find("Allocated new thread"), std::string::npos);

        run.send(SIGHUP);
        EXPECT_EQ(run.readUntil("SIGHUP got"),
                  (std::vector<std::string>{"SIGHUP signal thread 1 main thread 0 shared holds 1",
                                            "SIGHUP got the configuration lock"}));

        run.send(ending);
        EXPECT_EQ(run.readUntil(nullptr),
                  (std::vector<std::string>{name + " signal thread 1 main thread 0 shared holds 1",
                                            "main returned 0"}));
        int status = run.exitStatus();
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

}  // namespace
