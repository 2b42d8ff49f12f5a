// Group commit of the job queue: the callers' writes wait in a queue, the
// committer (the caller that found nobody committing, or the writer thread
// for what queued meanwhile) commits them in batches (one transaction, one
// sync) and answers each caller only after its batch's COMMIT returned. A
// write's own failure is undone by its savepoint; a failed COMMIT, or a
// transaction SQLite undid on an I/O error, fails every write that was in
// it. Watch the order: the answer must never go before the COMMIT, or a
// killed schedd would lose a job whose number its submitter learnt.
#include "QueueWriter.h"

#include <sqlite3.h>

#include <algorithm>

QueueWriter::QueueWriter(sqlite3* db) : db_(db), thread_([this] { run(); }) {}

QueueWriter::~QueueWriter() {
    {
        std::lock_guard<std::mutex> hold(mtx_);
        stopping_ = true;
    }
    queued_.notify_one();
    left_.notify_one();
    thread_.join();
}

bool QueueWriter::write(bool synced, std::string& error, Work work) {
    Write w;
    w.work = std::move(work);
    w.synced = synced;
    std::unique_lock<std::mutex> hold(mtx_);
    if (stopping_) {
        error = "the job queue is closing";
        return false;
    }
    writes_.push_back(&w);
    if (synced) ++synced_queued_;
    if (committing_) {
        queued_.notify_one();
        w.done.wait(hold, [&] { return w.answered; });
    } else {
        // Nobody commits: this caller does, until its own write is
        // answered (more than one batch only when more than kMaxBatch
        // writes were left queued before it).
        committing_ = true;
        while (!w.answered) commitBatch(hold);
        committing_ = false;
        if (!writes_.empty()) left_.notify_one();
    }
    error = w.error;
    return w.ok;
}

void QueueWriter::run() {
    std::unique_lock<std::mutex> hold(mtx_);
    for (;;) {
        left_.wait(hold, [&] { return !committing_ && (stopping_ || !writes_.empty()); });
        if (writes_.empty()) return;
        committing_ = true;
        while (!writes_.empty()) commitBatch(hold);
        committing_ = false;
    }
}

void QueueWriter::commitBatch(std::unique_lock<std::mutex>& hold) {
    std::vector<Write*> batch = takeBatch(hold);
    hold.unlock();
    commit(batch);
    hold.lock();
    // Counted before the answer: an answered write is its caller's again.
    const size_t synced =
        static_cast<size_t>(std::count_if(batch.begin(), batch.end(), [](const Write* w) { return w->synced; }));
    pacing_.answered(synced, synced_queued_);
    answer(batch);
}

// Writes without a sync are never waited for, nor do they wait.
std::vector<QueueWriter::Write*> QueueWriter::takeBatch(std::unique_lock<std::mutex>& hold) {
    if (pacing_.worthWaiting(synced_queued_) && !stopping_) {
        const size_t expected = pacing_.expected();
        queued_.wait_for(hold, pacing_.gather(), [&] { return stopping_ || synced_queued_ >= expected; });
    }
    const size_t n = std::min(writes_.size(), kMaxBatch);
    std::vector<Write*> batch(writes_.begin(), writes_.begin() + static_cast<long>(n));
    writes_.erase(writes_.begin(), writes_.begin() + static_cast<long>(n));
    const size_t synced =
        static_cast<size_t>(std::count_if(batch.begin(), batch.end(), [](const Write* w) { return w->synced; }));
    synced_queued_ -= synced;
    pacing_.taken(synced);
    return batch;
}

bool QueueWriter::exec(const char* sql, std::string& error) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    error = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return false;
}

bool QueueWriter::execKept(const char* sql, std::string& error) {
    sqlite3_stmt* st = statements_.take(sql);
    const bool ok = st && sqlite3_step(st) == SQLITE_DONE;
    if (!ok) error = sqlite3_errmsg(db_);
    statements_.give(st);
    return ok;
}

// A batch of unsynced writes only is committed without a sync; the next
// synced commit carries it to the disk.
bool QueueWriter::setSync(bool full, std::string& error) {
    if (full_sync_ == (full ? 1 : 0)) return true;
    full_sync_ = -1;
    if (!exec(full ? "PRAGMA synchronous=FULL;" : "PRAGMA synchronous=NORMAL;", error)) return false;
    full_sync_ = full ? 1 : 0;
    return true;
}

void QueueWriter::commit(std::vector<Write*>& batch) {
    const bool full = std::any_of(batch.begin(), batch.end(), [](const Write* w) { return w->synced; });
    std::string error;
    if (!setSync(full, error) || !execKept("BEGIN IMMEDIATE;", error)) {
        for (Write* w : batch) w->ok = false, w->error = error;
        return;
    }
    const size_t ran = runWorks(batch);
    if (sqlite3_get_autocommit(db_)) {
        // SQLite undid the whole transaction: the writes after the one
        // that met the error wait for the next batch.
        std::lock_guard<std::mutex> queue(mtx_);
        writes_.insert(writes_.begin(), batch.begin() + static_cast<long>(ran), batch.end());
        synced_queued_ +=
            static_cast<size_t>(std::count_if(writes_.begin(), writes_.begin() + static_cast<long>(batch.size() - ran),
                                              [](const Write* w) { return w->synced; }));
        batch.resize(ran);
        return;
    }
    const auto begin = std::chrono::steady_clock::now();
    if (!execKept("COMMIT;", error)) {
        std::string ignored;
        if (!sqlite3_get_autocommit(db_)) exec("ROLLBACK;", ignored);
        for (Write* w : batch) w->ok = false, w->error = "the queue's commit failed: " + error;
        return;
    }
    if (full) pacing_.synced(std::chrono::steady_clock::now() - begin);
}

size_t QueueWriter::runWorks(std::vector<Write*>& batch) {
    for (size_t i = 0; i < batch.size(); ++i) {
        Write& w = *batch[i];
        w.error.clear();
        w.ok = execKept("SAVEPOINT work;", w.error) && w.work(w.error);
        if (!w.ok && w.error.empty()) w.error = sqlite3_errmsg(db_);
        if (sqlite3_get_autocommit(db_)) {
            // The transaction is gone, and with it the changes of every
            // write before this one.
            const std::string lost = "the queue's transaction was undone: " + w.error;
            for (size_t j = 0; j <= i; ++j) batch[j]->ok = false, batch[j]->error = lost;
            return i + 1;
        }
        std::string undo;
        if (w.ok && !execKept("RELEASE work;", w.error)) w.ok = false;
        if (!w.ok && !exec("ROLLBACK TO work; RELEASE work;", undo)) {
            // A savepoint that cannot be undone leaves the batch unsure:
            // none of it is committed.
            exec("ROLLBACK;", undo);
            const std::string lost = "the queue's transaction was undone: " + w.error;
            for (size_t j = 0; j <= i; ++j) batch[j]->ok = false, batch[j]->error = lost;
            return i + 1;
        }
    }
    return batch.size();
}

// Under the queue's lock: a caller woken returns (and its write goes) only
// once the lock is free again, after the last write of the batch was told.
void QueueWriter::answer(std::vector<Write*>& batch) {
    for (Write* w : batch) {
        w->answered = true;
        w->done.notify_one();
    }
}
