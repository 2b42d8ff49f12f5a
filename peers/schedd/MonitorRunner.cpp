// The monitor runner's loop: runs arrive as packets on the socket to the
// schedd, children are reaped through a signal descriptor for SIGCHLD, and
// the poll's time-out is the nearest deadline of a running program. The
// runner is single-threaded, so a child may prepare its ids and directory
// after fork; everything it needs is still computed before.
#include "MonitorRunner.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "ChildStart.h"

namespace {

constexpr const char* kPath = "PATH=/usr/local/bin:/usr/bin:/bin";

std::vector<char*> pointers(std::vector<std::string>& words) {
    std::vector<char*> out;
    for (std::string& w : words) out.push_back(w.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

MonitorRunner::MonitorRunner(int fd) : fd_(fd) { fcntl(fd_, F_SETFD, FD_CLOEXEC); }

int MonitorRunner::run() {
    signal(SIGPIPE, SIG_IGN);
    const int sfd = child_signal_descriptor();
    if (sfd < 0) return 1;
    std::string buffer(kMonitorPacketLimit, '\0');
    while (!closed_ || !running_.empty()) {
        pollfd fds[2] = {{sfd, POLLIN, 0}, {closed_ ? -1 : fd_, POLLIN, 0}};
        if (poll(fds, 2, msUntilNextDeadline()) < 0 && errno != EINTR) break;
        if (fds[0].revents) {
            signalfd_siginfo info;
            while (read(sfd, &info, sizeof info) > 0) {
            }
        }
        reap();
        if (!closed_ && fds[1].revents) {
            const ssize_t got = recv(fd_, buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
                // The schedd is gone: what waits is dropped, what runs ends.
                closed_ = true;
                waiting_.clear();
            } else if (got > 0 && static_cast<size_t>(got) <= buffer.size()) {
                take(buffer.substr(0, static_cast<size_t>(got)));
            }
        }
        killOverdue();
        startWaiting();
    }
    close(sfd);
    return 0;
}

void MonitorRunner::take(const std::string& packet) {
    MonitorRun run;
    // A packet that does not decode names no run to answer.
    if (run.decode(packet)) waiting_.push_back(run);
}

void MonitorRunner::startWaiting() {
    for (auto it = waiting_.begin(); it != waiting_.end() && running_.size() < kMaxRunning;) {
        if (busy_jobs_.count(it->job)) {
            ++it;
            continue;
        }
        const MonitorRun run = *it;
        it = waiting_.erase(it);
        std::string why;
        const pid_t pid = start(run, why);
        if (pid < 0) {
            MonitorOutcome out;
            out.id = run.id;
            out.kind = MonitorOutcome::NOT_STARTED;
            out.reason = why;
            answer(out);
            continue;
        }
        running_[pid] = Child{run, Clock::now() + std::chrono::seconds(run.timeout_seconds)};
        busy_jobs_.insert(run.job);
        // Later runs of this job wait behind it.
        it = waiting_.begin();
    }
}

pid_t MonitorRunner::start(const MonitorRun& run, std::string& why) {
    if (run.uid == 0) return why = "monitor programs never run as root", -1;
    if (run.program.empty() || run.program[0] != '/') return why = "the program is not an absolute path", -1;
    passwd* pw = getpwnam(run.user.c_str());
    if (!pw || pw->pw_uid != run.uid)
        return why = "the user " + run.user + " is not uid " + std::to_string(run.uid) + " on this machine", -1;
    const bool privileged = geteuid() == 0;
    if (!privileged && run.uid != geteuid())
        return why = "the schedd does not run as root and cannot run programs as " + run.user, -1;
    const gid_t gid = pw->pw_gid;
    std::vector<gid_t> groups(64);
    for (int n = static_cast<int>(groups.size());;) {
        if (getgrouplist(run.user.c_str(), gid, groups.data(), &n) >= 0) {
            groups.resize(static_cast<size_t>(n));
            break;
        }
        if (n <= static_cast<int>(groups.size())) return why = "cannot read the groups of " + run.user, -1;
        groups.resize(static_cast<size_t>(n));
    }
    std::vector<std::string> words{run.program};
    words.insert(words.end(), run.args.begin(), run.args.end());
    std::vector<std::string> env{std::string("HOME=") + pw->pw_dir, "USER=" + run.user, "LOGNAME=" + run.user,
                                 std::string("SHELL=") + pw->pw_shell, kPath};
    env.insert(env.end(), run.environment.begin(), run.environment.end());
    std::vector<char*> argv = pointers(words), envp = pointers(env);
    int err = 0;
    ChildStartFailure failed = ChildStartFailure::EXEC;
    const pid_t pid = start_child(
        [&]() -> int {
            signal(SIGPIPE, SIG_DFL);
            // A session of its own, so that a time-out ends everything it started.
            setsid();
            const int null = open("/dev/null", O_RDWR);
            if (null < 0) return errno;
            for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
            if (null > 2) close(null);
            if (privileged &&
                (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(run.uid) != 0))
                return errno;
            if (getuid() == 0 || geteuid() == 0 || (privileged && getegid() != gid)) return EPERM;
            if (chdir(run.directory.c_str()) != 0 && chdir("/") != 0) return errno;
            execve(argv[0], argv.data(), envp.data());
            return errno;
        },
        err, &failed);
    if (pid >= 0) return pid;
    if (failed == ChildStartFailure::PIPE)
        why = std::string("cannot make a pipe: ") + strerror(err);
    else if (failed == ChildStartFailure::FORK)
        why = std::string("cannot fork: ") + strerror(err);
    else
        why = std::string("cannot start it: ") + strerror(err);
    return -1;
}

void MonitorRunner::reap() {
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        auto it = running_.find(pid);
        if (it == running_.end()) continue;
        MonitorOutcome out;
        out.id = it->second.run.id;
        out.kind = it->second.killed ? MonitorOutcome::KILLED : MonitorOutcome::ENDED;
        out.status = status;
        busy_jobs_.erase(it->second.run.job);
        running_.erase(it);
        answer(out);
    }
}

void MonitorRunner::killOverdue() {
    const Clock::time_point now = Clock::now();
    for (auto& [pid, child] : running_) {
        if (child.killed || now < child.deadline) continue;
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        child.killed = true;
    }
}

int MonitorRunner::msUntilNextDeadline() const {
    int wait = -1;
    const Clock::time_point now = Clock::now();
    for (const auto& [pid, child] : running_) {
        if (child.killed) continue;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(child.deadline - now).count();
        const int left = ms < 0 ? 0 : static_cast<int>(ms + 1);
        if (wait < 0 || left < wait) wait = left;
    }
    return wait;
}

void MonitorRunner::answer(const MonitorOutcome& outcome) {
    if (closed_) return;
    const std::string packet = outcome.encode();
    while (send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}
