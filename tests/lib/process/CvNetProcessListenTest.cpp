#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "lib/fwork/TransactionTestSupport.h"
#include "process/CommandTable.h"
#include "process/CvNetProcess.h"
#include "process/ListenInfo.h"
#include "support/Sockets.h"
#include "support/ForkAlone.h"

namespace {

int report_fd = -1;

void report(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void report(const char* fmt, ...) {
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    line[n] = '\n';
    (void)!write(report_fd, line, n + 1);
}

// Reports the int it reads and answers it plus one.
class ReportingTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        int v = 0;
        if (!noteResult(stream->route(v))) return;
        report("ran %d with %d", static_cast<int>(command()), v);
        noteResult(send_ack(v + 1));
    }
};

// Listens on a free TCP port and on a Unix socket under `dir`, serving
// QueryJobsCmd through the process's command table.
class ListeningDaemon : public CvNetProcess {
public:
    explicit ListeningDaemon(std::string unix_path) : CvNetProcess(1), unix_path_(std::move(unix_path)) {}

    int initialize(int argc, char** argv) override {
        const int rc = CvNetProcess::initialize(argc, argv);
        processCommandTable().enter(QueryJobsCmd, "QueryJobs", CommandDriver<ReportingTransaction>::run);
        return rc;
    }
    const char* netprocessUnixPath() override { return unix_path_.c_str(); }
    void startThreads() override {
        report("start stream %d", startStreamConnectionThread() >= 0);
        report("start unix %d", startUnixConnectionThread() >= 0);
    }
    void handleOpenReturn(int result) override { report("open %d", result); }
    void shutdown() override {
        wakeUpListenSockets();
        waitForListenSockets();
        report("listeners stopped, port %d", streamListenInfo()->port);
        CvNetProcess::shutdown();
    }

private:
    std::string unix_path_;
};

class ListeningDaemonRun {
public:
    explicit ListeningDaemonRun(mode_t socket_dir_mode) {
        char templ[] = "/tmp/cvlistenXXXXXX";
        dir_ = mkdtemp(templ);
        std::ofstream(dir_ + "/Corv_config") << "COMM_DIRECTORY = " << dir_ << "\n";
        mkdir((dir_ + "/sock").c_str(), socket_dir_mode);
        chmod((dir_ + "/sock").c_str(), socket_dir_mode);
        unix_path_ = dir_ + "/sock/daemon";
    }
    ~ListeningDaemonRun() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (in_) fclose(in_);
        std::string rm = "rm -rf " + dir_;
        (void)!system(rm.c_str());
    }

    void start() {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_ = test_support::forkAlone();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            close(fds[0]);
            report_fd = fds[1];
            setenv("CORV_CONFIG", (dir_ + "/Corv_config").c_str(), 1);
            auto* daemon = new ListeningDaemon(unix_path_);
            char name[] = "listening_daemon";
            char* argv[] = {name, nullptr};
            const int rc = daemon->main(1, argv);
            delete daemon;
            _exit(rc);
        }
        close(fds[1]);
        in_ = fdopen(fds[0], "r");
    }
    std::string line() {
        char buf[256];
        if (!fgets(buf, sizeof buf, in_)) return "";
        std::string l(buf);
        if (!l.empty() && l.back() == '\n') l.pop_back();
        return l;
    }
    int stop() {
        kill(pid_, SIGTERM);
        int status = 0;
        EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
        pid_ = -1;
        return status;
    }
    const std::string& unixPath() const { return unix_path_; }

private:
    std::string dir_;
    std::string unix_path_;
    pid_t pid_ = -1;
    FILE* in_ = nullptr;
};

// The first four lines: each listener's start, reported by the main thread,
// and its open, reported by the listener's own thread, so the two kinds
// interleave in any order; the stream listener starts before the Unix one.
std::multiset<std::string> startupLines(ListeningDaemonRun& run) {
    std::vector<std::string> lines;
    for (int i = 0; i < 4; ++i) lines.push_back(run.line());
    auto at = [&](const char* l) { return std::find(lines.begin(), lines.end(), l) - lines.begin(); };
    EXPECT_LT(at("start stream 1"), at("start unix 1"));
    return {lines.begin(), lines.end()};
}


TEST(CvNetProcessListenTest, TheDaemonsListenersServeThroughItsCommandTableUntilShutdown) {
    ListeningDaemonRun run(0755);
    run.start();
    EXPECT_EQ(startupLines(run), (std::multiset<std::string>{"start stream 1", "start unix 1", "open 0", "open 0"}));
    {
        TestClient c(connect_unix(run.unixPath()));
        ASSERT_TRUE(c.send(QueryJobsCmd, 41));
        EXPECT_EQ(c.ack(), 42);
        EXPECT_EQ(run.line(), "ran 31 with 41");
        ASSERT_TRUE(c.send(QueryMachinesCmd, 1));   // not in the table: the connection ends
        EXPECT_EQ(c.ack(), -1);
    }
    const int status = run.stop();
    std::string stopped = run.line();
    EXPECT_EQ(stopped.rfind("listeners stopped, port ", 0), 0u) << stopped;
    EXPECT_GT(atoi(stopped.c_str() + 24), 0);   // the free port the listener took
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(connect_unix(run.unixPath()), -1);
}

TEST(CvNetProcessListenTest, AListenerThatCannotOpenReportsItsError) {
    ListeningDaemonRun run(0777);   // a socket directory others may write is refused
    run.start();
    EXPECT_EQ(startupLines(run),
              (std::multiset<std::string>{"start stream 1", "start unix 1", "open 0", "open " + std::to_string(EPERM)}));
    const int status = run.stop();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
