#ifndef CV_UTIL_MUTEX_H
#define CV_UTIL_MUTEX_H

#include "util/MutexInternal.h"

void noteUntracedLock(int change);  // thread/LockTrace.h

// A plain mutex. The rule of blocking waits does not see it
// (thread/BlockingWait.h): a wait under one gives the configuration hold up
// and takes it back while it is held, out of the lock order. Debug builds
// count the ones a thread holds and stop on such a wait; a mutex that must
// be held across a blocking wait is a CountedMutex (thread/CountedMutex.h).
// A Condition's wait releases its own mutex and is no such wait.
class Mutex {
public:
    Mutex() : internal_mtx(new MutexInternal) {}
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // 0, or the error number of the failure.
    int lock() { return counted(internal_mtx->lock(), 1); }
    int unlock() { return counted(internal_mtx->unlock(), -1); }
    pthread_mutex_t* mutex() { return internal_mtx->mutex(); }

private:
    static int counted(int rc, [[maybe_unused]] int change) {
#ifndef NDEBUG
        if (rc == 0) noteUntracedLock(change);
#endif
        return rc;
    }

    MutexInternal* internal_mtx;
};

#endif
