/*
 * Exercises how switch adapters and an aggregate of them account for windows, tasks and exclusive
 * use. A request is asked about with canService, booked with charge and given back with release;
 * planned work is first gathered as a requirement and then booked on the virtual spaces or on the
 * real amount. The fixture sets up the process-wide virtual spaces that the planned figures depend
 * on, so it must run before an adapter is made. The last tests turn to the window books
 * themselves: preempted windows, who uses them, and access from several threads.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "config/CvAdapterManager.h"
#include "util/VirtualSpaces.h"

namespace {

AdapterUse userSpace(uint64_t net, int windows, bool exclusive = false) {
    AdapterUse r;
    r.network_id = net;
    r.windows_per_task = windows;
    r.exclusive = exclusive;
    return r;
}

// The caller gets a bare pointer: the tests put it in a unique_ptr or hand it to an aggregate with
// addMember.
CvSwitchAdapter* switchAdapter(uint64_t net, int windows, bool ready = true) {
    auto* a = new CvSwitchAdapter;
    a->networkId(net);
    a->isReady(ready);
    a->windowIds().setTotalWindows(windows);
    return a;
}

// Sets the process-wide spaces so that planned bookings fall on spaces 1 to 2, apart from space 0,
// and puts the current and last interfering space back to 0 afterwards, so later tests don't
// inherit the range.
class AdapterTest : public ::testing::Test {
protected:
    void SetUp() override {
        VirtualSpaces& vs = virtual_spaces();
        vs.initialize();
        vs.setNumberVirtualSpaces(3);
        vs.setCurrentVirtualSpace(1);
        vs.setLastInterferingVirtualSpace(2);
    }
    void TearDown() override {
        VirtualSpaces& vs = virtual_spaces();
        vs.initialize();
        vs.setCurrentVirtualSpace(0);
        vs.setLastInterferingVirtualSpace(0);
    }
};

TEST_F(AdapterTest, KindTestsIncludeTheBaseKinds) {
    CvAdapter plain;
    CvSwitchAdapter sw;
    CvSwitchAdapter striped(true);
    CvAdapterManager aggregate;
    struct Case {
        // Held by reference so that the object keeps its derived class; a copy into a CvAdapter
        // would lose the kind under test.
        const CvAdapter& a;
        bool is_switch, is_striped, is_aggregate;
    } cases[] = {{plain, false, false, false}, {sw, true, false, false}, {striped, true, true, false},
                 {aggregate, true, false, true}};
    for (const Case& c : cases) {
        EXPECT_TRUE(c.a.isType(CV_AdapterType));
        EXPECT_EQ(c.a.isType(CV_SwitchAdapterType), c.is_switch);
        EXPECT_EQ(c.a.isType(CV_AsymmetricStripedAdapterType), c.is_striped);
        EXPECT_EQ(c.a.isType(CV_AggregateAdapterType), c.is_aggregate);
    }
}

TEST_F(AdapterTest, ASwitchAdapterChargesWindowsPerTaskAndGivesThemBack) {
    std::unique_ptr<CvSwitchAdapter> a(switchAdapter(1, 8));
    // The rows run in order on one adapter, so used_after carries over. With 8 windows, 3 tasks of
    // 2 take 6; the next request finds 2 left, room for 1 task of its 2, and charge then refuses
    // the whole request instead of booking a part. Network 0 in that row is accepted by an adapter
    // on network 1, while network 2 is not.
    struct Case {
        const char* what;
        AdapterUse req;
        int tasks;
        int can_now;
        bool charged;
        int used_after;
    } cases[] = {
        {"another network", userSpace(2, 1), 2, 0, false, 0},
        {"fits", userSpace(1, 2), 3, 3, true, 6},
        {"too many windows now", userSpace(0, 2), 2, 1, false, 6},
        {"IP takes no windows", [] {
             AdapterUse r = userSpace(1, 2);
             r.user_space = false;
             return r;
         }(), 5, 5, true, 6},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(a->canService(c.req, c.tasks, CvAdapter::NOW), c.can_now) << c.what;
        EXPECT_EQ(a->charge(c.req, c.tasks), c.charged) << c.what;
        EXPECT_EQ(a->windowsUsed().getReal(), c.used_after) << c.what;
    }
    // 8 windows at 2 per task give 4, although 6 are in use at this point.
    EXPECT_EQ(a->canService(userSpace(1, 2), 4, CvAdapter::IDEAL), 4) << "the ideal moment counts nothing in use";
    a->release(userSpace(1, 2), 3);
    EXPECT_EQ(a->windowsUsed().getReal(), 0);
    a->release(userSpace(1, 2), 3);
    EXPECT_EQ(a->windowsUsed().getReal(), 0) << "never below none in use";
}

TEST_F(AdapterTest, AnExclusiveUseBarsEveryOther) {
    std::unique_ptr<CvSwitchAdapter> a(switchAdapter(1, 8));
    ASSERT_TRUE(a->charge(userSpace(1, 1), 1));
    // One ordinary task is enough to refuse an exclusive request, even with 7 windows free, so the
    // refusal comes from the use count and not from a lack of windows.
    EXPECT_FALSE(a->charge(userSpace(1, 1, true), 1)) << "exclusive needs an adapter nobody uses";
    a->release(userSpace(1, 1), 1);
    ASSERT_TRUE(a->charge(userSpace(1, 1, true), 1));
    EXPECT_EQ(a->canService(userSpace(1, 1), 1, CvAdapter::NOW), 0);
    a->release(userSpace(1, 1, true), 1);
    EXPECT_EQ(a->canService(userSpace(1, 1), 1, CvAdapter::NOW), 1);
}

// An exclusive use is counted apart from the tasks it brings, now and over
// the planned spaces, so both read as they are.
TEST_F(AdapterTest, AnExclusiveUseIsCountedApartFromItsTasks) {
    std::unique_ptr<CvSwitchAdapter> a(switchAdapter(1, 8));
    ASSERT_TRUE(a->charge(userSpace(1, 1, true), 3));
    EXPECT_EQ(a->useCount().getReal(), 3);
    EXPECT_EQ(a->exclusiveUse().getReal(), 1);
    a->release(userSpace(1, 1, true), 3);
    EXPECT_EQ(a->useCount().getReal(), 0);
    EXPECT_EQ(a->exclusiveUse().getReal(), 0);

    a->resetRequirement();
    a->increaseRequirement(userSpace(1, 1, true), 2);
    // The name speaks of what is left: booking the requirement lowers what remains and so raises
    // the counts in use, here the exclusive use from 0 to 1. The matching increase call takes the
    // booking back.
    a->decreaseVirtualResourcesByRequirements();
    EXPECT_EQ(a->exclusiveUse().getVirtual(1), 1);
    EXPECT_EQ(a->canService(userSpace(1, 1), 1, CvAdapter::FUTURE), 0) << "the planned exclusive use bars others";
    EXPECT_EQ(a->canService(userSpace(1, 1), 1, CvAdapter::NOW), 1) << "nothing is in use now";
    a->increaseVirtualResourcesByRequirements();
    EXPECT_EQ(a->canService(userSpace(1, 1), 1, CvAdapter::FUTURE), 1);
}

// The requirement is 2 tasks of 2 windows, 4 in total. It is booked on the planned spaces, undone,
// booked on the real amount and undone again; the requirement itself stays until
// decreaseRequirement takes it away.
TEST_F(AdapterTest, RequirementsBookThePlannedSpacesOrTheRealAmount) {
    std::unique_ptr<CvSwitchAdapter> a(switchAdapter(1, 8));
    a->resetRequirement();
    a->increaseRequirement(userSpace(1, 2), 2);
    a->decreaseVirtualResourcesByRequirements();
    EXPECT_EQ(a->windowsUsed().getReal(), 0);
    EXPECT_EQ(a->windowsUsed().getVirtual(1), 4);
    EXPECT_EQ(a->windowsUsed().getVirtual(2), 4);
    EXPECT_EQ(a->canService(userSpace(1, 2), 4, CvAdapter::FUTURE), 2) << "the planned spaces hold 4 of 8";
    // The plan leaves the present alone: 8 free windows at 2 per task still serve 4.
    EXPECT_EQ(a->canService(userSpace(1, 2), 4, CvAdapter::NOW), 4);
    a->increaseVirtualResourcesByRequirements();
    EXPECT_EQ(a->windowsUsed().getVirtual(1), 0);
    a->decreaseRealResourcesByRequirements();
    EXPECT_EQ(a->windowsUsed().getReal(), 4);
    // A real booking shows in space 0 as well, which the planned booking's range of 1 to 2 doesn't
    // cover.
    EXPECT_EQ(a->windowsUsed().getVirtual(0), 4);
    a->increaseRealResourcesByRequirements();
    EXPECT_EQ(a->windowsUsed().getReal(), 0);
    a->decreaseRequirement(userSpace(1, 2), 2);
    EXPECT_EQ(a->windowsUsed().getAmountRequirement(), 0);
}

TEST_F(AdapterTest, AnAggregatePlacesAUsageWholeOnOneReadyMember) {
    CvAdapterManager agg;
    // The first member isn't ready and must stay at 0. The 3 tasks go to the second member,
    // leaving 1 of 4; the 5 tasks then fit just the third, leaving 1 of 6.
    agg.addMember(switchAdapter(1, 4, false));
    agg.addMember(switchAdapter(1, 4));
    agg.addMember(switchAdapter(1, 6));
    EXPECT_EQ(agg.canService(userSpace(1, 1), 6, CvAdapter::NOW), 6);
    ASSERT_TRUE(agg.charge(userSpace(1, 1), 3));
    ASSERT_TRUE(agg.charge(userSpace(1, 1), 5)) << "goes to the member with room for all of it";
    EXPECT_FALSE(agg.charge(userSpace(1, 1), 2)) << "1 and 1 windows left: never split";
    std::vector<int> used;
    // Visits the members in the order they were added, the one that isn't ready included, and
    // notes the windows each has in use. The vector is the test's own, so it has to be cleared
    // before a second walk.
    struct Collect : AdapterFunctor {
        explicit Collect(std::vector<int>& u) : AdapterFunctor("collect"), used(u) {}
        int operator()(CvSwitchAdapter* a) override {
            used.push_back(a->windowsUsed().getReal());
            return 1;
        }
        std::vector<int>& used;
    } collect(used);
    EXPECT_EQ(agg.traverse(collect), 1);
    EXPECT_EQ(used, (std::vector<int>{0, 3, 5}));
    // The release must reach the member that carries the 5 windows; taking them from the one with
    // 3 would leave the books wrong on both.
    agg.release(userSpace(1, 1), 5);
    used.clear();
    agg.traverse(collect);
    EXPECT_EQ(used, (std::vector<int>{0, 3, 0}));
}

TEST_F(AdapterTest, PreemptedWindowBooksKeepTheirTotals) {
    CvWindowIds w;
    // With a total of 4 and an argument of 4 nothing is left over; the consider flag adds the 3
    // free preempted windows, which gives 3.
    w.setTotalWindows(4);
    w.getPreemptedStepFreeWindows() = 3;
    EXPECT_EQ(w.availableWindows(4), 0);
    w.setConsiderFlag(true);
    EXPECT_EQ(w.availableWindows(4), 3) << "the free preempted windows count while considered";
    w.setConsiderFlag(false);
    w.preemptedStepStart(2);
    EXPECT_EQ(w.getPreemptedStepFreeWindows(), 1);

    w.setPreemptingStepUsedPreemptedWindow("p1", "s1", 2);
    w.setPreemptingStepUsedPreemptedWindow("p1", "s1", 1);
    w.setPreemptingStepUsedPreemptedWindow("p1", "s2", 4);
    EXPECT_EQ(w.getPreemptingUsingPreemptedWindowCount("p1", "s1"), 3) << "a repeated record adds";
    EXPECT_EQ(w.getUsingPreemptedWindowCount("p1"), 7);
    // The receiver comes first, the giver second. p1 holds 3 windows of s1 and 4 of s2; moving 5
    // hands over all 3 of s1 and 2 of s2, so the s2 record is split and p1 keeps 2.
    EXPECT_EQ(w.transferPreemptingWindowList("p2", "p1", 5), 5);
    EXPECT_EQ(w.getUsingPreemptedWindowCount("p1"), 2);
    EXPECT_EQ(w.getUsingPreemptedWindowCount("p2"), 5);
    EXPECT_EQ(w.getPreemptingUsingPreemptedWindowCount("p2", "s1"), 3);
    EXPECT_EQ(w.transferPreemptingWindowList("p2", "p2", 5), 0) << "a step hands nothing to itself";
    w.removePreemptingWindowElement("p2", "s1");
    EXPECT_EQ(w.getUsingPreemptedWindowCount("p2"), 2);
    w.removePreemptingStep("p2");
    EXPECT_EQ(w.getUsingPreemptedWindowCount("p2"), 0);
    string text;
    w.printInfo(text);
    EXPECT_NE(std::string(text.data()).find("preemptor p1 uses 2 windows of s2"), std::string::npos);
}

// Setters of the consider flag hold the list lock shared, so they may run
// together with each other and with tests that read the books.
TEST_F(AdapterTest, TheConsiderFlagMayBeSetWhileOthersReadTheBooks) {
    CvWindowIds w;
    w.setTotalWindows(2);
    w.getPreemptedStepFreeWindows() = 1;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&w, t] {
            for (int i = 0; i < 500; i++) {
                // Threads with odd and even t write opposite values in the same round, so the flag
                // may change between this call and the read below. Hence both 0 (2 of 2 taken) and
                // 1 (plus the free preempted window) are accepted.
                w.setConsiderFlag((i + t) % 2 == 0);
                const int n = w.availableWindows(2);
                EXPECT_TRUE(n == 0 || n == 1);
            }
        });
    for (auto& th : threads) th.join();
    // With the threads joined no other writer is left, so the flag must read back as set here.
    w.setConsiderFlag(true);
    EXPECT_TRUE(w.considerFlag());
}

}  // namespace
