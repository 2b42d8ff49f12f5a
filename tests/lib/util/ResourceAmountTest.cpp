#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "util/ResourceAmount.h"
#include "util/ResourceAmountUnsigned.h"
#include "util/Vector.h"
#include "util/VirtualSpaces.h"

namespace {

using IntAmount = ResourceAmount<int>;
using ULongAmount = ResourceAmount<unsigned long>;
using Unsigned = ResourceAmountUnsigned<unsigned long, long>;
constexpr auto FREE = IntAmount::FREE_CONNOTATION;
constexpr auto USED = IntAmount::USED_CONNOTATION;

// Every test starts from a fresh process-wide time line of `spaces` spaces.
class ResourceAmountTest : public ::testing::Test {
protected:
    void SetUp() override { line(2); }

    void line(int spaces) {
        vs.initialize();
        vs.setNumberVirtualSpaces(spaces);
        for (int v = 0; v < spaces; v++) vs.setTimeAtVirtualSpace(v, 1000 + 100 * v);
        window(0, 0);
    }
    void window(int current, int last) {
        vs.setCurrentVirtualSpace(current);
        vs.setLastInterferingVirtualSpace(last);
    }

    // Real amount and the amounts of spaces 0, 1, ... as given.
    template <class T>
    void fill(ResourceAmount<T>& a, T real, const std::vector<T>& spaces) {
        a.setReal(real, -1);
        for (int v = 0; v < static_cast<int>(spaces.size()); v++) {
            a.decreaseVirtual(a.getVirtual(v), v, v);
            a.increaseVirtual(spaces[v], v, v);
        }
    }
    template <class T>
    std::vector<T> spaces(const ResourceAmount<T>& a) {
        std::vector<T> out;
        for (int v = 0; v < vs.getNumberVirtualSpaces(); v++) out.push_back(a.getVirtual(v));
        return out;
    }

