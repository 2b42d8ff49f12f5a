#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "thread/Semaphore.h"
#include "thread/SemaphoreConfig.h"

namespace {

// Yields until `done` holds; the tests use it to know that another thread
// has reached a blocking call, never as a time limit.
template <class Pred>
void waitUntil(Pred done) {
    while (!done()) std::this_thread::yield();
}

std::string text(const Semaphore& s) { return s.state().data(); }

TEST(SemaphoreTest, StatesAndIds) {
    Semaphore a(1, 0, Semaphore::SEM_DEFAULT);
    Semaphore b(1, 0, Semaphore::SEM_DEFAULT);
    EXPECT_NE(a.lockId(), b.lockId());

    EXPECT_EQ(text(a), "Unlocked (value = 1)");
    a.p();
    EXPECT_EQ(text(a), "Locked Exclusive (value = 0)");
    EXPECT_EQ(a.v(), 0);
    a.pr();
    a.pr();
    EXPECT_EQ(text(a), "Shared Lock (value = 0)");
    EXPECT_EQ(a.readerCount(), 2);
    EXPECT_EQ(a.v(), 0);
    EXPECT_EQ(a.v(), 0);
    EXPECT_EQ(text(a), "Unlocked (value = 1)");
    // Releasing a free lock would let two holders in later.
    EXPECT_EQ(a.v(), -1);
    EXPECT_EQ(a.value(), 1);

    Semaphore tally(0, 0, Semaphore::SEM_TALLY);
    tally.v();
    tally.v();
    EXPECT_EQ(tally.value(), 2);
}

TEST(SemaphoreTest, SharedHoldersCoexistAndWritersArePreferred) {
    Semaphore lock(1, 0, Semaphore::SEM_DEFAULT);
    lock.pr();
    std::thread otherReader([&] { lock.pr(); });
    otherReader.join();   // a second reader gets in while the first holds
    EXPECT_EQ(lock.readerCount(), 2);

    std::vector<char> order;
    std::atomic<bool> writerIn{false};
    std::thread writer([&] {
        lock.p();
        writerIn = true;
        order.push_back('w');
        lock.v();
    });
    waitUntil([&] { return lock.waitingWriters() == 1; });
    std::thread lateReader([&] {
        lock.pr();
        order.push_back('r');
        lock.v();
    });
    // The late reader queues behind the waiting writer.
    waitUntil([&] { return lock.waitingReaders() == 1; });
    EXPECT_FALSE(writerIn);

    lock.v();
    lock.v();
    writer.join();
    lateReader.join();
    EXPECT_EQ(order, (std::vector<char>{'w', 'r'}));
    EXPECT_EQ(text(lock), "Unlocked (value = 1)");
}

TEST(SemaphoreTest, ReleasedOnBehalfOfAnotherThread) {
    int a = 0, b = 0;
    Thread* taker = reinterpret_cast<Thread*>(&a);
    Thread* other = reinterpret_cast<Thread*>(&b);

    Semaphore lock(1, 0, Semaphore::SEM_DEFAULT);
    lock.p(taker);
    int rc = -5;
    std::thread releaser([&] { rc = lock.v(taker); });
    releaser.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(text(lock), "Unlocked (value = 1)");

    lock.pr(taker);
    lock.pr(other);
    std::thread r2([&] { lock.v(other); });
    r2.join();
    EXPECT_EQ(lock.readerCount(), 1);
    lock.v(taker);
    EXPECT_EQ(lock.readerCount(), 0);

    // A signal: p() waits until another thread's v().
    Semaphore done(0, 0, Semaphore::SEM_DEFAULT);
    std::thread signaller([&] {
        waitUntil([&] { return done.waitingWriters() == 1; });
        done.v();
    });
    done.p();
    signaller.join();

    // A barrier held by three readers, each released by its own thread.
    Semaphore barrier(0, 3, Semaphore::SEM_DEFAULT);
    EXPECT_EQ(text(barrier), "Shared Lock (value = 0)");
    EXPECT_EQ(barrier.readerCount(), 3);
    std::vector<std::thread> openers;
    for (int i = 0; i < 3; ++i) openers.emplace_back([&] { barrier.v(); });
    barrier.p();
    EXPECT_EQ(barrier.readerCount(), 0);
    for (auto& t : openers) t.join();
    barrier.v();
}

TEST(SemaphoreTest, PromoteDemoteCycles) {
    Semaphore lock(1, 0, Semaphore::SEM_DEFAULT);
    EXPECT_EQ(lock.promote(), -1);   // nothing to promote
    EXPECT_EQ(lock.demote(), -1);    // not held exclusively

    lock.pr_promote();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(lock.promote(), 0);
        EXPECT_EQ(text(lock), "Locked Exclusive (value = 0)");
        EXPECT_EQ(lock.demote(), 0);
        EXPECT_EQ(text(lock), "Shared Lock (value = 0)");
        EXPECT_EQ(lock.readerCount(), 1);
    }
    EXPECT_EQ(lock.promote(), 0);
    EXPECT_EQ(lock.v(), 0);
    EXPECT_EQ(text(lock), "Unlocked (value = 1)");

