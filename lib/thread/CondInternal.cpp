/*
 * Wraps a pthread condition variable whose timed wait turns a relative limit into an absolute
 * deadline on the clock the constructor selects.
 */
#include "thread/CondInternal.h"

#include <cerrno>
#include <ctime>

CondInternal::CondInternal() {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&cnd_, &attr);
    pthread_condattr_destroy(&attr);
}

CondInternal::~CondInternal() { pthread_cond_destroy(&cnd_); }

void CondInternal::wait(pthread_mutex_t* m) { pthread_cond_wait(&cnd_, m); }

int CondInternal::wait(pthread_mutex_t* m, int milliseconds) {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    long ms = milliseconds > 0 ? milliseconds : 0;
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += (ms % 1000) * 1000000L;
    // pthread_cond_timedwait rejects a tv_nsec of a full second or more: 1500 ms from 10.7 s gives
    // 11 s plus 1.2 s, carried to 12 s plus 0.2 s.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return pthread_cond_timedwait(&cnd_, m, &deadline) == ETIMEDOUT ? -1 : 0;
}

void CondInternal::signal() { pthread_cond_signal(&cnd_); }

void CondInternal::broadcast() { pthread_cond_broadcast(&cnd_); }
