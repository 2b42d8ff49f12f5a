#ifndef CV_THREAD_THREAD_H
#define CV_THREAD_THREAD_H

#include <pthread.h>

#include <cstddef>

#include "util/string.h"

class Machine;
class SemaphoreConfig;
class TransAction;

// How a thread is created. A stack size of 0 takes the system's default.
struct ThreadAttrs {
    size_t stack_size = 0;
};

// A thread of the process. Threads started through Thread::start hold the
// process's configuration lock (ConfigLock.h) shared while they run, unless
// started with START_WITHOUT_CONFIG_HOLD; getThread() also answers an object
// for threads the library did not start (main), which hold nothing.
class Thread {
public:
    enum StartKind {
        START_DEFAULT = 0,
        // The body takes the configuration lock itself.
        START_WITHOUT_CONFIG_HOLD = 2,
    };

    static ThreadAttrs default_attrs;

    // Starts `fn(arg)` on a new detached thread named `name`. Answers the
    // new thread's number (>= 0), or the negated error number when no thread
    // could be made; both outcomes are logged.
    static int start(ThreadAttrs& attrs, void (*fn)(void*), void* arg, int kind, const char* name);
    static int start(ThreadAttrs& attrs, void (*fn)(void*), void* arg, const char* name) {
        return start(attrs, fn, arg, START_DEFAULT, name);
    }

    // Threads started through start() that have not yet ended.
    static int runningThreads();

    // The calling thread's object; never null.
    static Thread* getThread();

    // The configuration lock the calling thread's own shared hold is on:
    // the one installed when its body started, even if the process has
    // installed another or none since. Null on threads that took none (not
    // started here, started without the hold, or before any was installed).
    static SemaphoreConfig* ownConfigLock();

    // The process-wide control: at most one thread holds it. gainControl
    // waits until no other thread holds it (a caller that holds it already
    // returns at once); loseControl gives it up when the caller holds it. A
    // library thread that ends still holding it gives it up.
    static void gainControl();
    static void loseControl();
    static bool hasControl();

    // Makes the process ignore `sig`; 0, or -1 with errno set.
    static int ignore_signal(int sig);

    // Has `handler(sig)` run for each delivery of `sig` (a later call
    // replaces the handler). Handlers run one at a time on the process's
    // signal thread, a library thread that waits for the registered signals
    // with sigwait, so a handler is ordinary code: it may take locks and
    // log. Like every library thread it holds the configuration lock shared
    // while a handler runs, and gives that hold up while it waits for
    // signals. The first call starts the signal thread. The signal is
    // blocked in the calling thread (and so in the threads it starts later);
    // a delivery that reaches a thread where it is not blocked is passed on
    // to the signal thread. Answers 0, or -1 with errno set.
    static int register_signal_handler(int sig, void (*handler)(int));
    // True on the signal thread, where registered handlers run.
    static bool onSignalThread();
    // True once a handler is registered for `sig`.
    static bool handles_signal(int sig);

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    const string& name() const { return name_; }
    // 0 for threads the library did not start.
    int number() const { return number_; }

    // The machine at the other end of the connection this thread serves.
    Machine* remoteMachine() const { return remote_machine_; }
    void setRemoteMachine(Machine* m) { remote_machine_ = m; }
    // The transaction this thread runs now, or null; set by whoever runs
    // one, and put back as it was when it ends.
    TransAction* transaction() const { return transaction_; }
    void setTransaction(TransAction* t) { transaction_ = t; }

private:
    Thread(int number, const char* name, void (*fn)(void*), void* arg, bool holds_config);

    static void* run(void* self);
    void body();

    int number_;
    string name_;
    void (*fn_)(void*);
    void* arg_;
    bool holds_config_;
    SemaphoreConfig* config_ = nullptr;   // the lock body() holds shared
    Machine* remote_machine_ = nullptr;
    TransAction* transaction_ = nullptr;
};

#endif
