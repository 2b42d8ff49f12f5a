#include "StarterLauncher.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr const char* kSpawnerName = "Corv_startd_spawner";

}  // namespace

StarterLauncher::StarterLauncher() : spawner_(kSpawnerName) {}

StarterLauncher::~StarterLauncher() {
    if (sock_ >= 0) shutdown(sock_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    if (sock_ >= 0) close(sock_);
    spawner_.waitForEnd();
}

bool StarterLauncher::start(std::string& error) {
    const int sock = spawner_.start(error);
    if (sock < 0) return false;
    sock_ = sock;
    privileged_ = geteuid() == 0;
    reader_ = std::thread([this] { readAnswers(); });
    return true;
}

bool StarterLauncher::ask(SpawnerRequest request, const int* fds, int fd_count, SpawnerAnswer& answer) {
    {
        std::lock_guard<std::mutex> hold(mtx_);
        if (sock_ < 0 || gone_) return false;
        request.id = next_id_++;
    }
    iovec iov{&request, sizeof request};
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (fd_count > 0) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(fd_count * sizeof(int));
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(fd_count * sizeof(int));
        std::memcpy(CMSG_DATA(c), fds, fd_count * sizeof(int));
    }
    ssize_t sent;
    do {
        sent = sendmsg(sock_, &msg, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof request)) return false;
    std::unique_lock<std::mutex> hold(mtx_);
    // The spawner answers at once: it never waits on anything but a fork.
    answered_.wait(hold, [&] { return gone_ || answers_.count(request.id); });
    auto it = answers_.find(request.id);
    if (it == answers_.end()) return false;
    answer = it->second;
    answers_.erase(it);
    return true;
}

pid_t StarterLauncher::startStarter(int order_fd, int report_fd, std::function<void(int)> ended, int& err) {
    SpawnerRequest request;
    request.kind = SpawnerRequest::START;
    const int fds[2] = {order_fd, report_fd};
    SpawnerAnswer answer;
    if (!ask(request, fds, 2, answer)) return err = EPIPE, -1;
    if (answer.kind != SpawnerAnswer::STARTED) return err = answer.value, -1;
    int early_status = 0;
    {
        std::lock_guard<std::mutex> hold(mtx_);
        auto it = ended_early_.find(answer.pid);
        if (it == ended_early_.end()) {
            running_[answer.pid] = std::move(ended);
            return answer.pid;
        }
        early_status = it->second;
        ended_early_.erase(it);
    }
    ended(early_status);
    return answer.pid;
}

bool StarterLauncher::signalStarter(pid_t starter, int signal) {
    SpawnerRequest request;
    request.kind = SpawnerRequest::SIGNAL_STARTER;
    request.pid = starter;
    request.signal = signal;
    SpawnerAnswer answer;
    return ask(request, nullptr, 0, answer) && answer.kind == SpawnerAnswer::SIGNALLED;
}

bool StarterLauncher::signalStep(pid_t group, int signal) {
    SpawnerRequest request;
    request.kind = SpawnerRequest::SIGNAL_STEP;
    request.pid = group;
    request.signal = signal;
    SpawnerAnswer answer;
    return ask(request, nullptr, 0, answer) && answer.kind == SpawnerAnswer::SIGNALLED;
}

void StarterLauncher::readAnswers() {
    for (;;) {
        SpawnerAnswer a;
        const ssize_t got = recv(sock_, &a, sizeof a, MSG_TRUNC);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (got != static_cast<ssize_t>(sizeof a)) continue;
        if (a.kind != SpawnerAnswer::ENDED) {
            std::lock_guard<std::mutex> hold(mtx_);
            answers_[a.id] = a;
            answered_.notify_all();
            continue;
        }
        std::function<void(int)> ended;
        {
            std::lock_guard<std::mutex> hold(mtx_);
            auto it = running_.find(a.pid);
            if (it == running_.end()) {
                ended_early_[a.pid] = a.value;
                continue;
            }
            ended = std::move(it->second);
            running_.erase(it);
        }
        ended(a.value);
    }
    endAllStarters();
}

// The spawner is gone: no end of a starter will be heard any more.
void StarterLauncher::endAllStarters() {
    std::map<pid_t, std::function<void(int)>> running;
    {
        std::lock_guard<std::mutex> hold(mtx_);
        gone_ = true;
        answered_.notify_all();
        running.swap(running_);
    }
    for (auto& [pid, ended] : running) ended(-1);
}
