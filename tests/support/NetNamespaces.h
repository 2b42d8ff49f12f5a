// Several hosts on one box for the tests: the test moves itself into a
// network and UTS namespace of its own (so nothing it sets up touches the
// machine's network) with a bridge, and each host is a network and UTS
// namespace of its own with its host name and one address on the bridge
// through a veth pair. A holder process keeps each host's namespaces alive;
// programs run in a host by entering the holder's namespaces. Needs root
// and the ip tool.
#ifndef CORV_TESTS_SUPPORT_NETNAMESPACES_H
#define CORV_TESTS_SUPPORT_NETNAMESPACES_H

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <map>
#include <string>
#include <vector>

namespace test_support {

class NamespaceHosts {
public:
    static constexpr const char* kBridge = "cvbr0";
    static constexpr const char* kSubnet = "10.77.0.";

    NamespaceHosts() = default;
    NamespaceHosts(const NamespaceHosts&) = delete;
    NamespaceHosts& operator=(const NamespaceHosts&) = delete;
    ~NamespaceHosts() {
        for (auto& [name, host] : hosts_) {
            killProcessesIn(name);
            kill(host.holder, SIGKILL);
            waitpid(host.holder, nullptr, 0);
            for (int fd : {host.entry.net, host.entry.uts})
                if (fd >= 0) close(fd);
        }
    }

    // Moves the calling process into namespaces of its own and makes the
    // bridge (address .254); "" or why it could not.
    static std::string isolate() {
        if (geteuid() != 0) return "needs root";
        if (access("/usr/sbin/ip", X_OK) != 0 && access("/sbin/ip", X_OK) != 0) return "the ip tool is missing";
        if (unshare(CLONE_NEWNET | CLONE_NEWUTS) != 0) return std::string("unshare: ") + std::strerror(errno);
        if (!ipHere({"link", "set", "lo", "up"}) || !ipHere({"link", "add", kBridge, "type", "bridge"}) ||
            !ipHere({"addr", "add", std::string(kSubnet) + "254/24", "dev", kBridge}) ||
            !ipHere({"link", "set", kBridge, "up"}))
            return "the bridge could not be set up";
        return "";
    }

    // The address of host number `n`.
    static std::string address(int n) { return std::string(kSubnet) + std::to_string(n); }

