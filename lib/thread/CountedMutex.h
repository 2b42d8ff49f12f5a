#ifndef CV_THREAD_COUNTEDMUTEX_H
#define CV_THREAD_COUNTEDMUTEX_H

#include <mutex>

// A mutex the rule of blocking waits sees (thread/BlockingWait.h): while a
// thread holds it, it counts among the thread's locks of the lock trace, so
// a blocking wait under it keeps the thread's configuration hold instead of
// giving it up and taking it back out of the lock order, and a long wait
// under it is reported with its name. Any mutex that a thread may hold
// across a blocking wait (a stream read or write, a connect, a condition
// wait on another lock) is one of these; better still, such a wait is
// moved out from under the lock.
//
// Lockable, so std::lock_guard, std::unique_lock and
// std::condition_variable_any take it.
class CountedMutex {
public:
    // `name` names it in the long-wait report; a literal.
    explicit CountedMutex(const char* name) : name_(name) {}
    CountedMutex(const CountedMutex&) = delete;
    CountedMutex& operator=(const CountedMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();

private:
    std::mutex mtx_;
    const char* name_;
};

#endif
