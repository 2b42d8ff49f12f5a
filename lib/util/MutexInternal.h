#ifndef CV_UTIL_MUTEXINTERNAL_H
#define CV_UTIL_MUTEXINTERNAL_H

#include <pthread.h>

// The plain (non-recursive) mutex behind a Mutex.
class MutexInternal {
public:
    MutexInternal();
    virtual ~MutexInternal();
    MutexInternal(const MutexInternal&) = delete;
    MutexInternal& operator=(const MutexInternal&) = delete;

    // 0, or the error number of the failure.
    virtual int lock();
    virtual int unlock();
    virtual pthread_mutex_t* mutex() { return &mtx_; }

private:
    pthread_mutex_t mtx_;
};

#endif
