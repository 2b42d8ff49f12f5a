#ifndef CV_THREAD_CONDINTERNAL_H
#define CV_THREAD_CONDINTERNAL_H

#include <pthread.h>

// The condition variable behind a Condition. Time-outs are measured on the
// monotonic clock, so setting the time of day does not stretch them.
class CondInternal {
public:
    CondInternal();
    ~CondInternal();
    CondInternal(const CondInternal&) = delete;
    CondInternal& operator=(const CondInternal&) = delete;

    void wait(pthread_mutex_t* m);
    // 0 when woken, -1 when `milliseconds` passed first.
    int wait(pthread_mutex_t* m, int milliseconds);
    void signal();
    void broadcast();

private:
    pthread_cond_t cnd_;
};

#endif
