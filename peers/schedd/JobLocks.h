#ifndef CV_PEERS_SCHEDD_JOBLOCKS_H
#define CV_PEERS_SCHEDD_JOBLOCKS_H

#include <map>
#include <mutex>

#include "thread/CountedMutex.h"

// One lock per queued job, for the changes of its steps: the steps of one
// job change one at a time (a step's end may end its job, which reads its
// other steps), while the steps of different jobs change at once, so that
// their writes share the queue's commits (QueueWriter) instead of waiting
// for one sync each. A job's lock exists while somebody holds or waits for
// it. Each is a CountedMutex: the writes under it wait for their batch's
// sync, and a wait under it keeps the configuration hold.
//
// A thread holds at most one job's lock at a time; the schedd's other
// locks (its sets of verifications, the suspension and checkpoint tables,
// the startd queues) are taken under it, never the other way round.
class JobLocks {
public:
    class Hold;

    JobLocks() = default;
    JobLocks(const JobLocks&) = delete;
    JobLocks& operator=(const JobLocks&) = delete;

    // Jobs whose lock exists now: held or waited for.
    size_t size();

private:
    struct Entry {
        CountedMutex mtx{"schedd job steps"};
        int users = 0;   // holders and waiters, under `table_mtx_`
    };
    Entry& enter(long job);
    void leave(long job, Entry& entry);

    std::mutex table_mtx_;   // `entries_`; never held while waiting for a job's lock
    std::map<long, Entry> entries_;
};

// Holds the lock of job `job` for its scope.
class JobLocks::Hold {
public:
    Hold(JobLocks& locks, long job);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    JobLocks& locks_;
    long job_;
    Entry& entry_;
};

#endif
