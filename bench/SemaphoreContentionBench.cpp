// The cost of a Semaphore when its holders do meet: every operation that
// finds the lock held, or a waiter to wake, runs under its parking stripe's
// mutex and parks or broadcasts there. Three shapes:
// - threads that take one lock exclusively in turn, each holding it for a
//   few steps of work, so that most takes wait;
// - one writer among readers of one lock, the writer preferred;
// - two threads that hand a turn to each other by a pair of signals, so
//   that every take waits and every release wakes the other thread;
// - one thread whose every take and release runs under the mutex, beside
//   a promotable hold.
// The items are holds (or hand-overs). Timings depend on the machine's load:
// compare runs made back to back.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "thread/Semaphore.h"

namespace {

// A few dependent steps of work while a lock is held, so that the holders
// overlap.
void workUnderHold(uint64_t& acc) {
    for (int i = 0; i < 32; ++i) acc = acc * 6364136223846793005ull + 1442695040888963407ull;
    benchmark::DoNotOptimize(acc);
}

// The contended lock, on a cache line of its own, so that what the
// threads share is the lock and its stripe, not a neighbour on the heap.
struct alignas(64) LockOnItsOwnLine {
    Semaphore lock{1, 0, Semaphore::SEM_DEFAULT};
};
LockOnItsOwnLine* g_own_line = nullptr;
Semaphore* g_shared_lock = nullptr;

void buildSharedLock() {
    g_own_line = new LockOnItsOwnLine;
    g_shared_lock = &g_own_line->lock;
}

void freeSharedLock() {
    delete g_own_line;
    g_own_line = nullptr;
    g_shared_lock = nullptr;
}

void BM_WritersTakeOneLockInTurn(benchmark::State& state) {
    if (state.thread_index() == 0) buildSharedLock();
    uint64_t acc = static_cast<uint64_t>(state.thread_index());
    for (auto _ : state) {
        g_shared_lock->p();
        workUnderHold(acc);
        g_shared_lock->v();
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) freeSharedLock();
}

// Thread 0 writes, the others read.
void BM_AWriterAmongReaders(benchmark::State& state) {
    if (state.thread_index() == 0) buildSharedLock();
    uint64_t acc = static_cast<uint64_t>(state.thread_index());
    const bool writer = state.thread_index() == 0;
    for (auto _ : state) {
        if (writer)
            g_shared_lock->p();
        else
            g_shared_lock->pr();
        workUnderHold(acc);
        g_shared_lock->v();
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) freeSharedLock();
}

// The partner thread waits on `ping` and answers on `pong` until told to
// stop; each iteration is one round trip, two waits and two wake-ups.
void BM_SignalsHandATurnBackAndForth(benchmark::State& state) {
    Semaphore ping(0, 0, Semaphore::SEM_DEFAULT), pong(0, 0, Semaphore::SEM_DEFAULT);
    std::atomic<bool> stop{false};
    std::thread partner([&] {
        for (;;) {
            ping.p();
            if (stop.load(std::memory_order_relaxed)) return;
            pong.v();
        }
    });
    for (auto _ : state) {
        ping.v();
        pong.p();
    }
    stop = true;
    ping.v();
    partner.join();
    state.SetItemsProcessed(state.iterations());
}

// One thread, every operation under the stripe mutex: while a promotable
// hold exists, shared takes and releases of the lock cannot swap the word.
// What the mutex path itself costs, without another thread's noise.
void BM_SharedHoldBesideAPromotableHold(benchmark::State& state) {
    LockOnItsOwnLine own;
    char promoter = 0;
    own.lock.pr_promote();
    for (auto _ : state) {
        own.lock.pr(reinterpret_cast<Thread*>(&promoter));
        own.lock.v(reinterpret_cast<Thread*>(&promoter));
    }
    own.lock.v();
}

}  // namespace

BENCHMARK(BM_WritersTakeOneLockInTurn)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_AWriterAmongReaders)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_SignalsHandATurnBackAndForth)->UseRealTime();
BENCHMARK(BM_SharedHoldBesideAPromotableHold);

BENCHMARK_MAIN();
