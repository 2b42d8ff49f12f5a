#ifndef CV_THREAD_SEMAPHORE_H
#define CV_THREAD_SEMAPHORE_H

#include <pthread.h>

#include "thread/SemInternal.h"
#include "thread/SynchronizationEvent.h"

class Thread;

// The read/write lock that guards every shared object. A lock is built as
// Semaphore(1, 0, SEM_DEFAULT) and starts free; Semaphore(0, 0, ...) is a
// signal that p() waits for until another thread's v(); Semaphore(0, n, ...)
// with n > 0 starts held shared by n readers, which other threads release.
//
// The forms without a Thread act for the calling thread; the Thread* forms
// act on behalf of the given thread, which is only an identity here.
//
// The internal semaphore holds only the lock's counters, inline: the mutex
// and condition variables that waiting needs, and the blocked requests and
// promotable holder while there are any, are shared with other locks
// (thread/ParkingTable.h), so a lock costs its 24 bytes whether it is ever
// taken or not, and taking it allocates nothing but, rarely, the block a
// stripe adds and keeps when more of its locks are contended at once than
// its own slot holds. A daemon holds hundreds of
// thousands of them. The lock's id is kept by the internal semaphore, in
// the room its counters leave.
class Semaphore : public SynchronizationEvent {
public:
    enum sem_type {
        SEM_DEFAULT = 0,
        SEM_TALLY = 1,     // v() counts without limit
        SEM_NOCONFIG = 2,
        SEM_SINGLE = 3,
        SEM_MULTI = 4,
        SEM_ABORT = 5,
    };

    Semaphore(int initial, int readers, sem_type type = SEM_DEFAULT);
    ~Semaphore() override = default;

    void post_ready() override { v(); }
    virtual void p();
    // p() when the lock is free now; false when it would wait.
    bool try_p() { return internal_sem.fastTakeExclusive() || internal_sem.try_p(callerIdentity()); }
    virtual void pr();
    virtual int v();

    // This class's own p(), pr() and v(), whatever a subclass overrides:
    // the logged forms of every lock but the configuration lock call them
    // (thread/LockTrace.h), so that the take or release of a lock nobody
    // waits for is one inline swap there.
    void plainP() {
        if (!internal_sem.fastTakeExclusive()) internal_sem.p(callerIdentity());
    }
    void plainPr() {
        if (!internal_sem.fastTakeShared()) internal_sem.pr(callerIdentity());
    }
    int plainV() {
        if (int result; internal_sem.fastRelease(result)) return result;
        return internal_sem.v(callerIdentity());
    }
    virtual void p(Thread* t);
    virtual void pr(Thread* t);
    virtual int v(Thread* t);
    virtual void pr_promote();
    virtual int promote();
    virtual int demote();

    unsigned int lockId() const { return internal_sem.lockId(); }
    int value() const { return sem()->value(); }
    int readerCount() const { return sem()->readerCount(); }
    string state() const { return sem()->state(); }
    int waitingWriters() const { return sem()->waitingWriters(); }
    int waitingReaders() const { return sem()->waitingReaders(); }

    // The identity under which the forms without a Thread take and release.
    static const void* callerIdentity();

protected:
    SemInternal* sem() const { return &internal_sem; }

private:
    // The id of the next lock built.
    static unsigned int drawLockId();

    mutable SemInternal internal_sem;

    static pthread_mutex_t lock_id_mtx;
    static int next_lock_id;
};

#endif
