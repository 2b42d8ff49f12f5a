#ifndef CV_PEERS_SCHEDD_QUEUEWRITER_H
#define CV_PEERS_SCHEDD_QUEUEWRITER_H

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "StatementCache.h"
#include "thread/GroupSyncPacing.h"

struct sqlite3;

// Group commit for the job queue's connection: writes from many threads
// are committed together, one SQLite transaction (and one disk sync) per
// batch. A caller's `write` queues its work; the committer takes whatever
// is queued, runs each work in a savepoint of its own (a work that fails is
// undone alone and answered with its error), commits the batch, and only
// then answers every caller of it: with success once the commit is on
// disk, with the commit's error when it failed. A work whose change may be
// lost with the machine (`synced` false) rides the next synced commit, or a
// commit of its own without a sync.
//
// The committer is the caller that finds nobody committing: it commits
// the batch its own write is in, in its own thread (no thread to wake, and
// none to wake it), and leaves what queued meanwhile to the writer thread,
// which commits batch after batch until the queue is empty. One of them at
// a time uses the connection (`committing_`).
//
// The batch is bounded: at most kMaxBatch writes, and the committer waits for
// more only while the last synced batch had company, for at most half a
// sync (and never beyond kMaxGather) or until as many synced writes are
// queued as that batch had and as queued while it committed; a lone write
// is committed at once (thread/GroupSyncPacing.h).
//
// Only the committer uses the connection it is given; reads use another,
// so they see committed batches only and never wait for a sync.
class QueueWriter {
public:
    // Runs in the committer's thread (another caller's or the writer
    // thread) inside the batch's transaction, so it takes no lock of its
    // caller's; answers false with `error` (or with the connection's error
    // when left empty) to have its own changes undone.
    using Work = std::function<bool(std::string& error)>;

    static constexpr size_t kMaxBatch = 256;
    static constexpr std::chrono::microseconds kMaxGather{2000};

    explicit QueueWriter(sqlite3* db);
    // Commits what is queued, then stops the writer thread.
    ~QueueWriter();
    QueueWriter(const QueueWriter&) = delete;
    QueueWriter& operator=(const QueueWriter&) = delete;

    // Queues `work` and returns once its batch was committed: true when the
    // work succeeded and its batch is on disk (synced when `synced`).
    bool write(bool synced, std::string& error, Work work);
    // The connection's prepared statements, for works only: they run in
    // the committer's thread, one at a time.
    StatementCache& statements() { return statements_; }

private:
    struct Write {
        Work work;
        bool synced = false;
        bool ok = false;
        bool answered = false;
        std::string error;
        // Its caller waits on it alone: an answered batch wakes its own
        // callers, not every caller queued behind it.
        std::condition_variable done;
    };

    void run();
    // Takes a batch, commits it and answers its writes; `hold` is held on
    // entry and on return, not across the commit.
    void commitBatch(std::unique_lock<std::mutex>& hold);
    std::vector<Write*> takeBatch(std::unique_lock<std::mutex>& hold);
    void commit(std::vector<Write*>& batch);
    // Runs the works of `batch` in the open transaction; answers how many
    // ran: all of them, or those up to the one with which the transaction
    // was lost (each then failed).
    size_t runWorks(std::vector<Write*>& batch);
    bool exec(const char* sql, std::string& error);
    // Runs the one statement `sql`, kept prepared between batches.
    bool execKept(const char* sql, std::string& error);
    bool setSync(bool full, std::string& error);
    void answer(std::vector<Write*>& batch);

    sqlite3* db_;
    StatementCache statements_{db_};  // the committer's
    std::mutex mtx_;                  // the fields below
    std::condition_variable queued_;  // a write queued, or the stop: for the committer's gathering
    std::condition_variable left_;  // the committer left writes queued, or the stop: for the writer thread
    std::deque<Write*> writes_;
    bool stopping_ = false;
    bool committing_ = false;                        // a caller or the writer thread takes and commits batches
    size_t synced_queued_ = 0;                       // the writes in `writes_` that want a sync
    GroupSyncPacing pacing_{kMaxBatch, kMaxGather};  // the committer's alone
    int full_sync_ = -1;  // the connection's setting: 1 full, 0 normal, -1 unknown; the committer's
    std::thread thread_;
};

#endif
