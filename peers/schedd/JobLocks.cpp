// The per-job locks of the schedd's step changes. An entry is made when the
// first thread asks for a job's lock and dropped when the last one lets it
// go, so the table holds the jobs being changed, not every queued job. The
// table's own mutex is held only to find, count and drop entries: a thread
// waits for a job's lock without it (map entries stay where they are while
// others come and go).
#include "JobLocks.h"

size_t JobLocks::size() {
    std::lock_guard<std::mutex> hold(table_mtx_);
    return entries_.size();
}

JobLocks::Entry& JobLocks::enter(long job) {
    std::lock_guard<std::mutex> hold(table_mtx_);
    Entry& entry = entries_[job];
    ++entry.users;
    return entry;
}

void JobLocks::leave(long job, Entry& entry) {
    std::lock_guard<std::mutex> hold(table_mtx_);
    if (--entry.users == 0) entries_.erase(job);
}

JobLocks::Hold::Hold(JobLocks& locks, long job) : locks_(locks), job_(job), entry_(locks.enter(job)) {
    entry_.mtx.lock();
}

JobLocks::Hold::~Hold() {
    entry_.mtx.unlock();
    locks_.leave(job_, entry_);
}
