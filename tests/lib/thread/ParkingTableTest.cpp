#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "support/Bounds.h"
#include "support/Eventually.h"
#include "thread/ParkingTable.h"
#include "thread/SemInternal.h"

namespace {

// Two locks that park on the same stripe, found among fresh locks (by
// pigeonhole, at most one more than there are stripes), and whether the
// test has released its hold on each yet. Shared with the waiting threads,
// so that a thread left blocked by a lost wake-up keeps all it uses alive
// after the test has given up on it.
struct Neighbours {
    std::deque<SemInternal> pool;
    SemInternal* first = nullptr;
    SemInternal* second = nullptr;
    std::atomic<bool> firstReleased{false};
    std::atomic<bool> secondReleased{false};
};

std::shared_ptr<Neighbours> neighbours() {
    auto n = std::make_shared<Neighbours>();
    std::deque<size_t> stripes;
    while (!n->first) {
        SemInternal* fresh = &n->pool.emplace_back(1, 0, false);
        const size_t stripe = parking_stripe_index(fresh);
        for (size_t i = 0; i < stripes.size() && !n->first; ++i)
            if (stripes[i] == stripe) {
                n->first = &n->pool[i];
                n->second = fresh;
            }
        stripes.push_back(stripe);
    }
    return n;
}

bool waitFor(const std::function<bool()>& done) {
    const auto bound = test_support::scaledBound(std::chrono::seconds(10));
    return eventually(done, std::chrono::duration_cast<std::chrono::seconds>(bound));
}

// How a waiter asks for a lock, and how the test holds the lock to make it
// wait.
enum class Ask { kExclusive, kShared, kPromotion };

const char* name(Ask ask) {
    switch (ask) {
        case Ask::kExclusive: return "exclusive";
        case Ask::kShared: return "shared";
        case Ask::kPromotion: return "promotion";
    }
    return "?";
}

const char* const kTester = "the test";

// The hold that makes a request of kind `ask` wait: exclusive for the
// ordinary requests, a plain shared one for a promotion.
void holdAgainst(SemInternal& lock, Ask ask) {
    if (ask == Ask::kPromotion)
        lock.pr(kTester);
    else
        lock.p(kTester);
}

bool parked(const SemInternal& lock, Ask ask) {
    return ask == Ask::kShared ? lock.waitingReaders() == 1 : lock.waitingWriters() == 1;
}

// A thread that asks for `lock` as `ask`; once in, it notes whether the
// test had released its hold by then (`released`), and lets go.
class Waiter {
public:
    Waiter(std::shared_ptr<Neighbours> n, SemInternal& lock, Ask ask, const std::atomic<bool>& released)
        : seen_(std::make_shared<Seen>()) {
        thread_ = std::thread([n = std::move(n), seen = seen_, &lock, ask, &released] {
            const void* me = seen.get();
            if (ask == Ask::kExclusive) lock.p(me);
            if (ask == Ask::kShared) lock.pr(me);
            if (ask == Ask::kPromotion) {
                lock.pr_promote(me);
                lock.promote(me);
            }
            seen->inAfterRelease = released.load();
            seen->in = true;
            lock.v(me);
            seen->done = true;
        });
    }
    // A thread that was never let in (a lost wake-up, already reported) is
    // left behind with what it uses, rather than hanging the test program.
    ~Waiter() {
        if (seen_->in && waitFor([&] { return seen_->done.load(); }))
            thread_.join();
        else
            thread_.detach();
    }
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    bool in() const { return seen_->in; }
    bool inAfterRelease() const { return seen_->inAfterRelease; }

private:
    struct Seen {
        std::atomic<bool> in{false};
        std::atomic<bool> inAfterRelease{false};
        std::atomic<bool> done{false};
    };
    std::shared_ptr<Seen> seen_;
    std::thread thread_;
};

constexpr Ask kAsks[] = {Ask::kExclusive, Ask::kShared, Ask::kPromotion};

// The releases of one lock wake every waiter of its kind on the stripe; a
// waiter of the other lock, still held, must look at its own lock and go
// back to sleep. Each round parks a waiter on the first lock and releases
// it, so the second lock's waiter is woken for nothing again and again.
TEST(ParkingTableTest, AWakeUpForOneLockLetsNoWaiterOfItsNeighbourIn) {
    for (Ask neighbourAsk : kAsks)
        for (Ask ask : kAsks) {
            SCOPED_TRACE(std::string("neighbour waits as ") + name(neighbourAsk) + ", the woken as " + name(ask));
            auto n = neighbours();
            SemInternal& woken = *n->first;
            SemInternal& held = *n->second;
            holdAgainst(held, neighbourAsk);
            Waiter blocked(n, held, neighbourAsk, n->secondReleased);
            ASSERT_TRUE(waitFor([&] { return parked(held, neighbourAsk); }));

            for (int round = 0; round < 20; ++round) {
                n->firstReleased = false;
                holdAgainst(woken, ask);
                {
                    Waiter wanted(n, woken, ask, n->firstReleased);
                    ASSERT_TRUE(waitFor([&] { return parked(woken, ask); }));
                    n->firstReleased = true;
                    woken.v(kTester);
                    ASSERT_TRUE(waitFor([&] { return wanted.in(); }));
                }
                if (blocked.in()) {
                    ADD_FAILURE() << "in while its lock was still held, round " << round;
                    break;
                }
            }
            EXPECT_TRUE(parked(held, neighbourAsk));
            n->secondReleased = true;
            held.v(kTester);
            ASSERT_TRUE(waitFor([&] { return blocked.in(); }));
            EXPECT_TRUE(blocked.inAfterRelease());
        }
}

// A waiter of one lock parks first, a waiter of its stripe neighbour after
// it; releasing the neighbour must reach the neighbour's waiter, though the
// older waiter of the stripe is the first lock's (waking one waiter of the
// stripe would wake that one, and the neighbour's would sleep on).
TEST(ParkingTableTest, AReleaseReachesItsWaiterPastAnOlderWaiterOfTheStripe) {
    for (Ask olderAsk : kAsks)
        for (Ask ask : kAsks) {
            SCOPED_TRACE(std::string("older waiter asks as ") + name(olderAsk) + ", the released as " + name(ask));
            auto n = neighbours();
            SemInternal& held = *n->first;
            SemInternal& released = *n->second;
            holdAgainst(held, olderAsk);
            holdAgainst(released, ask);
            Waiter older(n, held, olderAsk, n->firstReleased);
            ASSERT_TRUE(waitFor([&] { return parked(held, olderAsk); }));
            Waiter younger(n, released, ask, n->secondReleased);
            ASSERT_TRUE(waitFor([&] { return parked(released, ask); }));

            n->secondReleased = true;
            released.v(kTester);
            EXPECT_TRUE(waitFor([&] { return younger.in(); })) << "the release's wake-up was lost";
            EXPECT_FALSE(older.in());
            n->firstReleased = true;
            held.v(kTester);
            EXPECT_TRUE(waitFor([&] { return older.in(); }));
            EXPECT_TRUE(younger.inAfterRelease());
        }
}

}  // namespace
