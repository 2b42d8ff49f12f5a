// The fixture of the master's program tests: a private configuration on
// free ports, small daemon scripts in place of the central manager, schedd
// and startd, a recording mail program, and the launcher of Corv_master.
#ifndef TESTS_MASTER_MASTERFIXTURE_H
#define TESTS_MASTER_MASTERFIXTURE_H

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "support/Bounds.h"
#include "support/ChildState.h"
#include "support/ExecPlan.h"
#include "support/Sockets.h"
#include "support/TextFiles.h"

namespace {

using test_support::countOf;
using test_support::readFile;
using test_support::writeFile;

// Waits until `done` holds, at most `seconds` as a quiet machine needs them,
// scaled for this build and the machine's load.
bool eventually(const std::function<bool()>& done, int seconds = 30) {
    const auto deadline =
        std::chrono::steady_clock::now() + test_support::scaledBound(std::chrono::seconds(seconds));
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// A daemon script: it writes numbered lines to its log, records each SIGHUP,
// records "PID PPID ARGS" in its starts file, and then either runs until
// it is ended or, with an exit code file present, exits with that code.
std::string daemonScript(const std::string& dir, const std::string& kind) {
    std::string s = "#!/bin/sh\n";
    // The master's version listing runs every daemon with -v.
    s += "if [ \"$1\" = -v ]; then echo \"" + kind + " version $*\"; exit 0; fi\n";
    s += "i=1; while [ $i -le 30 ]; do echo \"" + kind + " log line $i\" >> " + dir + "/log/" + kind +
         ".log; i=$((i+1)); done\n";
    s += "env > " + dir + "/" + kind + ".env\n";
    s += "trap 'echo hup >> " + dir + "/" + kind + ".hups' HUP\n";
    s += "trap 'echo usr2 >> " + dir + "/" + kind + ".usr2s' USR2\n";
    s += "if [ -f " + dir + "/" + kind + ".ignoreterm ]; then trap '' TERM; fi\n";
    s += "ls -l /proc/$$/fd > " + dir + "/" + kind + ".fds 2>&1\n";
    // Recorded last: a recorded start has its log lines and environment.
    s += "echo \"$$ $PPID $*\" >> " + dir + "/" + kind + ".starts\n";
    s += "if [ -f " + dir + "/" + kind + ".exitcode ]; then exit $(cat " + dir + "/" + kind + ".exitcode); fi\n";
    s += "while true; do sleep 0.1; done\n";
    return s;
}

struct Launch {
    int status = -1;
    std::string out;
    std::string err;
};

class MasterProgram : public ::testing::Test {
protected:
    void SetUp() override {
        char self[PATH_MAX] = {0};
        ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
        const std::string exe(self);
        program = exe.substr(0, exe.rfind("/tests/")) + "/master/Corv_master";
        char tmpl[] = "/tmp/corv-master-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        mkdir((dir + "/log").c_str(), 0755);
        mkdir((dir + "/comm").c_str(), 0755);
        // The detached master becomes this process's child, so that its exit
        // status can be read.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        for (const char* kind : {"cm", "schedd", "startd", "starter"})
            writeFile(dir + "/" + kind + ".sh", daemonScript(dir, kind), 0755);
        writeFile(dir + "/mail.sh", "#!/bin/sh\n{ echo \"ARGS: $*\"; cat; echo '=== END'; } >> " + dir + "/mail.txt\n",
                  0755);
        settings = {
            {"CENTRAL_MANAGER_LIST", "@local"},
            {"ADMINISTRATOR_LIST", "root"},
            {"LOG_DIRECTORY", dir + "/log"},
            {"COMM_DIRECTORY", dir + "/comm"},
            {"SPOOL_DIRECTORY", dir + "/spool"},
            {"EXECUTE_DIRECTORY", dir + "/execute"},
            {"MASTER", program},
            {"NEGOTIATOR", dir + "/cm.sh"},
            {"NEGOTIATOR_LOG", "cm.log"},
            {"SCHEDD", dir + "/schedd.sh"},
            {"SCHEDD_LOG", "schedd.log"},
            {"STARTD", dir + "/startd.sh"},
            {"STARTD_LOG", "startd.log"},
            {"STARTER", dir + "/starter.sh"},
            {"OBITUARY_LOG_LENGTH", "5"},
            {"MAIL", dir + "/mail.sh"},
            {"RESTARTS_PER_HOUR", "12"},
        };
        for (const char* port : {"MASTER_STREAM_PORT", "MASTER_DGRAM_PORT", "CM_STREAM_PORT",
                                 "CM_COLLECTOR_STREAM_PORT", "SCHEDD_STREAM_PORT", "SCHEDD_STATUS_PORT",
                                 "STARTD_STREAM_PORT"})
            settings[port] = std::to_string(freePort());
    }

    void TearDown() override {
        if (master_pid > 0 && kill(master_pid, 0) == 0) {
            kill(master_pid, SIGTERM);
            waitMaster();
        }
        for (const char* kind : {"cm", "schedd", "startd"})
            for (int pid : pids(kind)) test_support::kill_if_it_holds(pid, "cmdline", dir + "/" + kind + ".sh");
        std::string cmd = "rm -rf " + dir;
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
    }

    void writeConfig() {
        std::string text;
        for (auto& [k, v] : settings) text += k + " = " + v + "\n";
        writeFile(dir + "/Corv_config", text);
    }

    // Runs the master's launcher with `args` and waits for it: its exit
    // status and what it printed.
    Launch launch(const std::vector<std::string>& args, uid_t as_uid = 0) {
        writeConfig();
        return launchWithConfig(args, dir + "/Corv_config", as_uid);
    }
    // The same with the configuration file `config` as it stands.
    Launch launchWithConfig(const std::vector<std::string>& args, const std::string& config, uid_t as_uid = 0) {
        int out[2], err[2];
        EXPECT_EQ(pipe(out), 0);
        EXPECT_EQ(pipe(err), 0);
        std::vector<std::string> argv{"Corv_master"};
        argv.insert(argv.end(), args.begin(), args.end());
        test_support::ExecPlan plan(program, argv);
        plan.setenv("CORV_CONFIG", config).setenv("SECRET_OF_THE_TEST", "x");
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            close(out[0]);
            close(err[0]);
            close(out[1]);
            close(err[1]);
            if (as_uid != 0 && (setgid(as_uid) != 0 || setuid(as_uid) != 0)) _exit(99);
            plan.exec(98);
        }
        close(out[1]);
        close(err[1]);
        Launch r;
        r.out = drain(out[0]);
        r.err = drain(err[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return r;
    }

    static std::string drain(int fd) {
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
        close(fd);
        return text;
    }

    // The pids a daemon script was started with, in order.
    std::vector<int> pids(const std::string& kind) {
        std::vector<int> v;
        std::istringstream in(readFile(dir + "/" + kind + ".starts"));
        std::string line;
        while (std::getline(in, line)) v.push_back(std::atoi(line.c_str()));
        return v;
    }
    std::vector<std::string> startLines(const std::string& kind) {
        std::vector<std::string> v;
        std::istringstream in(readFile(dir + "/" + kind + ".starts"));
        std::string line;
        while (std::getline(in, line)) v.push_back(line);
        return v;
    }
    bool started(const std::string& kind, size_t times) { return pids(kind).size() >= times; }
    std::string masterLog() { return readFile(dir + "/log/MasterLog"); }
    std::string mail() { return readFile(dir + "/mail.txt"); }
    bool alive(int pid) { return pid > 0 && kill(pid, 0) == 0; }

    // The detached master, which this process adopted: the child of this
    // process that runs the master's program.
    int adoptedMaster() {
        DIR* proc = opendir("/proc");
        if (!proc) return -1;
        int found = -1;
        while (dirent* e = readdir(proc)) {
            const int pid = std::atoi(e->d_name);
            if (pid <= 1) continue;
            const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
            if (stat.empty()) continue;
            const size_t close_paren = stat.rfind(')');
            if (stat.find("(Corv_master)") == std::string::npos || close_paren == std::string::npos) continue;
            std::istringstream rest(stat.substr(close_paren + 2));
            char state = 0;
            int ppid = 0;
            rest >> state >> ppid;
            if (ppid == getpid() && state != 'Z') {
                found = pid;
                break;
            }
        }
        closedir(proc);
        return found;
    }

    // Starts the master in the background and waits for its three daemons.
    void startMaster() {
        const Launch r = launch({});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("CentralManager = "), std::string::npos) << r.out;
        ASSERT_TRUE(eventually([&] { return started("cm", 1) && started("schedd", 1) && started("startd", 1); }))
            << masterLog();
        std::istringstream in(startLines("cm")[0]);
        int pid = 0;
        in >> pid >> master_pid;
        ASSERT_GT(master_pid, 1);
    }

    // Waits for the master to end; its exit status.
    int waitMaster() {
        int status = 0;
        bool ended = eventually([&] { return waitpid(master_pid, &status, WNOHANG) == master_pid; });
        EXPECT_TRUE(ended) << masterLog();
        master_pid = -1;
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string program;
    std::string dir;
    std::map<std::string, std::string> settings;
    int master_pid = -1;
};

}  // namespace

#endif
