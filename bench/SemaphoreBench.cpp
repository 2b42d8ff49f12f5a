// The cost of a Semaphore taken with nobody else waiting: an exclusive and a
// shared hold and release, a try_p, and a lock's first use (built, taken
// and released once, as a queued step's locks are). The threaded form runs
// each thread on locks of its own, so it shows what threads that never meet
// on a lock pay for the mutexes their locks' waiting shares.
//
// The logged forms (thread/LockTrace.h) add what every shared object pays
// on top with the lock categories off, as a daemon runs: a machine's shared
// lock as the scheduling probes take it, alone and under the step and the
// named locks a pass already holds, and a step's exclusive lock; and a
// step's machines taken for write and released, as a virtual assignment
// takes them, innermost first or in the order taken.
#include <benchmark/benchmark.h>

#include <deque>
#include <memory>
#include <vector>

#include "thread/LockTrace.h"
#include "thread/Semaphore.h"

namespace {

void BM_ExclusiveHoldAndRelease(benchmark::State& state) {
    // One lock per thread, all in one array: neighbouring threads' locks sit
    // at neighbouring addresses. Thread 0 builds them before the threads
    // start their loops together, and frees them after all have ended.
    static std::vector<std::unique_ptr<Semaphore>>* own = nullptr;
    if (state.thread_index() == 0) {
        own = new std::vector<std::unique_ptr<Semaphore>>;
        for (int i = 0; i < state.threads(); ++i)
            own->push_back(std::make_unique<Semaphore>(1, 0, Semaphore::SEM_DEFAULT));
    }
    Semaphore* lock = nullptr;
    for (auto _ : state) {
        if (!lock) lock = (*own)[static_cast<size_t>(state.thread_index())].get();
        lock->p();
        lock->v();
    }
    if (state.thread_index() == 0) {
        delete own;
        own = nullptr;
    }
}

void BM_SharedHoldAndRelease(benchmark::State& state) {
    Semaphore lock(1, 0, Semaphore::SEM_DEFAULT);
    for (auto _ : state) {
        lock.pr();
        lock.v();
    }
}

void BM_TryExclusiveAndRelease(benchmark::State& state) {
    Semaphore lock(1, 0, Semaphore::SEM_DEFAULT);
    for (auto _ : state) {
        benchmark::DoNotOptimize(lock.try_p());
        lock.v();
    }
}

void BM_FirstUseOfAFreshLock(benchmark::State& state) {
    for (auto _ : state) {
        auto lock = std::make_unique<Semaphore>(1, 0, Semaphore::SEM_DEFAULT);
        lock->p();
        lock->v();
        benchmark::DoNotOptimize(lock.get());
    }
}

void BM_LoggedMachineReadHoldAndRelease(benchmark::State& state) {
    Semaphore lock(1, 0, Semaphore::SEM_DEFAULT);
    for (auto _ : state) {
        LOCK_TRACE(lockMachineRead, &lock, "c401f1n07");
        LOCK_TRACE(unlockMachine, &lock, "c401f1n07");
    }
}

// The probes hold the step and a few named locks while they walk machines.
void BM_LoggedMachineReadUnderHeldLocks(benchmark::State& state) {
    Semaphore step(1, 0, Semaphore::SEM_DEFAULT), queues(1, 0, Semaphore::SEM_DEFAULT);
    Semaphore path(1, 0, Semaphore::SEM_DEFAULT), lock(1, 0, Semaphore::SEM_DEFAULT);
    LOCK_TRACE(lockNamedRead, &path, "serverpath");
    LOCK_TRACE(lockNamedRead, &queues, "Queues");
    LOCK_TRACE(lockStepWrite, &step, "c401f1n01.1.0");
    for (auto _ : state) {
        LOCK_TRACE(lockMachineRead, &lock, "c401f1n07");
        LOCK_TRACE(unlockMachine, &lock, "c401f1n07");
    }
    LOCK_TRACE(unlockStep, &step, "c401f1n01.1.0");
    LOCK_TRACE(unlockNamed, &queues, "Queues");
    LOCK_TRACE(unlockNamed, &path, "serverpath");
}

void BM_LoggedStepWriteHoldAndRelease(benchmark::State& state) {
    Semaphore lock(1, 0, Semaphore::SEM_DEFAULT);
    for (auto _ : state) {
        LOCK_TRACE(lockStepWrite, &lock, "c401f1n01.1.0");
        LOCK_TRACE(unlockStep, &lock, "c401f1n01.1.0");
    }
}

// Per machine. Released innermost first, each release ends the thread's
// innermost hold; in the order taken, each ends the outermost, and the
// later holds of the thread's list move down.
void BM_LoggedMachinesHeldThenReleased(benchmark::State& state) {
    const bool inTakingOrder = state.range(1) != 0;
    std::deque<Semaphore> machines;
    for (int64_t i = 0; i < state.range(0); ++i) machines.emplace_back(1, 0, Semaphore::SEM_DEFAULT);
    for (auto _ : state) {
        for (Semaphore& m : machines) LOCK_TRACE(lockMachineWrite, &m, "c401f1n07");
        if (inTakingOrder)
            for (Semaphore& m : machines) LOCK_TRACE(unlockMachine, &m, "c401f1n07");
        else
            for (auto m = machines.rbegin(); m != machines.rend(); ++m) LOCK_TRACE(unlockMachine, &*m, "c401f1n07");
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_ExclusiveHoldAndRelease)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_SharedHoldAndRelease);
BENCHMARK(BM_TryExclusiveAndRelease);
BENCHMARK(BM_FirstUseOfAFreshLock);
BENCHMARK(BM_LoggedMachineReadHoldAndRelease);
BENCHMARK(BM_LoggedMachineReadUnderHeldLocks);
BENCHMARK(BM_LoggedStepWriteHoldAndRelease);
BENCHMARK(BM_LoggedMachinesHeldThenReleased)->ArgsProduct({{16, 256}, {0, 1}})->ArgNames({"machines", "inTakingOrder"});

BENCHMARK_MAIN();
