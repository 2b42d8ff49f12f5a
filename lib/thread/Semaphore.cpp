// Lock ids and the calling thread's identity; every operation of the lock
// itself is its SemInternal's.
#include "thread/Semaphore.h"

// Constant-initialised, so that locks built by static constructors in any
// file can draw their ids.
pthread_mutex_t Semaphore::lock_id_mtx = PTHREAD_MUTEX_INITIALIZER;
int Semaphore::next_lock_id = 0;

// A step holds five locks and a job two: the vtable and the internal
// semaphore, with the id kept inside it, and nothing else.
static_assert(sizeof(Semaphore) <= 24);

Semaphore::Semaphore(int initial, int readers, sem_type type)
    : internal_sem(initial, readers, type == SEM_TALLY, drawLockId()) {}

unsigned int Semaphore::drawLockId() {
    pthread_mutex_lock(&lock_id_mtx);
    // Every event wait builds a semaphore, so ids wrap in a long-running
    // daemon: count unsigned, where wrapping is defined.
    const auto id = static_cast<unsigned int>(next_lock_id);
    next_lock_id = static_cast<int>(id + 1u);
    pthread_mutex_unlock(&lock_id_mtx);
    return id;
}

const void* Semaphore::callerIdentity() {
    static thread_local char identity;
    return &identity;
}

void Semaphore::p() { plainP(); }
void Semaphore::pr() { plainPr(); }
int Semaphore::v() { return plainV(); }
void Semaphore::p(Thread* t) { sem()->p(t); }
void Semaphore::pr(Thread* t) { sem()->pr(t); }
int Semaphore::v(Thread* t) { return sem()->v(t); }
void Semaphore::pr_promote() { sem()->pr_promote(callerIdentity()); }
int Semaphore::promote() { return sem()->promote(callerIdentity()); }
int Semaphore::demote() { return sem()->demote(callerIdentity()); }
