#ifndef CV_THREAD_BLOCKINGWAIT_H
#define CV_THREAD_BLOCKINGWAIT_H

// Every library thread holds the process-wide configuration lock shared while
// it runs. A thread that blocks (Event::wait, Condition::wait, timer sleeps,
// accept, an idle pool thread, the signal thread's sigwait, a reconfiguration
// that is about to take the lock exclusively) must not keep that hold for
// nothing, or a reconfiguration would wait for a thread that sleeps. So each
// such wait runs inside a BlockingWait:
//
//     {
//         BlockingWait wait("event wait");   // gives up the calling thread's holds
//         ... block ...
//     }                                      // takes them back, shared
//
// The hold is given up only when the thread holds no other lock of the lock
// trace (thread/LockTrace.h). The configuration lock comes first in the lock
// order (docs/locks.md): a thread that gave its hold up under, say, the
// server-path lock would take it back while holding that lock, and a
// reconfiguration that holds the configuration lock and waits for the server
// path would deadlock with it. Under another lock the hold is kept, and the
// reconfiguration waits for the wait to end; such a wait must therefore be
// short, or wait for something that can happen without a new configuration
// hold. Long ones are reported (reportLongWaitsOver).
//
// Taking the holds back may block behind a waiting writer, so it must happen
// with no other lock held: a wait that has to reacquire a mutex after waking
// releases it and calls resume() first when dropped() is non-zero.
//
// The rule sees the locks of the lock trace and CountedMutexes
// (thread/CountedMutex.h), nothing else: a thread that holds any other mutex
// across a blocking wait gives its hold up and takes it back under that
// mutex. Debug builds count the plain Mutexes a thread holds and abort on
// such a wait (a Condition's wait releases its own mutex first).
//
// Until the process runtime installs its configuration lock, a thread holds
// nothing and a BlockingWait does nothing. A library thread's own hold is
// given up on the lock it was taken on (Thread::ownConfigLock), also after
// the process has uninstalled that lock or installed another.
class SemaphoreConfig;

class BlockingWait {
public:
    // `what` names the wait in the report of a long wait; a literal.
    explicit BlockingWait(const char* what);
    ~BlockingWait() { resume(); }
    BlockingWait(const BlockingWait&) = delete;
    BlockingWait& operator=(const BlockingWait&) = delete;

    // The holds given up (0 when the thread held none, or kept them).
    int dropped() const { return dropped_; }
    // Takes the holds given up back now; the destructor then does nothing.
    void resume();

    // A wait that kept the hold under another lock and lasted at least `ms`
    // milliseconds is logged under D_ALWAYS with the locks held; a negative
    // value turns the report off. On by default (1000 ms) in debug builds.
    static void reportLongWaitsOver(int ms);

private:
    SemaphoreConfig* lock_;
    const char* what_;
    int dropped_ = 0;
    int kept_ = 0;             // holds kept because another lock is held
    long long started_ms_ = 0; // when a kept wait began, for the report
};

#endif
