#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "support/Bounds.h"
#include "support/Eventually.h"
#include "thread/ParkingTable.h"
#include "thread/SemInternal.h"

// A lock's blocked requests and its promotable holder are kept by its
// parking stripe, in an entry made by the first of them and given up with
// the last. These cases hold locks so that requests wait, and check the
// counts while they wait, the order they are let in, and that nothing is
// left behind on the stripe afterwards.

namespace {

bool waitFor(const std::function<bool()>& done) {
    const auto bound = test_support::scaledBound(std::chrono::seconds(10));
    return eventually(done, std::chrono::duration_cast<std::chrono::seconds>(bound));
}

const char* const kTester = "the test";

enum class Ask { kExclusive, kShared, kPromotion };

// How the test holds each lock of a case before the waiters come.
enum class Hold { kTwoShared, kOneShared, kExclusive };

// Which count a waiter parks in: a promotion parks as a writer once its
// promotable hold is in, as a reader while it waits for that hold.
enum class Park { kAsWriter, kAsReader };

// Locks that park on one stripe, found among fresh locks (by pigeonhole),
// the order in which the waiters got in, and the waiters' threads. Shared
// with the waiters, so that one left blocked by a lost wake-up keeps all it
// uses alive after the test has given up on it.
struct Scene {
    std::deque<SemInternal> pool;
    std::vector<SemInternal*> locks;
    // Room for one lock, built and destroyed in place, so that a lock is
    // built where another lived.
    alignas(SemInternal) unsigned char room[sizeof(SemInternal)];
    std::mutex entered_mutex;
    std::string entered;

