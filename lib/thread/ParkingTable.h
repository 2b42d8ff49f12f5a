#ifndef CV_THREAD_PARKINGTABLE_H
#define CV_THREAD_PARKINGTABLE_H

#include <pthread.h>

#include <cstddef>

// Where the threads that wait for a Semaphore park. A lock keeps only its
// counters; the mutex that guards them and the condition variables its
// waiters sleep on belong to one stripe of a fixed, process-wide table,
// chosen by the lock's address. Many locks share a stripe, so:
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
struct ParkingStripe {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t writers = PTHREAD_COND_INITIALIZER;   // exclusive requests and promotions
    pthread_cond_t readers = PTHREAD_COND_INITIALIZER;   // shared requests
};

inline constexpr size_t kParkingStripes = 512;

// The stripe of the lock at `lock`: the same for the lock's whole life.
// Exposed so that tests can find two locks that share a stripe.
size_t parking_stripe_index(const void* lock);
ParkingStripe& parking_stripe(const void* lock);

#endif
