// The starter spawner's loop: requests arrive as packets on the socket to
// the startd, starters are reaped through a signal descriptor for SIGCHLD.
// The spawner is single-threaded, so a child may set up its descriptors
// after fork.
#include "StarterSpawner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ChildStart.h"
#include "ProcessStat.h"

StarterSpawner::StarterSpawner(int fd, std::string starter) : fd_(fd), starter_(std::move(starter)) {
    fcntl(fd_, F_SETFD, FD_CLOEXEC);
}

int StarterSpawner::run() {
    signal(SIGPIPE, SIG_IGN);
    // The startd's stop signals reach its whole process group; the spawner
    // ends when its startd closed the socket, after its starters.
    signal(SIGTERM, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    const int sfd = child_signal_descriptor();
    if (sfd < 0) return 1;
    while (!closed_ || !starters_.empty()) {
        pollfd fds[2] = {{sfd, POLLIN, 0}, {closed_ ? -1 : fd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (fds[0].revents) {
            signalfd_siginfo info;
            while (read(sfd, &info, sizeof info) > 0) {
            }
        }
        reap();
        if (closed_ || !fds[1].revents) continue;
        SpawnerRequest request;
        iovec iov{&request, sizeof request};
        alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t got = recvmsg(fd_, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
            closed_ = true;   // the startd is gone
            continue;
        }
        if (got < 0) continue;
        int passed[2] = {-1, -1};
        int count = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            const int n = static_cast<int>((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
            const int* in = reinterpret_cast<const int*>(CMSG_DATA(c));
            for (int i = 0; i < n; ++i) {
                if (count < 2) passed[count++] = in[i];
                else close(in[i]);
            }
        }
        if (got == static_cast<ssize_t>(sizeof request) && !(msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)))
            take(request, passed, count);
        for (int i = 0; i < count; ++i) close(passed[i]);
    }
    close(sfd);
    return 0;
}

void StarterSpawner::take(const SpawnerRequest& request, const int* fds, int fd_count) {
    SpawnerAnswer a;
    a.id = request.id;
    switch (request.kind) {
    case SpawnerRequest::START: {
        int err = EINVAL;
        const pid_t pid = fd_count == 2 ? start(fds[0], fds[1], err) : -1;
        a.kind = pid > 0 ? SpawnerAnswer::STARTED : SpawnerAnswer::NOT_STARTED;
        a.pid = pid;
        a.value = pid > 0 ? 0 : err;
        if (pid > 0) starters_.insert(pid);
        break;
    }
    case SpawnerRequest::SIGNAL_STARTER:
    case SpawnerRequest::SIGNAL_STEP: {
        const bool starter = request.kind == SpawnerRequest::SIGNAL_STARTER;
        const bool ours = request.pid > 1 &&
                          (starter ? starters_.count(request.pid) != 0 : leaderIsAStartersChild(request.pid));
        const bool sent = ours && kill(starter ? request.pid : -request.pid, request.signal) == 0;
        a.kind = sent ? SpawnerAnswer::SIGNALLED : SpawnerAnswer::NOT_SIGNALLED;
        a.pid = request.pid;
        a.value = sent ? 0 : ours ? errno : EPERM;
        break;
    }
    default:
        return;   // names nothing to answer
    }
    answer(a);
}

pid_t StarterSpawner::start(int order_fd, int report_fd, int& err) {
    return start_child(
        [&]() -> int {
            for (int s : {SIGPIPE, SIGTERM, SIGINT}) signal(s, SIG_DFL);
            const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
            if (null < 0 || dup2(order_fd, 0) < 0 || dup2(report_fd, 1) < 0 || dup2(null, 2) < 0) return errno;
            char* argv[] = {const_cast<char*>("Corv_starter"), nullptr};
            execv(starter_.c_str(), argv);
            return errno;
        },
        err);
}

// A step's process group is led by the step's command, the child of its
// starter (until it ends: a group whose leader is gone is not signalled).
bool StarterSpawner::leaderIsAStartersChild(pid_t group) const {
    const std::optional<ProcessStat> leader = read_process_stat(std::to_string(group));
    return leader && starters_.count(leader->parent) != 0;
}

void StarterSpawner::reap() {
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        if (!starters_.erase(pid)) continue;
        SpawnerAnswer a;
        a.kind = SpawnerAnswer::ENDED;
        a.pid = pid;
        a.value = status;
        answer(a);
    }
}

void StarterSpawner::answer(const SpawnerAnswer& a) {
    if (closed_) return;
    while (send(fd_, &a, sizeof a, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}
