// cvctl as a program against stand-ins: a peer kit in the master's place
// (on the master's Unix socket), a recording Corv_master, configurator and
// cvrctl, and a recording remote shell that runs its command here through
// sh, as the shell on the other machine would. Every stand-in appends one
// line to the same file, "name <word> <word> ...", so the order of the runs
// shows too.
#ifndef CORV_TESTS_COMMANDS_CVCTLFIXTURE_H
#define CORV_TESTS_COMMANDS_CVCTLFIXTURE_H

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PeerKit.h"
#include "config/CvConfig.h"
#include "config/Machine.h"
#include "fwork/AllCommands.h"
#include "sdo/CvStream.h"
#include "job/CtlParms.h"
#include "support/OtherUser.h"
#include "util/OfficialHostname.h"
#include "support/ExecPlan.h"

namespace cvctl_test {

struct Outcome {
    int status = -1;
    std::string out, err;
};

inline std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeScript(const std::string& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
}

// The line a stand-in records: its name and each of its words in <>.
inline std::string recordLine(const std::string& calls, const std::string& name) {
    return "{ printf '%s' '" + name + "'; for w in \"$@\"; do printf ' <%s>' \"$w\"; done; echo; } >> " + calls +
           "\n";
}

// Where the stand-in of the resource manager's tool is found: its fixed
// path, under a private /opt of the cvctl child.
inline constexpr const char* kToolDirectory = "/opt/veltrixcv/Corv/resmgr/full/bin";

// How one cvctl run is made.
struct RunAs {
    const char* user = "";       // root when empty
    std::string lang;            // LANG, unset when empty
    bool private_tool = false;   // the stand-in cvrctl at its fixed path
    int leaked_fd = -1;          // a descriptor cvctl inherits
    // Runs beside cvctl once it has started, given its process id.
    std::function<void(pid_t)> meanwhile;

