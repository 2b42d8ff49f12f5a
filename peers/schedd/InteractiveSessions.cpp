/*
 * Carries the state changes of each interactive job's step 0 to the thread that serves its
 * connection. A channel pairs a mutex-guarded event list with a non-blocking pipe that wakes the
 * reader; the session table maps job numbers to channels, and changes of a job without an entry
 * are dropped. stepStarting has to come before the RUNNING change, because the hosts it stores are
 * copied into that event.
 */
#include "InteractiveSessions.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "job/Step.h"

SessionChannel::SessionChannel() {
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

SessionChannel::~SessionChannel() {
    for (int fd : wake_)
        if (fd >= 0) close(fd);
}

void SessionChannel::push(SessionEvent event) {
    std::lock_guard<std::mutex> hold(mtx_);
    events_.push_back(std::move(event));
    const char one = 1;
    // A full pipe already wakes the reader.
    while (wake_[1] >= 0 && write(wake_[1], &one, 1) < 0 && errno == EINTR) {
    }
}

std::vector<SessionEvent> SessionChannel::take() {
    std::lock_guard<std::mutex> hold(mtx_);
    char drain[64];
    // The pipe and the list are emptied under one lock, so a push falls wholly before or after
    // this and its event keeps its wake-up byte.
    while (wake_[0] >= 0 && read(wake_[0], drain, sizeof drain) > 0) {
    }
    std::vector<SessionEvent> out(events_.begin(), events_.end());
    events_.clear();
    return out;
}

void InteractiveSessions::open(long job, std::shared_ptr<SessionChannel> channel) {
    std::lock_guard<std::mutex> hold(mtx_);
    sessions_[job] = Session{std::move(channel), {}};
}

void InteractiveSessions::close(long job) {
    std::lock_guard<std::mutex> hold(mtx_);
    sessions_.erase(job);
}

void InteractiveSessions::stepStarting(long job, int step_number, std::vector<string> hosts) {
    if (step_number != 0) return;
    std::lock_guard<std::mutex> hold(mtx_);
    auto it = sessions_.find(job);
    if (it != sessions_.end()) it->second.hosts = std::move(hosts);
}

void InteractiveSessions::stepChanged(long job, int step_number, const std::string& step_id, int state) {
    if (step_number != 0) return;
    std::lock_guard<std::mutex> hold(mtx_);
    auto it = sessions_.find(job);
    if (it == sessions_.end()) return;
    SessionEvent event;
    event.step_id = step_id.c_str();
    event.state = state;
    if (state == Step::STATE_RUNNING) event.hosts = it->second.hosts;
    it->second.channel->push(std::move(event));
}
