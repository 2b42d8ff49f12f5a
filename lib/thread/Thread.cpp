#include "thread/Thread.h"

#include <csignal>
#include <cstring>
#include <memory>

#include <atomic>

#include "thread/Condition.h"
#include "thread/ConfigLock.h"
#include "thread/SemaphoreConfig.h"
#include "util/Mutex.h"
#include "util/Printer.h"

ThreadAttrs Thread::default_attrs;

namespace {

// The text the start lines name the operation by.
const char* const kStartSignature = "static int Thread::start(ThreadAttrs&, void (*)(void*), void*, int, char*)";

std::atomic<int> g_running{0};
std::atomic<int> g_last_number{0};

thread_local Thread* t_current = nullptr;

// The process-wide control and the threads waiting for it.
struct Control {
    Mutex mtx;
    Condition freed;
    Thread* holder = nullptr;
};

// Never destroyed: detached threads may still give the control up while the
// process exits.
Control& control() {
    static Control* c = new Control;
    return *c;
}

string errorText(int err) {
    char buf[128];
    string s = strerror_r(err, buf, sizeof buf);
    return s;
}

int createDetached(const ThreadAttrs& attrs, void* (*entry)(void*), void* arg) {
    pthread_attr_t pa;
    int rc = pthread_attr_init(&pa);
    if (rc != 0) return rc;
    rc = pthread_attr_setdetachstate(&pa, PTHREAD_CREATE_DETACHED);
    if (rc == 0 && attrs.stack_size > 0) rc = pthread_attr_setstacksize(&pa, attrs.stack_size);
    pthread_t tid;
    if (rc == 0) rc = pthread_create(&tid, &pa, entry, arg);
    pthread_attr_destroy(&pa);
    return rc;
}

}  // namespace

Thread::Thread(int number, const char* name, void (*fn)(void*), void* arg, bool holds_config)
    : number_(number), name_(name ? name : ""), fn_(fn), arg_(arg), holds_config_(holds_config) {}

int Thread::start(ThreadAttrs& attrs, void (*fn)(void*), void* arg, int kind, const char* name) {
    int number = g_last_number.fetch_add(1, std::memory_order_relaxed) + 1;
    auto* t = new Thread(number, name, fn, arg, (kind & START_WITHOUT_CONFIG_HOLD) == 0);
    int running = g_running.fetch_add(1, std::memory_order_relaxed) + 1;
    int rc = createDetached(attrs, &Thread::run, t);
    if (rc != 0) {
        delete t;
        running = g_running.fetch_sub(1, std::memory_order_relaxed) - 1;
        dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
                 kStartSignature, running, errorText(rc).data());
        return -rc;
    }
    if (dprintf_flag_is_set(D_THREAD))
        dprintfx(D_ALWAYS, "%s: Allocated new thread, running thread count = %d\n", kStartSignature, running);
    return number;
}

int Thread::runningThreads() { return g_running.load(std::memory_order_acquire); }

void* Thread::run(void* self) {
    std::unique_ptr<Thread> t(static_cast<Thread*>(self));
    t_current = t.get();
    t->body();
    loseControl();
    t_current = nullptr;
    t.reset();
    g_running.fetch_sub(1, std::memory_order_release);   // all the thread did happens before
    return nullptr;
}

// The lock is read once: holds taken on it are given back on it, even if the
// process installs another meanwhile. Holds the body left behind are given
// back too, or a configuration writer would wait for a thread that is gone.
void Thread::body() {
    config_ = holds_config_ ? config_lock() : nullptr;
    if (config_) config_->pr();
    fn_(arg_);
    if (config_)
        while (config_->readHolds() > 0) config_->v();
}

SemaphoreConfig* Thread::ownConfigLock() { return t_current ? t_current->config_ : nullptr; }

Thread* Thread::getThread() {
    if (t_current) return t_current;
    // A thread the library did not start gets an object for its lifetime.
    static thread_local std::unique_ptr<Thread> foreign;
    if (!foreign) foreign.reset(new Thread(0, "", nullptr, nullptr, false));
    return foreign.get();
}

void Thread::gainControl() {
    Thread* self = getThread();
    Control& c = control();
    c.mtx.lock();
    while (c.holder && c.holder != self) c.freed.wait(c.mtx);
    c.holder = self;
    c.mtx.unlock();
}

void Thread::loseControl() {
    Thread* self = getThread();
    Control& c = control();
    c.mtx.lock();
    if (c.holder == self) {
        c.holder = nullptr;
        c.freed.signal();
    }
    c.mtx.unlock();
}

bool Thread::hasControl() {
    Thread* self = getThread();
    Control& c = control();
    c.mtx.lock();
    bool held = c.holder == self;
    c.mtx.unlock();
    return held;
}

int Thread::ignore_signal(int sig) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    return sigaction(sig, &sa, nullptr);
}