    // A plain shared hold is not promotable.
    lock.pr();
    EXPECT_EQ(lock.promote(), -1);
    lock.v();
}

// How far releases count up: a lock or a signal up to its initial value (a
// signal built at 0 to one), a tally without limit; a release past the
// limit is refused and changes nothing.
TEST(SemaphoreTest, ReleasesCountUpToTheInitialValueUnlessATally) {
    struct Case {
        const char* name;
        int initial;
        Semaphore::sem_type type;
        int releases;
        int value_after;
        int last_answer;
    };
    const Case cases[] = {
        {"a free lock", 1, Semaphore::SEM_DEFAULT, 1, 1, -1},
        {"a signal", 0, Semaphore::SEM_DEFAULT, 2, 1, -1},
        {"a lock of three units", 3, Semaphore::SEM_DEFAULT, 1, 3, -1},
        {"a tally", 0, Semaphore::SEM_TALLY, 5, 5, 0},
        {"a tally built with units", 2, Semaphore::SEM_TALLY, 3, 5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Semaphore sem(c.initial, 0, c.type);
        int answer = 0;
        for (int i = 0; i < c.releases; ++i) answer = sem.v();
        EXPECT_EQ(answer, c.last_answer);
        EXPECT_EQ(sem.value(), c.value_after);
    }
}

// The promotable hold is its holder's: another reader's release leaves it
// promotable, the holder's own release ends it while the other still reads.
TEST(SemaphoreTest, OnlyItsHoldersReleaseEndsThePromotableHold) {
    char other_identity = 0;
    auto* other = reinterpret_cast<Thread*>(&other_identity);

    Semaphore lock(1, 0, Semaphore::SEM_DEFAULT);
    lock.pr_promote();
    lock.pr(other);
    EXPECT_EQ(lock.v(other), 0);
    EXPECT_EQ(lock.promote(), 0);
    EXPECT_EQ(lock.v(), 0);

    lock.pr_promote();
    lock.pr(other);
    EXPECT_EQ(lock.v(), 0);
    EXPECT_EQ(lock.readerCount(), 1);
    EXPECT_EQ(lock.promote(), -1);
    EXPECT_EQ(lock.v(other), 0);
    EXPECT_EQ(text(lock), "Unlocked (value = 1)");
}

TEST(SemaphoreTest, PromotionWaitsForOtherReaders) {
    Semaphore lock(1, 0, Semaphore::SEM_DEFAULT);
    lock.pr();   // a plain reader, held by this thread
    std::atomic<bool> promoted{false};
    std::thread promoter([&] {
        lock.pr_promote();
        lock.promote();
        promoted = true;
        lock.v();
    });
    waitUntil([&] { return lock.waitingWriters() == 1; });
    // Only one promotable hold at a time: a second one waits.
    std::thread second([&] {
        lock.pr_promote();
        lock.v();
    });
    waitUntil([&] { return lock.waitingReaders() == 1; });
    EXPECT_FALSE(promoted);
    lock.v();
    promoter.join();
    second.join();
    EXPECT_TRUE(promoted);
    EXPECT_EQ(text(lock), "Unlocked (value = 1)");
}

// Threads that take one lock every way at once never overlap an exclusive
// hold with any other, and everything a holder wrote is seen by the next
// (the plain counter: a lost update, or a race under the thread sanitizer,
// shows a hold that let a second holder in). Takes that find the lock open
// and releases with nobody waiting do not queue; the others do, and each
// mix ends with the lock free and nobody left waiting.
TEST(SemaphoreTest, HoldsNeverOverlapWhileThreadsContend) {
    enum Take { kWrite, kRead, kTry, kPromote };
    struct Mix {
        const char* what;
        std::vector<Take> takes;   // one thread each
    };
    const Mix mixes[] = {
        {"writers", {kWrite, kWrite, kWrite, kWrite}},
        {"readers and writers", {kRead, kRead, kWrite, kRead, kWrite}},
        {"readers and tries", {kRead, kTry, kRead, kTry}},
        {"promotions among readers and writers", {kPromote, kRead, kWrite, kPromote}},
    };
    constexpr int kRounds = 4000;
    for (const Mix& mix : mixes) {
        SCOPED_TRACE(mix.what);
        Semaphore lock(1, 0, Semaphore::SEM_DEFAULT);
        std::atomic<int> writers{0}, readers{0}, overlaps{0};
        long guarded = 0;   // written only under an exclusive hold
        std::atomic<long> exclusiveHolds{0};
        // Relaxed: the counters must not order the threads themselves, or
        // they would hide a hold that does not.
        constexpr auto kRelaxed = std::memory_order_relaxed;
        auto exclusive = [&] {
            if (writers.fetch_add(1, kRelaxed) != 0 || readers.load(kRelaxed) != 0) overlaps.fetch_add(1, kRelaxed);
            ++guarded;
            exclusiveHolds.fetch_add(1, kRelaxed);
            writers.fetch_sub(1, kRelaxed);
        };
        auto shared = [&] {
            readers.fetch_add(1, kRelaxed);
            if (writers.load(kRelaxed) != 0) overlaps.fetch_add(1, kRelaxed);
            readers.fetch_sub(1, kRelaxed);
        };
        std::vector<std::thread> threads;
        for (Take take : mix.takes)
            threads.emplace_back([&, take] {
                for (int i = 0; i < kRounds; ++i) {
                    switch (take) {
                    case kWrite:
                        lock.p();
                        exclusive();
                        lock.v();
                        break;
                    case kRead:
                        lock.pr();
                        shared();
                        lock.v();
                        break;
                    case kTry:
                        if (!lock.try_p()) break;
                        exclusive();
                        lock.v();
                        break;
                    case kPromote:
                        lock.pr_promote();
                        shared();
                        lock.promote();
                        exclusive();
                        lock.v();
                        break;
                    }
                }
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(overlaps.load(), 0);
        EXPECT_EQ(guarded, exclusiveHolds.load());
        EXPECT_EQ(text(lock), "Unlocked (value = 1)");
        EXPECT_EQ(lock.waitingWriters(), 0);
        EXPECT_EQ(lock.waitingReaders(), 0);
    }
}

// A thread that holds the configuration lock shared takes it shared again
// at once, even while a writer waits for it.
TEST(SemaphoreConfigTest, NestedReadPassesWaitingWriter) {
    SemaphoreConfig config;
    config.pr();
    std::atomic<bool> writerIn{false};
    std::thread writer([&] {
        config.p();
        writerIn = true;
        config.v();
    });
    waitUntil([&] { return config.waitingWriters() == 1; });
    config.pr();
    EXPECT_EQ(config.readHolds(), 2);
    EXPECT_EQ(config.readerCount(), 2);
    config.v();
    EXPECT_FALSE(writerIn);
    config.v();
    EXPECT_EQ(config.readHolds(), 0);
    writer.join();
    EXPECT_TRUE(writerIn);
}

}  // namespace