    // A host named `name` at address(n), its host name `hostname` (`name`
    // when empty); "" or why not.
    std::string addHost(const std::string& name, int n, const std::string& hostname = "") {
        const std::string& uts_name = hostname.empty() ? name : hostname;
        int ready[2];
        if (pipe(ready) != 0) return "pipe";
        const char* const uts = uts_name.c_str();
        const size_t uts_length = uts_name.size();
        const pid_t holder = fork();
        if (holder == 0) {
            close(ready[0]);
            char ok = unshare(CLONE_NEWNET | CLONE_NEWUTS) == 0 && sethostname(uts, uts_length) == 0;
            if (write(ready[1], &ok, 1) != 1) _exit(1);
            for (;;) pause();
        }
        close(ready[1]);
        char ok = 0;
        const bool started = read(ready[0], &ok, 1) == 1 && ok;
        close(ready[0]);
        if (!started) return "the namespaces of " + name + " could not be made";
        hosts_[name] = Host{holder, n, openEntry(holder)};
        if (hosts_[name].entry.net < 0 || hosts_[name].entry.uts < 0)
            return "the namespaces of " + name + " could not be opened";
        const std::string outside = "cvv" + std::to_string(n), inside = "eth" + std::to_string(n);
        if (!ipHere({"link", "add", outside, "type", "veth", "peer", "name", inside}) ||
            !ipHere({"link", "set", inside, "netns", std::to_string(holder)}) ||
            !ipHere({"link", "set", outside, "master", kBridge}) || !ipHere({"link", "set", outside, "up"}))
            return "the link of " + name + " could not be made";
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {"link", "set", "lo", "up"},
                 {"addr", "add", address(n) + "/24", "dev", inside},
                 {"link", "set", inside, "up"}})
            if (run(name, withIp(args), {}) != 0) return "the address of " + name + " could not be set";
        return "";
    }

    // Runs `argv` in host `name` with the environment `env` and waits for
    // it: its exit status (128 + signal when killed), -1 when it did not run.
    int run(const std::string& name, const std::vector<std::string>& argv, const std::vector<std::string>& env) {
        const pid_t pid = spawn(name, argv, env);
        if (pid < 0) return -1;
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Starts `argv` in host `name`; its pid, -1 when it could not.
    pid_t spawn(const std::string& name, const std::vector<std::string>& argv, const std::vector<std::string>& env) {
        const Entry entry = entryOf(name);
        if (entry.net < 0 || argv.empty()) return -1;
        // Made before the fork: the child only enters the host and execs.
        std::vector<char*> args, envp;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        const pid_t pid = fork();
        if (pid != 0) return pid;
        if (!enter(entry)) _exit(126);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }

    // Host `name`'s namespaces, held open; looked up before a fork, they are
    // entered in the child by enter() with two setns calls and nothing else.
    struct Entry {
        int net = -1;
        int uts = -1;
    };
    Entry entryOf(const std::string& name) const {
        auto it = hosts_.find(name);
        return it == hosts_.end() ? Entry{} : it->second.entry;
    }
    // In the calling process (a forked child): async-signal-safe.
    static bool enter(const Entry& entry) {
        return entry.net >= 0 && entry.uts >= 0 && setns(entry.net, CLONE_NEWNET) == 0 &&
               setns(entry.uts, CLONE_NEWUTS) == 0;
    }

    // SIGKILLs every process in host `name` but its holder, and waits until
    // they are gone (at most `bound_ms`); false when some stayed.
    bool killProcessesIn(const std::string& name, int bound_ms = 10000) {
        auto it = hosts_.find(name);
        if (it == hosts_.end()) return false;
        const std::string ns = netNamespaceOf(it->second.holder);
        for (int waited = 0; waited <= bound_ms; waited += 20) {
            bool any = false;
            for (pid_t pid : processesIn(ns))
                if (pid != it->second.holder) {
                    kill(pid, SIGKILL);
                    any = true;
                }
            if (!any) return true;
            usleep(20000);
        }
        return false;
    }

private:
    struct Host {
        pid_t holder = -1;
        int number = 0;
        Entry entry;
    };

    static std::string ipTool() { return access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip"; }

    static std::vector<std::string> withIp(const std::vector<std::string>& args) {
        std::vector<std::string> v{ipTool()};
        v.insert(v.end(), args.begin(), args.end());
        return v;
    }

    // Runs the ip tool in the calling process's namespaces.
    static bool ipHere(const std::vector<std::string>& args) {
        const std::vector<std::string> argv = withIp(args);
        std::vector<char*> a;
        for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            const int null_fd = open("/dev/null", O_WRONLY);
            if (null_fd >= 0) dup2(null_fd, 1);
            execv(a[0], a.data());
            _exit(127);
        }
        int status = 0;
        return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    static Entry openEntry(pid_t holder) {
        const std::string ns = "/proc/" + std::to_string(holder) + "/ns/";
        const int net = open((ns + "net").c_str(), O_RDONLY | O_CLOEXEC);
        const int uts = open((ns + "uts").c_str(), O_RDONLY | O_CLOEXEC);
        return Entry{net, uts};
    }

    static std::string netNamespaceOf(pid_t pid) {
        char link[128] = {0};
        const std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
        const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
        return n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
    }

    static std::vector<pid_t> processesIn(const std::string& ns) {
        std::vector<pid_t> pids;
        if (ns.empty()) return pids;
        DIR* proc = opendir("/proc");
        if (!proc) return pids;
        while (dirent* e = readdir(proc)) {
            const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
            if (pid > 0 && netNamespaceOf(pid) == ns) pids.push_back(pid);
        }
        closedir(proc);
        return pids;
    }

    std::map<std::string, Host> hosts_;
};

}  // namespace test_support

#endif
