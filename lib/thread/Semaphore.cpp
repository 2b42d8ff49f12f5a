#include "thread/Semaphore.h"

// Constant-initialised, so that locks built by static constructors in any
// file can draw their ids.
pthread_mutex_t Semaphore::lock_id_mtx = PTHREAD_MUTEX_INITIALIZER;
int Semaphore::next_lock_id = 0;

Semaphore::Semaphore(int initial, int readers, sem_type type)
    : internal_sem(new SemInternal(initial, readers, type == SEM_TALLY)) {
    pthread_mutex_lock(&lock_id_mtx);
    // Every event wait builds a semaphore, so ids wrap in a long-running
    // daemon: count unsigned, where wrapping is defined.
    id = static_cast<unsigned int>(next_lock_id);
    next_lock_id = static_cast<int>(id + 1u);
    pthread_mutex_unlock(&lock_id_mtx);
}

Semaphore::~Semaphore() { delete internal_sem; }

const void* Semaphore::callerIdentity() {
    static thread_local char identity;
    return &identity;
}

void Semaphore::p() { internal_sem->p(callerIdentity()); }
void Semaphore::pr() { internal_sem->pr(callerIdentity()); }
int Semaphore::v() { return internal_sem->v(callerIdentity()); }
void Semaphore::p(Thread* t) { internal_sem->p(t); }
void Semaphore::pr(Thread* t) { internal_sem->pr(t); }
int Semaphore::v(Thread* t) { return internal_sem->v(t); }
void Semaphore::pr_promote() { internal_sem->pr_promote(callerIdentity()); }
int Semaphore::promote() { return internal_sem->promote(callerIdentity()); }
int Semaphore::demote() { return internal_sem->demote(callerIdentity()); }
