// Group sync of an append-only file of records: the callers' lines wait in
// a queue, the writer threads write them in batches (one write per line, one
// sync per batch) and answer each caller only after its batch's sync
// returned. Watch the order: an answer must never go before the sync, or a
// caller would report done a record that a crash can still take away.
#include "thread/GroupSyncAppender.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

GroupSyncAppender::GroupSyncAppender(std::string path, mode_t mode, Sync sync)
    : path_(std::move(path)), mode_(mode), sync_(std::move(sync)) {
    for (int i = 0; i < kWriters; ++i) threads_.emplace_back([this] { run(); });
}

GroupSyncAppender::~GroupSyncAppender() {
    {
        std::lock_guard<std::mutex> hold(mtx_);
        stopping_ = true;
    }
    queued_.notify_all();
    for (std::thread& t : threads_) t.join();
}

bool GroupSyncAppender::append(std::string line, std::string& error) {
    Append a;
    a.line = std::move(line);
    std::unique_lock<std::mutex> hold(mtx_);
    if (stopping_) {
        error = path_ + " is closing";
        return false;
    }
    appends_.push_back(&a);
    queued_.notify_one();
    answered_.wait(hold, [&] { return a.answered; });
    error = a.error;
    return a.ok;
}

void GroupSyncAppender::run() {
    std::unique_lock<std::mutex> hold(mtx_);
    for (;;) {
        queued_.wait(hold, [&] { return stopping_ || !appends_.empty(); });
        if (appends_.empty()) return;
        std::vector<Append*> batch = takeBatch(hold);
        if (batch.empty()) continue;   // the other writer took them while this one gathered
        hold.unlock();
        const std::chrono::nanoseconds took = writeBatch(batch);
        hold.lock();
        if (took.count() > 0) pacing_.synced(took);
        answer(batch);
    }
}

std::vector<GroupSyncAppender::Append*> GroupSyncAppender::takeBatch(std::unique_lock<std::mutex>& hold) {
    if (pacing_.worthWaiting(appends_.size()) && !stopping_) {
        const size_t expected = pacing_.expected();
        queued_.wait_for(hold, pacing_.gather(), [&] { return stopping_ || appends_.size() >= expected; });
    }
    const size_t n = std::min(appends_.size(), kMaxBatch);
    std::vector<Append*> batch(appends_.begin(), appends_.begin() + static_cast<long>(n));
    appends_.erase(appends_.begin(), appends_.begin() + static_cast<long>(n));
    pacing_.taken(n);
    return batch;
}

bool GroupSyncAppender::writeLine(int fd, const std::string& line, std::string& error) const {
    ssize_t n;
    do {
        n = write(fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(line.size())) return true;
    error = "cannot write " + path_ + ": " + (n < 0 ? strerror(errno) : "short write");
    return false;
}

// A line whose write failed is answered with its own error; the sync's
// failure fails every line written in the batch, since none of them is
// known to be on disk.
std::chrono::nanoseconds GroupSyncAppender::writeBatch(std::vector<Append*>& batch) {
    const int fd = open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode_);
    if (fd < 0) {
        const std::string error = "cannot open " + path_ + ": " + strerror(errno);
        for (Append* a : batch) a->ok = false, a->error = error;
        return std::chrono::nanoseconds(0);
    }
    bool any_written = false;
    std::chrono::nanoseconds took(0);
    for (Append* a : batch) {
        a->error.clear();
        a->ok = writeLine(fd, a->line, a->error);
        any_written = any_written || a->ok;
    }
    if (any_written) {
        const auto begin = std::chrono::steady_clock::now();
        if (sync_(fd) != 0) {
            const std::string error = "cannot sync " + path_ + ": " + strerror(errno);
            for (Append* a : batch)
                if (a->ok) a->ok = false, a->error = error;
        }
        took = std::chrono::steady_clock::now() - begin;
    }
    close(fd);
    return took;
}

void GroupSyncAppender::answer(std::vector<Append*>& batch) {
    for (Append* a : batch) a->answered = true;
    answered_.notify_all();
}
