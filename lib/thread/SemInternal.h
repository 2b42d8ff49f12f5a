#ifndef CV_THREAD_SEMINTERNAL_H
#define CV_THREAD_SEMINTERNAL_H

#include <pthread.h>

#include <atomic>

#include "util/string.h"

// The read/write semaphore behind every Semaphore.
//
// `value` counts free units: a lock starts at 1 (free). An exclusive holder
// takes one unit; the shared holders together take one unit, so a lock held
// either way shows value 0. `reader_count` is the number of shared holders.
// A semaphore built with value 0 and no readers is taken by nobody: p()
// waits until some thread's v() frees it.
//
// Writers are preferred: once a writer (or a promotion) waits, new shared
// requests wait behind it, so a steady stream of readers cannot starve it.
// Consequently a thread that already holds a lock shared must not ask for it
// shared again while a writer may be waiting.
//
// Holders are identified by an opaque pointer (the Thread on whose behalf
// the lock is taken). Ownership is never checked: any thread may release a
// hold, as completion semaphores and reader barriers require.
//
// Only one promotable shared hold exists at a time; it coexists with plain
// shared holders and is the only hold that may be promoted, so two promotions
// can never wait for each other.
class SemInternal {
public:
    SemInternal(int initial, int readers, bool tally);
    ~SemInternal();
    SemInternal(const SemInternal&) = delete;
    SemInternal& operator=(const SemInternal&) = delete;

    void p(const void* who);
    // An exclusive hold when the lock is free now; false, and nothing
    // taken, when it is held or a writer waits for it.
    bool try_p(const void* who);
    void pr(const void* who);
    // A further shared hold by a thread that already holds the lock shared:
    // joins at once, even past waiting writers.
    void pr_nested(const void* who);
    void pr_promote(const void* who);
    // 0 when a hold was released; -1 when the lock was already free.
    int v(const void* who);
    // 0 when the promotable shared hold became exclusive; -1 when there is
    // no promotable shared hold.
    int promote(const void* who);
    // 0 when the exclusive hold became a promotable shared hold; -1 when the
    // lock is not held exclusively.
    int demote(const void* who);

    // "Unlocked (value = 1)", "Locked Exclusive (value = 0)",
    // "Shared Lock (value = 0)".
    string state() const;

    // Requests blocked now: exclusive ones (promotions included) and shared ones.
    int waitingWriters() const;
    int waitingReaders() const;

    // Read without the internal mutex by diagnostics; changed only under it.
    std::atomic<int> value;
    std::atomic<int> reader_count;

private:
    bool exclusive() const { return value <= 0 && reader_count == 0; }
    bool sharedOpen() const;   // a new shared hold may start now
    void waitShared(bool promotable);   // under the mutex
    void takeShared();
    void wake();

    mutable pthread_mutex_t mtx_;
    pthread_cond_t writers_cv_;    // writers and the promotion wait here
    pthread_cond_t readers_cv_;    // shared requests wait here
    const int max_value_;
    const bool tally_;
    int waiting_writers_ = 0;
    int waiting_readers_ = 0;
    int promoting_ = 0;
    bool promotable_held_ = false;
    const void* promotable_owner_ = nullptr;
};

#endif