    VirtualSpaces& vs = virtual_spaces();
};

TEST_F(ResourceAmountTest, NewAmountIsZeroEverywhere) {
    for (auto connotation : {FREE, USED}) {
        IntAmount a(connotation);
        EXPECT_EQ(a.getReal(), 0);
        EXPECT_EQ(a.getAmountRequirement(), 0);
        EXPECT_EQ(spaces(a), (std::vector<int>{0, 0}));
    }
    line(5);
    Unsigned u;
    EXPECT_EQ(spaces<unsigned long>(u), (std::vector<unsigned long>(5, 0)));
    // Built without a connotation an amount counts what is free.
    IntAmount plain;
    EXPECT_EQ(plain.getReal(), 0);
    EXPECT_EQ(plain.boundByAmountConnotation(1, 2), 1);
}

TEST_F(ResourceAmountTest, BoundOverAnInterval) {
    IntAmount freeAmount(FREE), usedAmount(USED);
    EXPECT_EQ(freeAmount.boundByAmountConnotation(3, 5), 3);
    EXPECT_EQ(usedAmount.boundByAmountConnotation(3, 5), 5);

    line(4);
    fill(freeAmount, 4, {4, 1, 6, 2});
    fill(usedAmount, 0, {3, 5, 1, 0});
    struct Case {
        int first, last, free, used;
    };
    const Case cases[] = {{0, 0, 4, 3}, {0, 1, 1, 5}, {2, 3, 2, 1}, {0, 3, 1, 5}, {2, 1, 6, 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(freeAmount.getVirtual(c.first, c.last), c.free) << c.first << ".." << c.last;
        EXPECT_EQ(usedAmount.getVirtual(c.first, c.last), c.used) << c.first << ".." << c.last;
    }
    window(0, 1);
    EXPECT_EQ(freeAmount.getVirtual(), 1);
    window(2, 2);
    EXPECT_EQ(freeAmount.getVirtual(), 6);
}

// Windowed reads on hand-made sparse amounts: the same values kept as a
// free amount (the least over the window) and as a used one (the most).
// Each window's neighbours hold values beyond its bounds both ways, so a
// read that strays one space past either end answers differently.
TEST_F(ResourceAmountTest, WindowedReadsStopAtBothEnds) {
    line(8);
    IntAmount freeAmount(FREE), usedAmount(USED);
    // Space 7 repeats space 6: it keeps no value of its own.
    fill(freeAmount, 2, {2, 9, 4, 6, 4, 0, 7, 7});
    fill(usedAmount, 2, {2, 9, 4, 6, 4, 0, 7, 7});
    struct Case {
        int first, last, free, used;
    };
    const Case cases[] = {
        {0, 0, 2, 2},  // one space, each edge of the line
        {7, 7, 7, 7},
        {1, 1, 9, 9},
        {2, 4, 4, 6},  // 9 before it, 0 after it
        {3, 4, 4, 6},
        {2, 3, 4, 6},
        {5, 6, 0, 7},
        {6, 7, 7, 7},  // a space without a value of its own at the end
        {4, 5, 0, 4},
        {0, 7, 0, 9},
        {1, 6, 0, 9},
        {4, 2, 4, 4},  // empty: the first space alone
        {7, 0, 7, 7},
        {6, 8, 2, 7},  // past the map: space 0's amount
    };
    for (const Case& c : cases) {
        EXPECT_EQ(freeAmount.getVirtual(c.first, c.last), c.free) << c.first << ".." << c.last;
        EXPECT_EQ(usedAmount.getVirtual(c.first, c.last), c.used) << c.first << ".." << c.last;
        window(c.first, c.last);
        EXPECT_EQ(freeAmount.getVirtual(), c.free) << "window " << c.first << ".." << c.last;
        EXPECT_EQ(usedAmount.getVirtual(), c.used) << "window " << c.first << ".." << c.last;
    }
}

// A space that leaves the line leaves its amount behind under its old mark:
// the space after it reads that amount when it has none of its own, and
// never does when it has.
TEST_F(ResourceAmountTest, WindowedReadsOfALineASpaceLeft) {
    struct Case {
        std::vector<int> amounts;  // spaces 0..3 before space 2 leaves
        int free, used;            // over the three spaces left
    };
    const Case cases[] = {
        {{5, 5, 1, 5}, 5, 5},  // space 3 had its own amount: 1 is read by none
        {{5, 5, 1, 1}, 1, 5},  // space 3 had not: it reads 1
        {{5, 5, 9, 5}, 5, 5},
        {{5, 5, 9, 9}, 5, 9},
    };
    for (const Case& c : cases) {
        line(4);
        IntAmount freeAmount(FREE), usedAmount(USED);
        fill(freeAmount, 5, c.amounts);
        fill(usedAmount, 5, c.amounts);
        vs.removeSpace(2);
        EXPECT_EQ(freeAmount.getVirtual(0, 2), c.free) << ::testing::PrintToString(c.amounts);
        EXPECT_EQ(usedAmount.getVirtual(0, 2), c.used) << ::testing::PrintToString(c.amounts);
        EXPECT_EQ(freeAmount.getVirtual(1, 2), c.free) << ::testing::PrintToString(c.amounts);
        EXPECT_EQ(usedAmount.getVirtual(1, 2), c.used) << ::testing::PrintToString(c.amounts);
    }
}

// The last space of a window below a bound, whatever the connotation: a
// space's own amount, a space that repeats the one before it, and the
// amounts a space that left the line leaves behind, read by none or by the
// space after it.
TEST_F(ResourceAmountTest, LastSpaceBelowABound) {
    struct Case {
        int first, last, bound, wanted;
    };
    const Case cases[] = {
        {0, 7, 5, 5},   // 0 at space 5; 7 after it
        {0, 7, 8, 7},   // every space: the window's end, which repeats 6
        {0, 7, 0, -1},  // none
        {1, 4, 5, 4},
        {1, 3, 5, 2},
        {1, 1, 9, -1},  // one space
        {1, 1, 10, 1},
        {0, 0, 3, 0},   // space 0
        {6, 7, 8, 7},
        {4, 2, 9, -1},  // empty
        {6, 9, 3, 9},   // past the map: space 0's amount
    };
    line(8);
    for (IntAmount::_amount_connotation connotation : {FREE, USED}) {
        IntAmount a(connotation);
        fill(a, 2, {2, 9, 4, 6, 4, 0, 7, 7});
        for (const Case& c : cases)
            EXPECT_EQ(a.lastSpaceBelow(c.first, c.last, c.bound), c.wanted) << c.first << ".." << c.last << " below "
                                                                             << c.bound;
    }
    struct LeftCase {
        std::vector<int> amounts;  // spaces 0..3 before space 2 leaves
        int wanted;                // below 5 over spaces 1..2 of the three left
    };
    const LeftCase left[] = {
        {{5, 5, 1, 5}, -1},  // space 3 had its own amount: 1 is read by none
        {{5, 5, 1, 1}, 2},   // space 3 had not: it reads 1
        {{5, 1, 9, 5}, 1},
        {{5, 5, 9, 9}, -1},
    };
    for (const LeftCase& c : left) {
        line(4);
        IntAmount a(FREE);
        fill(a, 5, c.amounts);
        vs.removeSpace(2);
        EXPECT_EQ(a.lastSpaceBelow(1, 2, 5), c.wanted) << ::testing::PrintToString(c.amounts);
    }
}

struct TestCase {
    IntAmount::_amount_connotation connotation;
    std::vector<int> spaces;
    int current, last, amount, limit;
    bool fits;
    int failing;
};

TEST_F(ResourceAmountTest, TestVirtualReportsTheFirstFailingSpace) {
    const TestCase cases[] = {
        // free: real 4, spaces 4 and 1; 2 more would leave less than 0 in V1
        {FREE, {4, 1}, 0, 1, 2, 0, false, 1},
        {FREE, {4, 1}, 0, 0, 2, 0, true, -1},
        {FREE, {1, 4}, 0, 1, 2, 0, false, 0},
        // used: spaces 3 and 5 with at most 5
        {USED, {3, 5}, 0, 1, 1, 5, false, 1},
        {USED, {3, 5}, 0, 0, 1, 5, true, -1},
        {USED, {3, 5}, 0, 1, 0, 5, true, -1},
        {USED, {3, 4, 5}, 0, 2, 1, 5, false, 2},
        {USED, {6, 0}, 1, 1, 1, 5, true, -1},
        // a window that ends before it starts tests the current space alone
        {USED, {3, 9}, 0, -1, 1, 5, true, -1},
        {USED, {9, 3}, 0, -1, 1, 5, false, 0},
    };
    for (const TestCase& c : cases) {
        line(static_cast<int>(c.spaces.size()));
        IntAmount a(c.connotation);
        fill(a, 4, c.spaces);
        window(c.current, c.last);
        int failing = 77;
        EXPECT_EQ(a.testVirtual(c.amount, c.limit, failing), c.fits) << testing::PrintToString(c.spaces);
        EXPECT_EQ(failing, c.failing) << testing::PrintToString(c.spaces);
        EXPECT_EQ(a.testVirtual(c.amount, c.limit), c.fits);
    }
}

TEST_F(ResourceAmountTest, TestVirtualSumsWrapInTheAmountsType) {
    // 0x7fffffff stands for no bound: one more wraps below it and fits.
    IntAmount used(USED);
    fill(used, 0, {0x7fffffff, 0});
    EXPECT_TRUE(used.testVirtual(1, 0x7fffffff));
    // An unsigned free amount taken below 0 wraps high and still passes.
    line(1);
    ULongAmount unsignedFree(ULongAmount::FREE_CONNOTATION);
    fill<unsigned long>(unsignedFree, 1, {1});
    EXPECT_TRUE(unsignedFree.testVirtual(2, 0));
}

struct RangeCase {
    const char* what;
    std::function<void(IntAmount&)> change;
    int current, last;
    std::vector<int> expected;  // spaces 0..3 after the change
    int real;
};

TEST_F(ResourceAmountTest, ChangesOverARangeOfSpaces) {
    // Every case starts from real 10 and spaces 10, 20, 30, 40.
    const RangeCase cases[] = {
        {"increaseVirtual(3)", [](IntAmount& a) { a.increaseVirtual(3); }, 1, 2, {10, 23, 33, 40}, 10},
        {"increaseVirtual(3)", [](IntAmount& a) { a.increaseVirtual(3); }, 2, 1, {10, 20, 30, 40}, 10},
        {"decreaseVirtual(3)", [](IntAmount& a) { a.decreaseVirtual(3); }, 0, 3, {7, 17, 27, 37}, 10},
        {"increaseReal(3)", [](IntAmount& a) { a.increaseReal(3); }, 3, 1, {13, 23, 30, 40}, 13},
        {"increaseReal(3)", [](IntAmount& a) { a.increaseReal(3); }, 0, -1, {10, 20, 30, 40}, 13},
        {"decreaseReal(3)", [](IntAmount& a) { a.decreaseReal(3); }, 1, 2, {7, 17, 27, 40}, 7},
        {"setReal(7)", [](IntAmount& a) { a.setReal(7); }, 0, 2, {7, 7, 7, 40}, 7},
        {"resetVirtual(0)", [](IntAmount& a) {
             a.setReal(99, -1);
             a.resetVirtual(0);
         },
         0, 0, {99, 20, 30, 40}, 99},
        {"resetVirtual(2)", [](IntAmount& a) { a.resetVirtual(2); }, 0, 0, {10, 20, 20, 40}, 10},
    };
    for (const RangeCase& c : cases) {
        line(4);
        IntAmount a(USED);
        fill(a, 10, {10, 20, 30, 40});
        window(c.current, c.last);
        c.change(a);
        EXPECT_EQ(spaces(a), c.expected) << c.what << " window " << c.current << ".." << c.last;
        EXPECT_EQ(a.getReal(), c.real) << c.what;
    }
}

TEST_F(ResourceAmountTest, ExplicitRanges) {
    line(4);
    IntAmount a(FREE);
    a.increaseVirtual(5, 1, 2);
    a.decreaseVirtual(2, 2, 3);
    a.increaseVirtual(9, 3, 2);
    EXPECT_EQ(spaces(a), (std::vector<int>{0, 5, 3, -2}));
    a.increaseReal(4, 1);
    a.decreaseReal(1, 0);
    EXPECT_EQ(spaces(a), (std::vector<int>{3, 9, 3, -2}));
    EXPECT_EQ(a.getReal(), 3);
}

struct TransferCase {
    IntAmount::_amount_connotation connotation;
    void (IntAmount::*op)();
    int real;   // after, from real 10
    int space;  // spaces 0 and 1 after, from 10 each
};

TEST_F(ResourceAmountTest, RequirementTransfers) {
    const TransferCase cases[] = {
        {FREE, &IntAmount::increaseVirtualResourcesByRequirements, 10, 13},
        {USED, &IntAmount::increaseVirtualResourcesByRequirements, 10, 7},
        {FREE, &IntAmount::decreaseVirtualResourcesByRequirements, 10, 7},
        {USED, &IntAmount::decreaseVirtualResourcesByRequirements, 10, 13},
        {FREE, &IntAmount::increaseRealResourcesByRequirements, 13, 13},
        {USED, &IntAmount::increaseRealResourcesByRequirements, 7, 7},
        {FREE, &IntAmount::decreaseRealResourcesByRequirements, 7, 7},
        {USED, &IntAmount::decreaseRealResourcesByRequirements, 13, 13},
    };
    for (const TransferCase& c : cases) {
        for (int requirement : {3, -3}) {
            IntAmount a(c.connotation);
            fill(a, 10, {10, 10});
            window(0, 1);
            a.increaseRequirement(requirement);
            (a.*c.op)();
            // A negative requirement is bounded to 0 and changes nothing.
            const bool moves = requirement > 0;
            EXPECT_EQ(a.getReal(), moves ? c.real : 10) << string(a).data();
            EXPECT_EQ(spaces(a), (std::vector<int>(2, moves ? c.space : 10))) << string(a).data();
        }
    }
}

// The value a booking works out for a space without reading it again is
// the value the requirement form leaves there, for both connotations and
// directions, a requirement bounded to none and sums that wrap.
TEST_F(ResourceAmountTest, TheValueAfterARequirementIsTheOneTheFormsLeave) {
    struct Case {
        IntAmount::_amount_connotation connotation;
        bool give_back;
        int value, requirement;
    };
    const int top = std::numeric_limits<int>::max();
    const int bottom = std::numeric_limits<int>::min();
    const Case cases[] = {
        {FREE, true, 10, 3},  {USED, true, 10, 3},  {FREE, false, 10, 3},   {USED, false, 10, 3},
        {FREE, true, 10, -3}, {USED, false, 10, 0}, {FREE, true, top, 1},   {USED, true, bottom, 1},
        {USED, false, top, 2}, {FREE, false, bottom, 5}, {USED, true, -4, 7}, {FREE, false, 0, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "connotation " << c.connotation << " give back " << c.give_back
                                        << " value " << c.value << " requirement " << c.requirement);
        line(3);
        window(1, 1);
        IntAmount a(c.connotation);
        a.increaseVirtual(c.value, 1, 1);
        a.increaseRequirement(c.requirement);
        const int worked_out = a.afterRequirement(a.getVirtual(1), c.give_back);
        if (c.give_back)
            a.increaseVirtualResourcesByRequirements();
        else
            a.decreaseVirtualResourcesByRequirements();
        EXPECT_EQ(worked_out, a.getVirtual(1));
        // Nothing but the window moved.
        EXPECT_EQ(a.getVirtual(0), 0);
        EXPECT_EQ(a.getVirtual(2), 0);
    }
}

TEST_F(ResourceAmountTest, Requirement) {
    IntAmount a(USED);
    a.increaseRequirement(5);
    a.decreaseRequirement(8);
    EXPECT_EQ(a.getAmountRequirement(), -3);
    EXPECT_EQ(a.getBoundedAmountRequirement(), 0);
    a.increaseRequirement(4);
    EXPECT_EQ(a.getBoundedAmountRequirement(), 1);
    a.resetRequirement();
    EXPECT_EQ(a.getAmountRequirement(), 0);

    ULongAmount plain(ULongAmount::USED_CONNOTATION);
    Unsigned u;
    plain.decreaseRequirement(1);
    u.decreaseRequirement(1);
    EXPECT_EQ(plain.getBoundedAmountRequirement(), ~0UL);
    EXPECT_EQ(u.getBoundedAmountRequirement(), 0UL);
    u.increaseRequirement(3);
    EXPECT_EQ(u.getBoundedAmountRequirement(), 2UL);
}

TEST_F(ResourceAmountTest, ConnotationCanChange) {
    IntAmount a(FREE);
    fill(a, 0, {2, 6});
    window(0, 1);
    EXPECT_EQ(a.getVirtual(), 2);
    a.setAmountConnotation(USED);
    EXPECT_EQ(a.getVirtual(), 6);
}

TEST_F(ResourceAmountTest, UnsignedDecreaseRealFloorsAtZero) {
    line(4);
    Unsigned u;
    fill<unsigned long>(u, 4, {4, 2, 9, 1});
    window(0, 2);
    u.decreaseReal(10);
    EXPECT_EQ(u.getReal(), 0UL);
    // Spaces 0..2 lose the 4 the real amount had, none below 0; V3 is outside.
    EXPECT_EQ(spaces<unsigned long>(u), (std::vector<unsigned long>{0, 0, 5, 1}));

    // Reached through the base as the requirement transfers do.
    fill<unsigned long>(u, 3, {3, 3, 3, 3});
    u.increaseRequirement(5);
    ResourceAmount<unsigned long>& base = u;
    base.increaseRealResourcesByRequirements();
    EXPECT_EQ(base.getReal(), 0UL);
    EXPECT_EQ(spaces<unsigned long>(u), (std::vector<unsigned long>{0, 0, 0, 3}));

    u.decreaseReal(1, -1);
    EXPECT_EQ(u.getReal(), 0UL);
    // The plain unsigned amount wraps.
    ULongAmount plain(ULongAmount::USED_CONNOTATION);
    plain.decreaseReal(1, -1);
    EXPECT_EQ(plain.getReal(), ~0UL);
}

TEST_F(ResourceAmountTest, StringForm) {
    IntAmount a(USED);
    fill(a, 5, {5, 3});
    a.increaseRequirement(2);
    EXPECT_STREQ(string(a).data(), "cVS:0 Real:5 Req:2 V0:5 V1:3");

    IntAmount negative(FREE);
    negative.decreaseRequirement(3);
    window(1, 1);
    EXPECT_STREQ(string(negative).data(), "cVS:1 Real:0 Req:-3 V0:0 V1:0");

    line(1);
    Unsigned u;
    u.decreaseRequirement(1);
    u.increaseVirtual(~0UL, 0, 0);
    u.setReal(18000000000000000000UL, -1);
    EXPECT_STREQ(string(u).data(),
                 "cVS:0 Real:18000000000000000000 Req:18446744073709551615 V0:18446744073709551615");
}

TEST_F(ResourceAmountTest, AmountsStayWithTheirSpaceWhenOneIsInserted) {
    line(3);  // times 1000, 1100, 1200
    IntAmount a(USED);
    fill(a, 1, {1, 2, 3});
    // A space at 1150: a new slot placed between V1 and V2; it starts from
    // V1's amount without anything written.
    vs.insertSpace(2);
    vs.setTimeAtVirtualSpace(2, 1150);
    EXPECT_EQ(spaces(a), (std::vector<int>{1, 2, 2, 3}));
    a.increaseVirtual(4, 2, 2);
    EXPECT_EQ(spaces(a), (std::vector<int>{1, 2, 6, 3}));
    EXPECT_STREQ(string(a).data(), "cVS:0 Real:1 Req:0 V0:1 V1:2 V3:6 V2:3");
}

TEST_F(ResourceAmountTest, SpacesNeverWrittenReadTheirPredecessor) {
    line(1);
    IntAmount a(USED);
    a.setReal(4, 0);
    // A reset line keeps the amount of space 0 only; every later space
    // reads it until written.
    line(6);
    EXPECT_EQ(spaces(a), (std::vector<int>(6, 4)));
    a.increaseVirtual(2, 5, 5);
    a.increaseVirtual(1, 2, 2);
    EXPECT_EQ(spaces(a), (std::vector<int>{4, 4, 5, 4, 4, 6}));
    // A space past the map reads space 0's amount.
    EXPECT_EQ(a.getVirtual(40), 4);
}

using ResourceAmountDeathTest = ResourceAmountTest;

// A change that reaches a space the time line has no map entry for would
// land in another space's slot; it ends the program as reading that space's
// time does.
TEST_F(ResourceAmountDeathTest, WritingASpaceWithoutAMapEntryIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    line(1);
    IntAmount a(USED);
    const struct {
        const char* what;
        void (*write)(IntAmount&);
        const char* message;
    } cases[] = {
        {"increaseReal", [](IntAmount& x) { x.increaseReal(1, 2); }, "virtual space 1 has no slot"},
        {"decreaseReal", [](IntAmount& x) { x.decreaseReal(1, 3); }, "virtual space 1 has no slot"},
        {"setReal", [](IntAmount& x) { x.setReal(1, 1); }, "virtual space 1 has no slot"},
        {"increaseVirtual", [](IntAmount& x) { x.increaseVirtual(1, 4, 4); }, "virtual space 4 has no slot"},
        {"resetVirtual", [](IntAmount& x) { x.resetVirtual(2); }, "virtual space 2 has no slot"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DEATH(c.write(a), c.message);
    }
    // Space 0 kept its own amount: nothing was written into its slot.
    a.increaseReal(1, 0);
    EXPECT_EQ(a.getVirtual(0), 1);
}

TEST_F(ResourceAmountTest, CopiesAndGrowingVectorsKeepTheAmounts) {
    IntAmount a(FREE);
    fill(a, 5, {6, 7});
    a.increaseRequirement(2);
    IntAmount copy(a);
    IntAmount assigned(USED);
    assigned = a;
    for (const IntAmount* c : {&copy, &assigned}) EXPECT_STREQ(string(*c).data(), string(a).data());
    window(0, 1);
    EXPECT_EQ(assigned.getVirtual(), 6);  // the free connotation came along

    // A vector of unsigned amounts default-constructs new elements (used)
    // and assigns the old ones across when it grows.
    Vector<Unsigned> perContext(0, 5);
    perContext[0].setReal(8, 1);
    perContext[0].setAmountConnotation(Unsigned::FREE_CONNOTATION);
    perContext[6].increaseRequirement(1);
    EXPECT_EQ(perContext.size(), 7);
    EXPECT_STREQ(string(perContext[0]).data(), "cVS:0 Real:8 Req:0 V0:8 V1:8");
    EXPECT_EQ(perContext[0].getVirtual(), 8UL);
    EXPECT_EQ(perContext[3].getVirtual(), 0UL);  // used: the larger of 0 and 0
}

// A machine's amounts are made and read where its report arrives, on a
// thread of its own, while the cycle resets the time line and builds its
// first spaces. Every reset keeps space 0 for the report, so the report
// reads what it wrote and never finds space 0 without a slot.
TEST_F(ResourceAmountTest, AReportOnAnotherThreadReadsItsAmountsWhileTheCycleResetsTheLine) {
    constexpr int kResets = 2000;
    constexpr int kReports = 2000;
    std::atomic<int> reports{0};
    std::atomic<int> wrong{0};
    std::thread report([&] {
        for (int k = 0; k < kReports; k++) {
            IntAmount free_slots(FREE);
            free_slots.setReal(4, 0);
            free_slots.increaseReal(1, 0);
            free_slots.decreaseVirtual(2, 0, 0);
            if (free_slots.getReal() != 5 || free_slots.getVirtual(0) != 3) wrong++;
            reports++;
        }
    });
    for (int k = 0; k < kResets || reports.load() < kReports; k++) {
        vs.initialize();
        vs.setNumberVirtualSpaces(3);
        for (int v = 0; v < 3; v++) vs.setTimeAtVirtualSpace(v, 1000 + 100 * v);
        vs.insertSpace(1);
        vs.removeSpace(2);
        vs.setNumberVirtualSpaces(1);
    }
    report.join();
    EXPECT_EQ(reports.load(), kReports);
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
