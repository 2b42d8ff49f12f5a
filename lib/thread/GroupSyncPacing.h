#ifndef CV_THREAD_GROUPSYNCPACING_H
#define CV_THREAD_GROUPSYNCPACING_H

#include <algorithm>
#include <chrono>
#include <cstddef>

// How a group-sync writer (one thread that makes the writes of many callers
// durable with one sync per batch) gathers its batches. While the last
// synced batch had company, its callers are likely to be back within a
// fraction of a sync: waiting that long for them saves the syncs of their
// coming back one by one. So the writer waits only while fewer synced
// writes are queued than that batch held (never for more than the batch
// bound), for at most half the running mean of a sync and never beyond the
// gather bound; a lone write is synced at once.
//
// A writer that tells when it answered a synced batch (`answered`) also
// counts the synced writes that queued meanwhile as that batch's company:
// otherwise callers that come back while the others' batch commits settle
// into two halves, each batch waiting for the other's sync before its own.
//
// Not locked: the writer keeps it under the lock of its queue, or uses it
// from its one thread.
class GroupSyncPacing {
public:
    GroupSyncPacing(size_t max_batch, std::chrono::nanoseconds max_gather)
        : max_batch_(max_batch), max_gather_(max_gather) {}

    // Whether the writer waits before it takes a batch, with `queued`
    // writes that want a sync in its queue.
    bool worthWaiting(size_t queued) const { return queued > 0 && queued < expected(); }
    // How many queued synced writes end the wait early.
    size_t expected() const { return std::min(company_, max_batch_); }
    // How long the wait lasts at most.
    std::chrono::nanoseconds gather() const { return std::min(sync_time_ / 2, max_gather_); }

    // A batch holding `synced` writes that want a sync was taken.
    void taken(size_t synced) {
        if (synced > 0) company_ = synced;
    }
    // A batch holding `synced` writes that want a sync was answered while
    // `still_queued` more waited.
    void answered(size_t synced, size_t still_queued) {
        if (synced > 0) company_ = synced + still_queued;
    }
    // A sync took `took`.
    void synced(std::chrono::nanoseconds took) { sync_time_ = (sync_time_ * 7 + took) / 8; }

private:
    size_t max_batch_;
    std::chrono::nanoseconds max_gather_;
    size_t company_ = 0;                     // the synced writes of the last batch that had any, and theirs that queued meanwhile
    std::chrono::nanoseconds sync_time_{0};  // a running mean of the syncs
};

#endif
