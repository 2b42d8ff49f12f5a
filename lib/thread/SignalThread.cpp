// The process's signal thread: registered signals are taken with sigwait on
// one library thread, which runs their handlers as ordinary code.

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

#include "thread/BlockingWait.h"
#include "thread/Condition.h"
#include "thread/Thread.h"
#include "util/Mutex.h"

namespace {

using Handler = void (*)(int);

// Tells the signal thread that the set of registered signals grew. Sent only
// to the signal thread, which blocks it, so it is never delivered as such.
int wakeSignal() { return SIGRTMIN + 1; }

// Faults are reported to the thread that caused them; blocking them would
// only hide the fault.
bool isSynchronous(int sig) {
    return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL || sig == SIGTRAP ||
           sig == SIGABRT || sig == SIGSYS;
}

struct SignalTable {
    std::mutex mtx;
    Handler handlers[NSIG] = {};
    sigset_t registered;
    bool starting = false;
    // Set once the thread can receive signals; read by the forwarding
    // handler, hence atomic.
    std::atomic<bool> running{false};
    std::atomic<pthread_t> thread{};
    Mutex ready_mtx;
    Condition ready;

    SignalTable() { sigemptyset(&registered); }
};

SignalTable& table() {
    // Never destroyed: the signal thread may outlive static destruction.
    static SignalTable* t = new SignalTable;
    return *t;
}

sigset_t waitedSet() {
    SignalTable& t = table();
    std::lock_guard<std::mutex> g(t.mtx);
    sigset_t set = t.registered;
    sigaddset(&set, wakeSignal());
    return set;
}

Handler handlerOf(int sig) {
    SignalTable& t = table();
    std::lock_guard<std::mutex> g(t.mtx);
    return t.handlers[sig];
}

void blockAllButFaults() {
    sigset_t all;
    sigfillset(&all);
    for (int sig = 1; sig < NSIG; ++sig)
        if (isSynchronous(sig)) sigdelset(&all, sig);
    pthread_sigmask(SIG_SETMASK, &all, nullptr);
}

void announceRunning() {
    SignalTable& t = table();
    t.thread.store(pthread_self());
    t.ready_mtx.lock();
    t.running.store(true);
    t.ready.broadcast();
    t.ready_mtx.unlock();
}

// sigwait is this thread's blocking wait: the configuration hold is given up
// around it and taken back before a handler runs.
int nextSignal() {
    for (;;) {
        sigset_t set = waitedSet();
        int sig = 0;
        int rc;
        {
            BlockingWait wait("sigwait");
            rc = sigwait(&set, &sig);
        }
        if (rc == 0 && sig != wakeSignal()) return sig;
    }
}

void signalThreadBody(void*) {
    blockAllButFaults();
    announceRunning();
    for (;;) {
        int sig = nextSignal();
        if (Handler h = handlerOf(sig)) h(sig);
    }
}

void waitUntilRunning() {
    SignalTable& t = table();
    t.ready_mtx.lock();
    while (!t.running.load()) t.ready.wait(t.ready_mtx);
    t.ready_mtx.unlock();
}

// Starts the thread once; every caller returns only when it runs.
int ensureSignalThread() {
    SignalTable& t = table();
    bool start = false;
    {
        std::lock_guard<std::mutex> g(t.mtx);
        if (!t.starting) start = t.starting = true;
    }
    if (start) {
        int rc = Thread::start(Thread::default_attrs, signalThreadBody, nullptr, "signal thread");
        if (rc < 0) {
            std::lock_guard<std::mutex> g(t.mtx);
            t.starting = false;
            errno = -rc;
            return -1;
        }
    }
    waitUntilRunning();
    return 0;
}

// Runs where a registered signal reached a thread that does not block it:
// hands it to the signal thread, which does.
extern "C" void forwardToSignalThread(int sig) {
    int saved = errno;
    SignalTable& t = table();
    if (t.running.load()) pthread_kill(t.thread.load(), sig);
    errno = saved;
}

int installForwarder(int sig) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = forwardToSignalThread;
    sa.sa_flags = SA_RESTART;
    sigfillset(&sa.sa_mask);
    return sigaction(sig, &sa, nullptr);
}

}  // namespace

int Thread::register_signal_handler(int sig, void (*handler)(int)) {
    if (sig <= 0 || sig >= NSIG || sig == SIGKILL || sig == SIGSTOP || isSynchronous(sig) ||
        sig == wakeSignal() || handler == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (ensureSignalThread() != 0) return -1;
    SignalTable& t = table();
    {
        std::lock_guard<std::mutex> g(t.mtx);
        t.handlers[sig] = handler;
        sigaddset(&t.registered, sig);
    }
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_BLOCK, &one, nullptr);
    if (installForwarder(sig) != 0) return -1;
    pthread_kill(t.thread.load(), wakeSignal());
    return 0;
}

bool Thread::onSignalThread() {
    SignalTable& t = table();
    return t.running.load() && pthread_equal(t.thread.load(), pthread_self());
}

bool Thread::handles_signal(int sig) { return sig > 0 && sig < NSIG && handlerOf(sig) != nullptr; }