    static RunAs user_(const char* name) { RunAs a; a.user = name; return a; }
    static RunAs lang_(const std::string& value) { RunAs a; a.lang = value; return a; }
    static RunAs tool_() { RunAs a; a.private_tool = true; return a; }
    static RunAs leak_(int fd) { RunAs a; a.leaked_fd = fd; return a; }
};

class CvctlProgram : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/cvctl-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        chmod(dir.c_str(), 0755);
        for (const char* sub : {"/comm", "/bin", "/sbin", "/log"}) mkdir((dir + sub).c_str(), 0755);
        char self[PATH_MAX] = {0};
        ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
        const std::string exe = self;
        cvctl = exe.substr(0, exe.rfind("/tests/")) + "/commands/cvctl";
        host = official_hostname().data();
        calls = dir + "/calls";
        forgetCalls();
        // The master stand-in in sbin, the configurator beside it.
        writeScript(dir + "/sbin/Corv_master", recordLine(calls, "master"));
        writeScript(dir + "/sbin/Corv_configurator", recordLine(calls, "configurator"));
        writeScript(dir + "/bin/cvrctl", recordLine(calls, "cvrctl"));
        writeScript(dir + "/cvrctl-fixed", recordLine(calls, "fixed-cvrctl"));
        // The remote shell: records its words and its open descriptors, fails
        // for the hosts listed in `unreachable`, else runs the words after
        // the host (and -n) through sh.
        writeScript(dir + "/rsh", recordLine(calls, "rsh") + "ls /proc/$$/fd | tr '\\n' ' ' > " + dir +
                                      "/rsh.fds\n"
                                      "host=$1; shift; [ \"$1\" = -n ] && shift\n"
                                      "grep -qx \"$host\" " + dir + "/unreachable 2>/dev/null && exit 255\n"
                                      // A host listed in `held` is reached once the test says go.
                                      "if grep -qx \"$host\" " + dir + "/held 2>/dev/null; then touch " + dir +
                                      "/held.reached; while [ ! -f " + dir + "/go ]; do sleep 0.05; done; fi\n"
                                      "exec sh -c \"$*\"\n");
        settings = {
            {"ADMINISTRATOR_LIST", "root"},
            {"CENTRAL_MANAGER_LIST", "@local"},
            {"LOG_DIRECTORY", dir + "/log"},
            {"COMM_DIRECTORY", dir + "/comm"},
            {"SPOOL_DIRECTORY", dir + "/spool"},
            {"EXECUTE_DIRECTORY", dir + "/execute"},
            {"MASTER", dir + "/sbin/Corv_master"},
            {"BIN_DIRECTORY", dir + "/bin"},
            {"CV_RSH_COMMAND", dir + "/rsh"},
            {"ADMIN_FILE", dir + "/Corv_admin"},
        };
        machines = {"@local"};
        classes = {"No_Class", "small"};
    }

    void TearDown() override {
        master.stopListening();
        (void)!std::system(("rm -rf " + dir).c_str());
        Machine::clear_machine_table();
    }

    void writeConfig() {
        std::string text;
        for (auto& [k, v] : settings) text += k + " = " + v + "\n";
        std::ofstream(dir + "/Corv_config") << text;
        std::string admin;
        for (const std::string& m : machines) admin += "machine " + m + " {\n}\n";
        for (const std::string& c : classes) admin += "class " + c + " {\n}\n";
        std::ofstream(dir + "/Corv_admin") << admin;
    }

    // The master's stand-in answers control requests with `ack`.
    void masterAnswers(int ack) {
        master.onCode(ControlCmd, PeerReply::acknowledge(ack));
        if (!listening) {
            ASSERT_EQ(master.listenUnix(dir + "/comm/Corv_master_stream"), 0);
        }
        listening = true;
    }

    Outcome run(const std::vector<std::string>& args) { return run(args, RunAs{}); }
    Outcome run(const std::vector<std::string>& args, const RunAs& as) {
        writeConfig();
        int out[2], err[2];
        EXPECT_EQ(pipe(out), 0);
        EXPECT_EQ(pipe(err), 0);
        uid_t uid = 0;
        if (*as.user) {
            const passwd* pw = getpwnam(as.user);
            EXPECT_NE(pw, nullptr);
            uid = pw ? pw->pw_uid : 0;
        }
        std::vector<std::string> argv{"cvctl"};
        argv.insert(argv.end(), args.begin(), args.end());
        test_support::ExecPlan plan(program(), argv);
        plan.setenv("CORV_CONFIG", dir + (configured ? "/Corv_config" : "/no_Corv_config"));
        if (!as.lang.empty())
            plan.setenv("LANG", as.lang);
        else
            plan.unsetenv("LANG");
        const PrivateTool tool = privateToolPaths();
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 1), dup2(err[1], 2);
            close(out[0]), close(err[0]), close(out[1]), close(err[1]);
            if (as.private_tool && !installPrivateTool(tool)) _exit(124);
            if (as.leaked_fd >= 0) {
                const int fd = open("/dev/null", O_RDONLY);
                if (fd < 0 || dup2(fd, as.leaked_fd) < 0) _exit(123);
            }
            if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(125);
            if (chdir(dir.c_str()) != 0) _exit(126);
            plan.exec();
        }
        close(out[1]), close(err[1]);
        Outcome r;
        std::thread beside;
        if (as.meanwhile) beside = std::thread(as.meanwhile, pid);
        std::thread errors([&] { r.err = drain(err[0]); });
        r.out = drain(out[0]);
        errors.join();
        if (beside.joinable()) beside.join();
        int status = 0;
        waitpid(pid, &status, 0);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return r;
    }

    // The program run; a test may run a copy of it elsewhere.
    virtual std::string program() const { return cvctl; }

    // In the child: a mount namespace of its own whose /opt holds only the
    // recording tool at the tool's fixed path.
    // The fixed cvrctl path in a mount namespace of the child's own: the
    // paths are made before the fork, the child only makes the calls.
    struct PrivateTool {
        std::vector<std::string> directories;
        std::string target, link;
    };
    PrivateTool privateToolPaths() const {
        PrivateTool t;
        std::string path = "/opt";
        for (const char* part : {"veltrixcv", "Corv", "resmgr", "full", "bin"}) {
            path += std::string("/") + part;
            t.directories.push_back(path);
        }
        t.target = dir + "/cvrctl-fixed";
        t.link = std::string(kToolDirectory) + "/cvrctl";
        return t;
    }
    static bool installPrivateTool(const PrivateTool& t) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/opt", "tmpfs", 0, "mode=0755") != 0)
            return false;
        for (const std::string& d : t.directories) mkdir(d.c_str(), 0755);
        return symlink(t.target.c_str(), t.link.c_str()) == 0;
    }

    static std::string drain(int fd) {
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
        close(fd);
        return text;
    }

    std::vector<std::string> recorded() const {
        std::vector<std::string> lines;
        std::istringstream in(readAll(calls));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Empties the record; any user's stand-in may write it.
    void forgetCalls() {
        std::ofstream(calls, std::ios::trunc).flush();
        chmod(calls.c_str(), 0666);
    }

    // The control requests the master's stand-in received: code and words
    // (-1 for a request that is no control record).
    std::vector<std::pair<int, std::vector<std::string>>> requests() const {
        std::vector<std::pair<int, std::vector<std::string>>> out;
        for (auto& t : master.received()) {
            if (t->code != ControlCmd) continue;
            CvStream stream(XDR_ENCODE);
            const std::vector<unsigned char>& b = t->payload.bytes;
            for (size_t i = 0; i + 4 <= b.size(); i += 4) {
                unsigned int word = (unsigned(b[i]) << 24) | (unsigned(b[i + 1]) << 16) | (unsigned(b[i + 2]) << 8) |
                                    b[i + 3];
                stream.route(word);
            }
            stream.endofrecord(TRUE);
            stream.decode();
            auto* parms = new CtlParms(CMD_FROM_USER);
            parms->get_ref(__PRETTY_FUNCTION__);
            Element* into = parms;
            std::vector<std::string> words;
            int type = -1;
            if (Element::route_decode(stream, into)) {
                type = parms->getType();
                for (int i = 0; i < parms->getClassList().size(); ++i)
                    words.push_back(parms->getClassList()[i].data());
            }
            parms->rel_ref(__PRETTY_FUNCTION__);
            out.push_back({type, words});
        }
        return out;
    }

    std::string dir, cvctl, host, calls;
    std::map<std::string, std::string> settings;
    std::vector<std::string> machines, classes;
    PeerKit master{CV_XactMaster};
    bool listening = false;
    bool configured = true;   // false: CORV_CONFIG names no file
};

}  // namespace cvctl_test

#endif
