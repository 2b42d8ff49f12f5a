// Group sync of an append-only file of records: the callers' lines wait in
// a queue, the writer threads write them in batches (one write per line, one
// sync per batch) and answer each caller only after its batch's sync
// returned. Watch the order: an answer must never go before the sync, or a
// caller would report done a record that a crash can still take away.
#include "thread/GroupSyncAppender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/Printer.h"

GroupSyncAppender::GroupSyncAppender(std::string path, mode_t mode, Sync sync)
    : path_(std::move(path)), mode_(mode), sync_(std::move(sync)) {
    dropTornTail();
    for (int i = 0; i < kWriters; ++i) threads_.emplace_back([this] { run(); });
}

namespace {

// Where the file's last line ends (the offset after its line end), 0 when
// it holds none; -1 when it cannot be read.
off_t end_of_last_line(int fd, off_t size) {
    char block[4096];
    for (off_t end = size; end > 0;) {
        const off_t begin = end > static_cast<off_t>(sizeof block) ? end - static_cast<off_t>(sizeof block) : 0;
        const ssize_t n = pread(fd, block, static_cast<size_t>(end - begin), begin);
        if (n != end - begin) {
            if (n >= 0) errno = EIO;   // the file shrank under us
            return -1;
        }
        for (ssize_t i = n; i > 0; --i)
            if (block[i - 1] == '\n') return begin + i;
        end = begin;
    }
    return 0;
}

}  // namespace

// Runs before the writers start: no line of this appender is in the file
// yet, so whatever follows the last line end is a dead writer's.
void GroupSyncAppender::dropTornTail() const {
    const int fd = open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;   // missing: the first batch makes it
    struct stat st;
    char last = '\n';
    if (fstat(fd, &st) == 0 && st.st_size > 0 && pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') {
        const off_t keep = end_of_last_line(fd, st.st_size);
        if (keep >= 0 && ftruncate(fd, keep) == 0 && sync_(fd) == 0)
            dprintfx(D_ALWAYS, "%s: the last %lld bytes, part of a line whose write did not end, were cut off.\n",
                     path_.c_str(), static_cast<long long>(st.st_size - keep));
        else
            dprintfx(D_ALWAYS, "%s: cannot cut off the part of a line at its end: %s\n", path_.c_str(),
                     strerror(errno));
    }
    close(fd);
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
