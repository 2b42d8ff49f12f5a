#ifndef CV_THREAD_PARKINGTABLE_H
#define CV_THREAD_PARKINGTABLE_H

#include <pthread.h>

#include <cstddef>

// Where the threads that wait for a Semaphore park. A lock keeps only its
// counters; the mutex that guards them, the condition variables its
// waiters sleep on, and what the lock knows only while it needs them (its
// blocked requests and its promotable hold) belong to one stripe of a
// fixed, process-wide table, chosen by the lock's address. Many locks share
// a stripe, so:
//
// - every change of a lock's counters happens under its stripe's mutex;
// - a waiter re-checks its own lock after every wake-up, since a release of
//   another lock of the stripe may have woken it;
// - a release wakes every waiter of the stripe of the kind it may let in
//   (broadcast), never one: that one might wait for another lock.
//
// The stripe mutex is the innermost lock of the process: it is held only
// inside SemInternal's operations, which take no other lock, and a thread
// waits under it only on its stripe's condition variables (docs/locks.md).
//
// The table is constant-initialised and never destroyed, so locks built and
// used by static constructors and destructors of any file may park.

// A lock's blocked requests and its promotable hold, kept by its stripe
// from the first of them until the last has gone: most locks never have
// one, and they need not carry room for them. Keyed by the lock's address;
// read and written only under the stripe mutex.
struct ParkedLock {
    const void* lock = nullptr;   // null while the slot is free
    // Exclusive requests and promotions blocked now: while any waits, no
    // new shared hold starts.
    int waiting_writers = 0;
    int waiting_readers = 0;
    // The holder of the promotable shared hold, null while there is none.
    const void* promotable_owner = nullptr;

    // Nothing left to keep: the entry is to be given up.
    bool idle() const { return waiting_writers == 0 && waiting_readers == 0 && promotable_owner == nullptr; }
};

// The entries a stripe needs beyond its first, in blocks chained on demand
// and kept (and reused) for the process's life, so that an entry never
// moves while its lock's waiters sleep.
struct ParkedBlock {
    static constexpr int kSlots = 4;
    ParkedLock slots[kSlots];
    ParkedBlock* next = nullptr;
};

struct ParkingStripe {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    // The first entry shares the mutex's cache line: most often one lock
    // of the stripe at a time is contended, and its operations then touch
    // no line but the mutex's, the lock's and the condition variables'.
    ParkedLock first;
    pthread_cond_t writers = PTHREAD_COND_INITIALIZER;   // exclusive requests and promotions
    pthread_cond_t readers = PTHREAD_COND_INITIALIZER;   // shared requests
    ParkedBlock* more = nullptr;

    // All three with the mutex held. The entry of `lock`, null when it has
    // none (the first slot looked at inline: it is most often the one);
    // a new entry for a lock that has none; and the entry given up.
    ParkedLock* find(const void* lock) { return first.lock == lock ? &first : findInBlocks(lock); }
    ParkedLock& add(const void* lock);
    void drop(ParkedLock& entry) { entry = ParkedLock{}; }

private:
    ParkedLock* findInBlocks(const void* lock);
};

// Locks the stripe mutex for the lifetime of the guard.
class StripeHold {
public:
    explicit StripeHold(ParkingStripe& stripe) : m_(&stripe.mutex) { pthread_mutex_lock(m_); }
    ~StripeHold() { pthread_mutex_unlock(m_); }
    StripeHold(const StripeHold&) = delete;
    StripeHold& operator=(const StripeHold&) = delete;

private:
    pthread_mutex_t* m_;
};

inline constexpr size_t kParkingStripes = 512;

// The stripe of the lock at `lock`: the same for the lock's whole life.
// Exposed so that tests can find two locks that share a stripe.
size_t parking_stripe_index(const void* lock);
ParkingStripe& parking_stripe(const void* lock);

// Whether the lock at `lock` has an entry now, and how many locks of its
// stripe have one; for tests, which check that entries are given up.
bool parked_entry_exists(const void* lock);
int parked_entries_on_stripe(const void* lock);

#endif
