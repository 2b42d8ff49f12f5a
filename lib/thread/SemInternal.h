#ifndef CV_THREAD_SEMINTERNAL_H
#define CV_THREAD_SEMINTERNAL_H

#include <atomic>

#include "util/string.h"

struct ParkingStripe;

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
//
// The object holds only the lock's counters (32 bytes, held inline by its
// Semaphore). The mutex that guards them and the condition variables that
// waiters sleep on are those of the lock's parking stripe, chosen by this
// object's address and shared with other locks (thread/ParkingTable.h):
// every operation below takes that mutex, and no other lock, for its
// duration, and lets it go while it waits. The object may be destroyed as
// soon as nobody holds or waits for it: a release does not touch it once it
// has let the stripe mutex go.
class SemInternal {
public:
    SemInternal(int initial, int readers, bool tally);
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

    // Read without the stripe mutex by diagnostics; changed only under it.
    std::atomic<int> value;
    std::atomic<int> reader_count;

private:
    // Whom a change of the counters may let in.
    enum class Wake { kNobody, kWriters, kReaders };

    ParkingStripe& stripe() const;

    // The counters, read and written under the stripe mutex.
    int units() const { return value.load(std::memory_order_relaxed); }
    int readers() const { return reader_count.load(std::memory_order_relaxed); }
    void setUnits(int units) { value.store(units, std::memory_order_release); }
    void setReaders(int readers) { reader_count.store(readers, std::memory_order_release); }

    bool exclusive() const { return units() <= 0 && readers() == 0; }
    bool exclusiveOpen() const { return units() > 0 && readers() == 0; }
    bool sharedOpen() const;   // a new shared hold may start now
    void waitShared(ParkingStripe& stripe, bool promotable);
    void takeShared();
    Wake whomToWake() const;
    static void wake(ParkingStripe& stripe, Wake whom);

    // Exclusive requests and promotions blocked now: while any waits, no
    // new shared hold starts.
    int waiting_writers_ = 0;
    int waiting_readers_ = 0;
    const int max_value_;
    const bool tally_;
    bool promotable_held_ = false;
    const void* promotable_owner_ = nullptr;
};

#endif
