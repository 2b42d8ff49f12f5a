#ifndef CV_PEERS_SCHEDD_JOBSTOHANDOVER_H
#define CV_PEERS_SCHEDD_JOBSTOHANDOVER_H

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "JobQueue.h"

// The jobs waiting for their JobNew to the central manager, in the order
// they were committed. One JobNew transaction at a time is on the queue to
// the central manager for them (`arm` queues it); as it runs it takes the
// jobs waiting then, several in one list, so the hand-over keeps up with
// the intake with one round trip for many jobs. A lone job goes at once:
// nothing waits for a list to fill.
//
// The central manager answers a list whole: one job it refuses leaves the
// whole list unanswered. So the jobs of a list that failed go again one
// job per JobNew, at once; a job that failed alone goes to the back, as a
// refused job always did, and keeps going alone.
//
// The lock is a leaf: held only to leave or take jobs, never while `arm`
// queues a transaction.
class JobsToHandOver {
public:
    // A list holds at most this many jobs, and command files of at most
    // this many bytes (one bigger job goes alone), so that one huge job
    // does not hold the others back while the central manager reads it.
    // The central manager holds a list's jobs and their record at once:
    // lists of 64 left its heap bigger per queued job, for no clear gain.
    static constexpr size_t kMaxJobsPerList = 8;
    static constexpr size_t kMaxListBytes = 64 * 1024;

    explicit JobsToHandOver(std::function<void()> arm) : arm_(std::move(arm)) {}
    JobsToHandOver(const JobsToHandOver&) = delete;
    JobsToHandOver& operator=(const JobsToHandOver&) = delete;

    // A committed job to hand over; queues a transaction when none is.
    void add(QueuedJob job);
    // The jobs for the next JobNew, in their order; empty when none waits.
    std::vector<QueuedJob> take();
    // The JobNew of `jobs` (taken together) was not answered 1: they wait
    // again, each to go alone.
    void putBack(std::vector<QueuedJob> jobs);
    // The transaction is done with what it took: queues the next one when
    // jobs wait, else the next add does.
    void sent();

private:
    struct Waiting {
        QueuedJob job;
        bool alone = false;  // its list failed: it goes in a JobNew of its own
    };

    std::mutex mtx_;  // the fields below
    std::deque<Waiting> waiting_;
    bool armed_ = false;  // a transaction is queued or running, and takes from waiting_
    const std::function<void()> arm_;
};

#endif
