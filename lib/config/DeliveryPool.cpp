// The workers the outbound queues borrow: a ready list of clients and up to
// size() library threads that take them off it one at a time and run one
// turn each under a shared configuration hold. Workers are started only when
// every running one is busy, so a process with one busy queue has one
// worker; the workers beyond the kept ones end after an idle spell, so a
// burst of deliveries leaves no thread per queue behind.

#include "config/DeliveryPool.h"

#include <algorithm>
#include <chrono>

#include "thread/ConfigLock.h"
#include "thread/SemaphoreConfig.h"
#include "thread/Thread.h"
#include "util/Printer.h"

namespace {

int at_least_one(int workers) {
    if (workers >= 1) return workers;
    dprintfx(D_ALWAYS, "DeliveryPool: a pool of %d workers cannot work; allowing 1 worker\n", workers);
    return 1;
}

}  // namespace

DeliveryPool::DeliveryPool(int workers) : DeliveryPool(workers, workers) {}

DeliveryPool::DeliveryPool(int most, int kept) : size_(at_least_one(most)), kept_(std::clamp(kept, 1, size_)) {}

DeliveryPool::~DeliveryPool() {
    mtx_.lock();
    stopping_ = true;
    changed_.broadcast();
    while (live_ > 0) changed_.wait(mtx_);
    mtx_.unlock();
}

DeliveryPool& DeliveryPool::shared() {
    // Outlives every static destructor.
    static DeliveryPool* pool = new DeliveryPool(SHARED_MOST_WORKERS, SHARED_KEPT_WORKERS);
    return *pool;
}

bool DeliveryPool::schedule(Client* client) {
    mtx_.lock();
    const bool busy = static_cast<int>(ready_.size()) >= idle_;
    if (busy && live_ < size_ && !stopping_) startWorkerLocked();
    const bool served = live_ > 0;
    if (served) {
        ready_.push_back(client);
        changed_.signal();
    }
    mtx_.unlock();
    return served;
}

bool DeliveryPool::withdraw(Client* client) {
    mtx_.lock();
    const auto it = std::find(ready_.begin(), ready_.end(), client);
    const bool found = it != ready_.end();
    if (found) ready_.erase(it);
    mtx_.unlock();
    return found;
}

int DeliveryPool::workers() {
    mtx_.lock();
    const int n = live_;
    mtx_.unlock();
    return n;
}

// The worker takes the configuration lock itself, per turn, so that an idle
// worker holds nothing and a worker started before the process installed
// its lock holds the installed one from then on. A new worker counts as
// idle from its start, so the clients scheduled before it runs start no
// more workers than they need.
bool DeliveryPool::startWorkerLocked() {
    if (Thread::start(Thread::default_attrs, &DeliveryPool::worker, this, Thread::START_WITHOUT_CONFIG_HOLD,
                      "outbound delivery") < 0)
        return false;
    ++live_;
    ++idle_;
    return true;
}

void DeliveryPool::worker(void* pool) { static_cast<DeliveryPool*>(pool)->serve(); }

void DeliveryPool::serve() {
    mtx_.lock();
    for (;;) {
        if (!awaitWorkLocked() || ready_.empty()) break;
        Client* client = ready_.front();
        ready_.pop_front();
        --idle_;
        mtx_.unlock();
        serveHeld(client);
        mtx_.lock();
        ++idle_;
    }
    --idle_;
    --live_;
    changed_.broadcast();
    mtx_.unlock();
}

// A worker beyond the kept ones counts its idle spell from when it began to
// wait, so wake-ups for other workers do not keep it alive.
bool DeliveryPool::awaitWorkLocked() {
    int waited_ms = 0;
    while (ready_.empty() && !stopping_) {
        if (live_ <= kept_) {
            changed_.wait(mtx_);
            continue;
        }
        if (waited_ms >= IDLE_END_MS) return false;
        const auto before = std::chrono::steady_clock::now();
        changed_.wait(mtx_, IDLE_END_MS - waited_ms);
        waited_ms += static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before).count());
    }
    return true;
}

// The lock is read once, so the hold goes back to the lock it was taken on.
void DeliveryPool::serveHeld(Client* client) {
    SemaphoreConfig* config = config_lock();
    if (config) config->pr();
    client->serveTurn();
    if (config) config->v();
}
