// The availability space's futures by start: a walk over a stretch of time
// must visit exactly the futures a walk of the whole list would, in the
// list's order, whatever additions and removals came before (a removal
// moves the last future into the hole) and for a window allocation whose
// start moved after it was filed. Whether any future starts within a
// stretch agrees with the walk.
#include "scheduling/FuturesByStart.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// A container that only has a start, a kind and a name.
class Future : public ResourceUpdatingContainer {
public:
    Future(std::string id, time_t start, ResourceUpdatingContainer_t kind = TOP_DOG_STEP)
        : id_(std::move(id)), start_(start), kind_(kind) {}
    time_t getStartTime() override { return start_; }
    time_t getExpectedEndTime() override { return start_ + 100; }
    void increaseVirtualResources() override {}
    void decreaseVirtualResources() override {}
    void increaseVirtualResources(int, int) override {}
    void decreaseVirtualResources(int, int) override {}
    const char* name() override { return id_.c_str(); }
    ResourceUpdatingContainer_t type() override { return kind_; }
    void dprintfMe() override {}
    void moveStart(time_t start) { start_ = start; }

private:
    std::string id_;
    time_t start_;
    ResourceUpdatingContainer_t kind_;
};

std::string walked(FuturesByStart& futures, time_t since, time_t until) {
    std::string names;
    futures.eachStartingIn(since, until, [&](ResourceUpdatingContainer* c) { names += c->name(); });
    return names;
}

// What a walk of the whole list finds.
std::string listed(FuturesByStart& futures, time_t since, time_t until) {
    std::string names;
    for (ResourceUpdatingContainer* c : futures.list())
        if (since < c->getStartTime() && c->getStartTime() <= until) names += c->name();
    return names;
}

class FuturesByStartTest : public ::testing::Test {
protected:
    Future* make(const char* id, time_t start, ResourceUpdatingContainer_t kind = TOP_DOG_STEP) {
        return owned.emplace_back(std::make_unique<Future>(id, start, kind)).get();
    }
    FuturesByStart futures;
    std::vector<std::unique_ptr<Future>> owned;
};

TEST_F(FuturesByStartTest, AWalkFindsTheStartsWithinTheStretchInListOrder) {
    // Filed out of start order, two of equal start; then d is removed, so
    // the last one, f, takes its place in the list.
    for (auto [id, start] : std::vector<std::pair<const char*, time_t>>{
             {"a", 300}, {"b", 100}, {"c", 200}, {"d", 200}, {"e", 400}, {"f", 200}})
        futures.add(make(id, start));
    futures.remove(owned[3].get());
    ASSERT_EQ(futures.list().size(), 5u);
    struct Case {
        time_t since, until;
        const char* expected;
    };
    for (const Case& c : {Case{0, 1000, "abcfe"}, Case{100, 200, "cf"}, Case{99, 100, "b"}, Case{100, 100, ""},
                          Case{200, 300, "a"}, Case{199, 400, "acfe"}, Case{400, 1000, ""}, Case{300, 100, ""}}) {
        EXPECT_EQ(walked(futures, c.since, c.until), c.expected) << c.since << ".." << c.until;
        EXPECT_EQ(walked(futures, c.since, c.until), listed(futures, c.since, c.until)) << c.since << ".." << c.until;
        EXPECT_EQ(futures.anyStartingIn(c.since, c.until), *c.expected != '\0') << c.since << ".." << c.until;
    }
}

TEST_F(FuturesByStartTest, AWindowAllocationIsFoundAtTheStartItHasNow) {
    futures.add(make("a", 100));
    Future* window = make("w", 150, SCHED_WINDOW);
    futures.add(window);
    futures.add(make("b", 300));
    window->moveStart(250);
    EXPECT_EQ(walked(futures, 200, 300), "wb");
    EXPECT_EQ(walked(futures, 100, 200), "");
    EXPECT_TRUE(futures.anyStartingIn(200, 260));
    EXPECT_FALSE(futures.anyStartingIn(100, 200));
    futures.remove(window);
    window->moveStart(150);
    EXPECT_EQ(walked(futures, 0, 1000), "ab");
}

// Any sequence of additions and removals: the walk and the list agree on
// every stretch, and a removed or cleared future is never visited.
TEST_F(FuturesByStartTest, AnyAdditionsAndRemovalsLeaveTheWalkAsTheListsWalk) {
    std::mt19937 random(7);
    std::vector<Future*> in;
    for (int step = 0; step < 400; ++step) {
        if (in.empty() || random() % 3 != 0) {
            const std::string id(1, static_cast<char>('A' + step % 58));
            Future* f = make(id.c_str(), static_cast<time_t>(random() % 40) * 10);
            futures.add(f);
            in.push_back(f);
        } else {
            const size_t at = random() % in.size();
            futures.remove(in[at]);
            in.erase(in.begin() + static_cast<long>(at));
        }
        const time_t since = static_cast<time_t>(random() % 45) * 10 - 20;
        const time_t until = since + static_cast<time_t>(random() % 20) * 10;
        ASSERT_EQ(walked(futures, since, until), listed(futures, since, until)) << "step " << step;
        ASSERT_EQ(futures.anyStartingIn(since, until), !listed(futures, since, until).empty()) << "step " << step;
        ASSERT_EQ(futures.list().size(), in.size());
    }
    futures.clear();
    EXPECT_TRUE(futures.empty());
    EXPECT_EQ(walked(futures, -100, 1000), "");
}

// Whether every future is a top dog's, after each addition and removal: a
// removal of a container not among the futures changes nothing, a clear
// leaves none of another kind.
TEST_F(FuturesByStartTest, TheFuturesAreTopDogsOnlyWhileNoOtherKindIsAmongThem) {
    Future* td = make("td", 100);
    Future* res = make("res", 200, CM_RESERVATION);
    Future* window = make("window", 300, SCHED_WINDOW);
    Future* start = make("start", 400, STARTING_CM_STEP);
    enum Op { kAdd, kRemove, kClear };
    struct Case {
        Op op;
        Future* future;
        bool only_top_dogs;
    };
    const Case cases[] = {
        {kAdd, td, true},        {kAdd, res, false},     {kAdd, window, false}, {kRemove, res, false},
        {kRemove, res, false},   {kRemove, window, true}, {kRemove, td, true},  {kAdd, start, false},
        {kAdd, td, false},       {kClear, nullptr, true}, {kAdd, td, true},
    };
    EXPECT_TRUE(futures.onlyTopDogs());
    for (size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        if (c.op == kAdd) futures.add(c.future);
        if (c.op == kRemove) futures.remove(c.future);
        if (c.op == kClear) futures.clear();
        EXPECT_EQ(futures.onlyTopDogs(), c.only_top_dogs) << "after operation " << k;
    }
}

}  // namespace
