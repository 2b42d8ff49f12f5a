#include "thread/Condition.h"

#include <pthread.h>

#include "thread/BlockingWait.h"
#include "thread/LockTrace.h"

Condition::~Condition() {
    delete internal_cnd;
    internal_cnd = nullptr;
}

// Taking the configuration holds back may block behind a writer; doing that
// with `m` held could deadlock with the writer, who may need `m`. While the
// thread waits, `m` is not held: it does not count among the thread's plain
// mutexes (Mutex.h), and is released and taken again here uncounted.
void Condition::resumeAfterWait(Mutex& m, BlockingWait& wait) {
    if (wait.dropped() == 0) return;
    pthread_mutex_unlock(m.mutex());
    wait.resume();
    pthread_mutex_lock(m.mutex());
}

namespace {

// `m`, held by the caller, is released for the scope's duration.
class ReleasedForWait {
public:
#ifndef NDEBUG
    ReleasedForWait() { noteUntracedLock(-1); }
    ~ReleasedForWait() { noteUntracedLock(1); }
#else
    ReleasedForWait() {}
#endif
    ReleasedForWait(const ReleasedForWait&) = delete;
    ReleasedForWait& operator=(const ReleasedForWait&) = delete;
};

}  // namespace

void Condition::wait(Mutex& m) {
    ReleasedForWait released;
    BlockingWait wait("condition wait");
    internal_cnd->wait(m.mutex());
    resumeAfterWait(m, wait);
}

int Condition::wait(Mutex& m, int milliseconds) {
    ReleasedForWait released;
    BlockingWait wait("timed condition wait");
    int rc = internal_cnd->wait(m.mutex(), milliseconds);
    resumeAfterWait(m, wait);
    return rc;
}