    std::string enteredSoFar() {
        std::lock_guard<std::mutex> hold(entered_mutex);
        return entered;
    }
    SemInternal* buildInRoom() { return new (room) SemInternal(1, 0, false, 41); }
};

std::shared_ptr<Scene> sceneOnOneStripe(int locks) {
    auto scene = std::make_shared<Scene>();
    std::vector<std::vector<SemInternal*>> byStripe(kParkingStripes);
    for (;;) {
        SemInternal* fresh = &scene->pool.emplace_back(1, 0, false);
        auto& mates = byStripe[parking_stripe_index(fresh)];
        mates.push_back(fresh);
        if (static_cast<int>(mates.size()) == locks) {
            scene->locks = mates;
            return scene;
        }
    }
}

// A thread that asks for one lock of the scene, notes its name once in,
// and lets go. One that is never let in is left behind (detached) rather
// than hanging the test program; the case has failed already then.
class Waiter {
public:
    Waiter(std::shared_ptr<Scene> scene, SemInternal& lock, Ask ask, char name) {
        thread_ = std::thread([scene = std::move(scene), &lock, ask, name] {
            const void* me = &name;   // this waiter's own identity
            if (ask == Ask::kExclusive) lock.p(me);
            if (ask == Ask::kShared) lock.pr(me);
            if (ask == Ask::kPromotion) {
                lock.pr_promote(me);
                lock.promote(me);
            }
            {
                std::lock_guard<std::mutex> hold(scene->entered_mutex);
                scene->entered += name;
            }
            lock.v(me);
        });
    }
    Waiter(Waiter&&) = default;
    ~Waiter() {
        if (thread_.joinable()) thread_.detach();
    }
    void joinOrLeave(bool in) {
        if (in)
            thread_.join();
        else
            thread_.detach();
    }

private:
    std::thread thread_;
};

void take(SemInternal& lock, Hold hold) {
    if (hold == Hold::kExclusive) lock.p(kTester);
    if (hold == Hold::kOneShared || hold == Hold::kTwoShared) lock.pr(kTester);
    if (hold == Hold::kTwoShared) lock.pr(kTester);
}

int holdsOf(Hold hold) { return hold == Hold::kTwoShared ? 2 : 1; }

struct Waiting {
    char name;
    int lock;   // index among the case's locks
    Ask ask;
    Park parks;
};

struct Counts {
    int writers;
    int readers;
};

struct ContendedCase {
    const char* what;
    int locks;   // all on one stripe
    Hold hold;
    std::vector<Waiting> waiters;   // each parked before the next comes
    std::vector<Counts> waiting;    // per lock, once all are parked
    std::vector<int> releases;      // the locks the test lets go, in turn
    // The names in the order they get in, after each release in turn.
    std::vector<std::string> enteredAfter;
};

TEST(ParkedEntryTest, ContendedLocksCountTheirWaitersAndLeaveNoEntryBehind) {
    using A = Ask;
    constexpr Park kW = Park::kAsWriter, kR = Park::kAsReader;
    const ContendedCase cases[] = {
        {"writers wait while readers hold, a late reader behind them",
         1, Hold::kTwoShared,
         {{'W', 0, A::kExclusive, kW}, {'W', 0, A::kExclusive, kW}, {'r', 0, A::kShared, kR}},
         {{2, 1}},
         {0},
         {"WWr"}},
        {"a promotion waits for the other reader to leave, a writer and a reader behind it",
         1, Hold::kOneShared,
         {{'P', 0, A::kPromotion, kW}, {'W', 0, A::kExclusive, kW}, {'r', 0, A::kShared, kR}},
         {{2, 1}},
         {0},
         {"PWr"}},
        {"a second promotion waits behind the first",
         1, Hold::kOneShared,
         {{'P', 0, A::kPromotion, kW}, {'Q', 0, A::kPromotion, kR}},
         {{1, 1}},
         {0},
         {"PQ"}},
        {"more locks of one stripe wait at once than the stripe has slots",
         6, Hold::kExclusive,
         {{'a', 0, A::kExclusive, kW}, {'b', 1, A::kShared, kR}, {'c', 2, A::kPromotion, kR},
          {'d', 3, A::kExclusive, kW}, {'e', 4, A::kShared, kR}, {'f', 5, A::kExclusive, kW}},
         {{1, 0}, {0, 1}, {0, 1}, {1, 0}, {0, 1}, {1, 0}},
         {4, 0, 5, 2, 1, 3},
         {"e", "ea", "eaf", "eafc", "eafcb", "eafcbd"}},
        {"one of two stripe mates let go while the other's waiters stay",
         2, Hold::kTwoShared,
         {{'W', 0, A::kExclusive, kW}, {'r', 0, A::kShared, kR}, {'X', 1, A::kExclusive, kW}},
         {{1, 1}, {1, 0}},
         {1, 0},
         {"X", "XWr"}},
    };
    for (const ContendedCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto scene = sceneOnOneStripe(c.locks);
        const int entriesBefore = parked_entries_on_stripe(scene->locks[0]);
        for (SemInternal* lock : scene->locks) take(*lock, c.hold);

        std::vector<Waiter> waiters;
        waiters.reserve(c.waiters.size());
        std::vector<Counts> parked(static_cast<size_t>(c.locks), Counts{0, 0});
        for (const Waiting& w : c.waiters) {
            SemInternal& lock = *scene->locks[static_cast<size_t>(w.lock)];
            waiters.emplace_back(scene, lock, w.ask, w.name);
            Counts& expected = parked[static_cast<size_t>(w.lock)];
            (w.parks == kR ? expected.readers : expected.writers) += 1;
            ASSERT_TRUE(waitFor([&] {
                return lock.waitingWriters() == expected.writers && lock.waitingReaders() == expected.readers;
            })) << "waiter " << w.name << " did not park: " << lock.waitingWriters() << " writers, "
                << lock.waitingReaders() << " readers wait";
        }
        for (int i = 0; i < c.locks; ++i) {
            SemInternal& lock = *scene->locks[static_cast<size_t>(i)];
            EXPECT_EQ(lock.waitingWriters(), c.waiting[static_cast<size_t>(i)].writers) << "lock " << i;
            EXPECT_EQ(lock.waitingReaders(), c.waiting[static_cast<size_t>(i)].readers) << "lock " << i;
            EXPECT_TRUE(parked_entry_exists(&lock)) << "lock " << i;
        }
        EXPECT_EQ(parked_entries_on_stripe(scene->locks[0]), entriesBefore + c.locks);
        EXPECT_EQ(scene->enteredSoFar(), "");

        bool allIn = true;
        for (size_t r = 0; r < c.releases.size(); ++r) {
            SemInternal& lock = *scene->locks[static_cast<size_t>(c.releases[r])];
            for (int h = 0; h < holdsOf(c.hold); ++h) EXPECT_EQ(lock.v(kTester), 0);
            // Every waiter let in by this release notes itself; none of a
            // lock still held may.
            const std::string& expected = c.enteredAfter[r];
            const bool reached = waitFor([&] { return scene->enteredSoFar().size() >= expected.size(); });
            EXPECT_TRUE(reached) << "a wake-up was lost after release " << r << ": in so far \""
                                 << scene->enteredSoFar() << "\"";
            allIn = allIn && reached;
            EXPECT_EQ(scene->enteredSoFar().substr(0, expected.size()), expected) << "after release " << r;
        }
        const std::string& all = c.enteredAfter.back();
        allIn = allIn && waitFor([&] { return scene->enteredSoFar().size() == all.size(); });
        for (Waiter& w : waiters) w.joinOrLeave(allIn);
        EXPECT_EQ(scene->enteredSoFar(), all);
        if (!allIn) continue;

        for (int i = 0; i < c.locks; ++i) {
            SemInternal& lock = *scene->locks[static_cast<size_t>(i)];
            EXPECT_EQ(lock.waitingWriters(), 0) << "lock " << i;
            EXPECT_EQ(lock.waitingReaders(), 0) << "lock " << i;
            EXPECT_FALSE(parked_entry_exists(&lock)) << "lock " << i;
            EXPECT_EQ(std::string(lock.state().data()), "Unlocked (value = 1)") << "lock " << i;
        }
        EXPECT_EQ(parked_entries_on_stripe(scene->locks[0]), entriesBefore);
    }
}

// A lock whose waiters have all gone leaves nothing for the lock built at
// its address after it: the new lock's first waiter counts as its only one,
// and is given up in turn.
TEST(ParkedEntryTest, ALockBuiltWhereAnotherLivedStartsWithoutAnEntry) {
    auto scene = std::make_shared<Scene>();
    for (int life = 0; life < 3; ++life) {
        SCOPED_TRACE("life " + std::to_string(life));
        SemInternal* lock = scene->buildInRoom();
        EXPECT_FALSE(parked_entry_exists(lock));
        EXPECT_EQ(lock->waitingWriters(), 0);
        lock->p(kTester);
        Waiter writer(scene, *lock, life % 2 ? Ask::kShared : Ask::kExclusive, 'w');
        ASSERT_TRUE(waitFor([&] { return lock->waitingWriters() + lock->waitingReaders() == 1; }));
        EXPECT_TRUE(parked_entry_exists(lock));
        lock->v(kTester);
        const bool in = waitFor([&] { return scene->enteredSoFar().size() == static_cast<size_t>(life + 1); });
        writer.joinOrLeave(in);
        ASSERT_TRUE(in) << "the release's wake-up was lost";
        EXPECT_FALSE(parked_entry_exists(lock));
        lock->~SemInternal();
    }
}

// A promotable hold keeps the entry with nobody waiting; a lock destroyed
// while it holds one is a fault, fatal in a debug build. A release build
// gives the entry up with the lock, so the lock built at the same address
// takes a promotable hold at once.
TEST(ParkedEntryDeathTest, ALockDestroyedWithItsEntryLeavesNoneBehind) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto scene = std::make_shared<Scene>();
    SemInternal* old = scene->buildInRoom();
    old->pr_promote(kTester);
    EXPECT_TRUE(parked_entry_exists(old));
#ifdef NDEBUG
    old->~SemInternal();
#else
    EXPECT_DEATH(old->~SemInternal(), "destroyed while 0 exclusive and 0 shared requests wait for it and a "
                                      "promotable hold remains");
    old->v(kTester);
    old->~SemInternal();
#endif
    EXPECT_FALSE(parked_entry_exists(scene->room));

    SemInternal* fresh = scene->buildInRoom();
    Waiter promoter(scene, *fresh, Ask::kPromotion, 'p');
    const bool in = waitFor([&] { return scene->enteredSoFar() == "p"; });
    promoter.joinOrLeave(in);
    ASSERT_TRUE(in) << "the new lock met the old lock's promotable hold";
    EXPECT_FALSE(parked_entry_exists(fresh));
    fresh->~SemInternal();
}

}  // namespace
