#ifndef CV_THREAD_GROUPSYNCAPPENDER_H
#define CV_THREAD_GROUPSYNCAPPENDER_H

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "thread/GroupSyncPacing.h"

// Group sync for a file of records appended by many threads: a caller's
// `append` queues its line and waits; a writer thread takes whatever is
// queued, opens the file (made with the given mode when missing), writes
// each line with one write of its own (so appends of other records never
// land inside a line), syncs the file once, and only then answers every
// caller of the batch: true once its line is on disk, false with the reason
// when its write or the batch's sync failed. The file is opened for every
// batch, so a file moved away or removed is made again by the next one.
//
// kWriters writer threads take batches in turn, so that the lines queued
// during one batch's sync are written and synced while it lasts (the file
// system joins syncs of one file that overlap) instead of waiting for it.
// The lines of one caller keep their order: its next line comes only once
// the last one was answered.
//
// The batch is bounded as the job queue's group commit is
// (thread/GroupSyncPacing.h): at most kMaxBatch lines; a writer waits for
// more only while the last batch had company, for at most half a sync and
// never beyond kMaxGather; a lone line is synced at once.
//
// `mtx_` guards the queue, the pacing and the answers; a writer holds it
// only to take its batch and to answer it, never across a write or a sync.
// A caller holds none of our locks while it waits, and may hold its own
// (the sync is the only thing it waits for).
//
// A process killed while it wrote a line can leave the line's first part
// at the file's end (the kernel stops a write at a page boundary for a
// fatal signal). That line was never answered; the next appender of the
// file cuts it off before its writers start, so that its first line does
// not continue it and become half of a record no reader takes.
class GroupSyncAppender {
public:
    // The batch's sync of the open file: 0, or -1 with errno set. fsync,
    // but for a test that watches what was on disk when a caller was told;
    // the writers may call it at once.
    using Sync = std::function<int(int fd)>;

    static constexpr size_t kMaxBatch = 256;
    static constexpr std::chrono::microseconds kMaxGather{2000};
    static constexpr int kWriters = 2;

    GroupSyncAppender(std::string path, mode_t mode, Sync sync = ::fsync);
    // Writes and syncs what is queued, then stops the writer threads. No
    // caller may be inside `append` any more.
    ~GroupSyncAppender();
    GroupSyncAppender(const GroupSyncAppender&) = delete;
    GroupSyncAppender& operator=(const GroupSyncAppender&) = delete;

    const std::string& path() const { return path_; }

    // Queues `line` (one whole record, its line end included) and returns
    // once its batch was written and synced: true when the line is on disk,
    // false with the reason in `error`.
    bool append(std::string line, std::string& error);

private:
    struct Append {
        std::string line;
        bool ok = false;
        bool answered = false;
        std::string error;
    };

    // Cuts the file after its last line end, when something follows it.
    void dropTornTail() const;
    void run();
    std::vector<Append*> takeBatch(std::unique_lock<std::mutex>& hold);
    // Answers how long the sync took (0 when there was none).
    std::chrono::nanoseconds writeBatch(std::vector<Append*>& batch);
    // One write of the whole line; false with the reason in `error`.
    bool writeLine(int fd, const std::string& line, std::string& error) const;
    void answer(std::vector<Append*>& batch);

    const std::string path_;
    const mode_t mode_;
    const Sync sync_;
    std::mutex mtx_;  // the fields below
    GroupSyncPacing pacing_{kMaxBatch, kMaxGather};
    std::condition_variable queued_;                  // a line queued, or the stop
    std::condition_variable answered_;
    std::deque<Append*> appends_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

#endif
