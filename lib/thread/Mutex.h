/*
 * Gives each Mutex a heap-allocated MutexInternal of its own and forwards locking to it; copying
 * is deleted, so two objects never share one.
 */
#ifndef CV_THREAD_MUTEX_H
#define CV_THREAD_MUTEX_H

#include "thread/MutexInternal.h"

class Mutex {
public:
    Mutex() : internal_mtx(new MutexInternal) {}
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // 0, or the error number of the failure.
    int lock() { return internal_mtx->lock(); }
    int unlock() { return internal_mtx->unlock(); }
    pthread_mutex_t* mutex() { return internal_mtx->mutex(); }

private:
    MutexInternal* internal_mtx;
};

#endif
