#ifndef CV_THREAD_LOCKTRACE_H
#define CV_THREAD_LOCKTRACE_H

// The logged lock operations. Every shared object takes and releases its lock
// through the form of its kind, which writes the attempt, acquired and release
// lines under D_LOCKING and records lock history under D_LOCK_HISTORY. Each
// call takes the lock, the object's name (or address), and the signature text
// and source line of the operation; LOCK_TRACE passes the last two:
//
//     LOCK_TRACE(lockStepWrite, step->lock(), step->id());
//     LOCK_TRACE(unlockStep, step->lock(), step->id());
//
// Nothing is formatted for a category that is off.
//
// The trace also knows which locks each thread holds: every lock a thread
// took through one of these forms (the configuration lock aside) and has not
// released itself. A blocking wait keeps the thread's configuration hold
// while it holds any (thread/BlockingWait.h): the order is configuration
// first, so a thread that gave its hold up under an inner lock would take
// it back out of order (docs/locks.md has the order).

#include "thread/LockHistory.h"
#include "thread/Semaphore.h"

class SemaphoreConfig;

#define LOCK_TRACE(op, ...) op(__VA_ARGS__, __PRETTY_FUNCTION__, __LINE__)

// A lock known by its name ("interval timer synch", "listening_count").
// `access` lets a synchronisation lock record its own release code.
void lockNamedWrite(Semaphore* lock, const char* name, const char* fn, int line);
void lockNamedRead(Semaphore* lock, const char* name, const char* fn, int line);
void unlockNamed(Semaphore* lock, const char* name, const char* fn, int line,
                 int access = LOCK_ACCESS_RELEASE);
// Waits for a signal (a Semaphore(0, 0) that another thread releases),
// logged as a write lock on it. The waiter never releases it, so it is no
// lock the thread holds.
void awaitNamedSignal(Semaphore* lock, const char* name, const char* fn, int line);

// The locks the calling thread holds, as counted above, and their history
// names, innermost last ("serverpath, Queues"), for diagnostics. A name is
// kept only while keepHeldLockNames is on (debug builds start with it on) or
// a lock category is; otherwise a lock shows its kind alone.
int heldNamedLockCount();
// Whether a lock operation made now reads its subject's name (a lock
// category is on, or the held locks' names are kept): a caller that
// composes a name for its lock can leave it out otherwise.
bool lockNamesRead();
string heldNamedLockNames();
void keepHeldLockNames(bool on);

// A CountedMutex (thread/CountedMutex.h) taken and released by the calling
// thread: it counts among the locks above while held.
void noteCountedMutexHeld(const void* mutex, const char* name);
void noteCountedMutexReleased(const void* mutex);

// The plain mutexes (util/Mutex.h) the calling thread holds, which the
// rule of blocking waits cannot see: counted in debug builds, so that a
// wait that gives the configuration hold up or takes it back under one is
// caught there (thread/BlockingWait.h). Always 0 in other builds.
void noteUntracedLock(int change);
int heldUntracedLockCount();

// A step's lock. A promotable read may be promoted to write and demoted back
// to read; write_to_demote takes a promotable read and promotes it at once.
void lockStepWrite(Semaphore* lock, const char* stepId, const char* fn, int line);
void lockStepRead(Semaphore* lock, const char* stepId, const char* fn, int line);
void lockStepReadToPromote(Semaphore* lock, const char* stepId, const char* fn, int line);
void lockStepPromote(Semaphore* lock, const char* stepId, const char* fn, int line);
void lockStepDemote(Semaphore* lock, const char* stepId, const char* fn, int line);
void lockStepWriteToDemote(Semaphore* lock, const char* stepId, const char* fn, int line);
// The step's write lock when it is free now; false, and nothing held, when
// it is not. A try never waits, so it may be made while machines are held.
bool tryLockStepWrite(Semaphore* lock, const char* stepId, const char* fn, int line);
void unlockStep(Semaphore* lock, const char* stepId, const char* fn, int line);

void lockJobRead(Semaphore* lock, const char* jobId, const char* fn, int line);
void unlockJob(Semaphore* lock, const char* jobId, const char* fn, int line);

void lockJobStepListRead(Semaphore* lock, const char* jobId, const char* fn, int line);
void lockJobStepListWrite(Semaphore* lock, const char* jobId, const char* fn, int line);
void unlockJobStepList(Semaphore* lock, const char* jobId, const char* fn, int line);

void lockReservationWrite(Semaphore* lock, const char* resId, const char* fn, int line);
void lockReservationRead(Semaphore* lock, const char* resId, const char* fn, int line);
void unlockReservation(Semaphore* lock, const char* resId, const char* fn, int line);

void lockFairShareTableWrite(Semaphore* lock, const char* table, const char* fn, int line);
void lockFairShareTableRead(Semaphore* lock, const char* table, const char* fn, int line);
void unlockFairShareTable(Semaphore* lock, const char* table, const char* fn, int line);

void lockFairShareDataWrite(Semaphore* lock, const char* record, const char* fn, int line);
void unlockFairShareData(Semaphore* lock, const char* record, const char* fn, int line);

void lockMachineWrite(Semaphore* lock, const char* machine, const char* fn, int line);
void lockMachineRead(Semaphore* lock, const char* machine, const char* fn, int line);
void unlockMachine(Semaphore* lock, const char* machine, const char* fn, int line);

void lockMachineGroupWrite(Semaphore* lock, const void* group, const char* fn, int line);
void lockMachineGroupRead(Semaphore* lock, const void* group, const char* fn, int line);
void unlockMachineGroup(Semaphore* lock, const void* group, const char* fn, int line);

// The process's configuration lock; a null lock (no process object yet)
// does nothing.
void lockConfigurationRead(SemaphoreConfig* lock, const char* fn, int line);
void lockConfigurationWrite(SemaphoreConfig* lock, const char* fn, int line);
void unlockConfiguration(SemaphoreConfig* lock, const char* fn, int line);

// What an object form writes instead of locking when handed a null object.
enum NullLockOp {
    NULL_STEP_WRITE,
    NULL_STEP_READ,
    NULL_STEP_RELEASE,
    NULL_JOB_READ,
    NULL_JOB_STEP_LIST_READ,
};
void traceNullLock(NullLockOp op, const char* fn, int line);

#endif
