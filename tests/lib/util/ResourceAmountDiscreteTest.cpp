#include <gtest/gtest.h>

#include <initializer_list>

#include "util/BitVector.h"
#include "util/ResourceAmountDiscrete.h"
#include "util/VirtualSpaces.h"

namespace {

BitArray units(std::initializer_list<int> bits, int size = 0) {
    BitArray b(size, 0);
    for (int i : bits) b += i;
    return b;
}

string text(const BitArray& b) { return b.output_vector(); }

// CPU sets over a fresh time line of three spaces; the window is V1..V2.
class ResourceAmountDiscreteTest : public ::testing::Test {
protected:
    void SetUp() override {
        vs.initialize();
        vs.setNumberVirtualSpaces(3);
        window(1, 2);
        cpus.reset();
    }
    void window(int current, int last) {
        vs.setCurrentVirtualSpace(current);
        vs.setLastInterferingVirtualSpace(last);
    }
    string space(int v) { return text(cpus.getVirtual(v)); }

    VirtualSpaces& vs = virtual_spaces();
    ResourceAmountDiscrete cpus;
};

TEST_F(ResourceAmountDiscreteTest, RealChangesGrowTheSetsAndReachSpacesUpToTheWindowEnd) {
    window(1, 1);
    cpus.increaseReal(units({1, 6}));
    EXPECT_EQ(cpus.getReal().size(), 7);
    EXPECT_EQ(text(cpus.getReal()), "[1 6]");
    EXPECT_EQ(space(0), "[1 6]");
    EXPECT_EQ(space(1), "[1 6]");
    EXPECT_EQ(space(2), "[]");
    EXPECT_EQ(cpus.getVirtual(2).size(), 7);  // grown with the others
    EXPECT_EQ(cpus.getRequirement().size(), 7);

    cpus.decreaseReal(units({6, 9}));
    EXPECT_EQ(cpus.getReal().size(), 10);
    EXPECT_EQ(text(cpus.getReal()), "[1]");
    EXPECT_EQ(space(0), "[1]");
    EXPECT_EQ(space(1), "[1]");
}

TEST_F(ResourceAmountDiscreteTest, VirtualChangesAndTheirUnion) {
    cpus.increaseVirtual(units({2, 3}));
    window(2, 2);
    cpus.increaseVirtual(units({5}));
    cpus.decreaseVirtual(units({3}));
    EXPECT_EQ(space(0), "[]");
    EXPECT_EQ(space(1), "[2 3]");
    EXPECT_EQ(space(2), "[2 5]");
    window(1, 2);
    EXPECT_EQ(text(cpus.getVirtual()), "[2 3 5]");
    window(2, 1);
    EXPECT_EQ(text(cpus.getVirtual()), "[]");
}

TEST_F(ResourceAmountDiscreteTest, SpaceWithoutAStoredSetContributesNothing) {
    cpus.increaseVirtual(units({2}));
    vs.vsMap(2, 40);
    EXPECT_EQ(text(cpus.getVirtual()), "[2]");
}

TEST_F(ResourceAmountDiscreteTest, RequirementTransfers) {
    cpus.increaseRequirement(units({0, 4}));
    cpus.increaseRequirement(units({1}));
    cpus.decreaseRequirement(units({0}));
    EXPECT_EQ(text(cpus.getRequirement()), "[1 4]");

    cpus.decreaseVirtualResourcesByRequirements();  // takes them in V1..V2
    EXPECT_EQ(space(0), "[]");
    EXPECT_EQ(space(2), "[1 4]");
    cpus.increaseVirtualResourcesByRequirements();
    EXPECT_EQ(space(1), "[]");
    EXPECT_EQ(space(2), "[]");

    cpus.decreaseRealResourcesByRequirements();  // real and V0..V2
    EXPECT_EQ(text(cpus.getReal()), "[1 4]");
    EXPECT_EQ(space(0), "[1 4]");
    EXPECT_EQ(space(2), "[1 4]");
    cpus.increaseRealResourcesByRequirements();
    EXPECT_EQ(text(cpus.getReal()), "[]");
    EXPECT_EQ(space(1), "[]");

    cpus.resetRequirement();
    EXPECT_EQ(text(cpus.getRequirement()), "[]");
    EXPECT_EQ(cpus.getRequirement().size(), 5);
}

TEST_F(ResourceAmountDiscreteTest, GivingBackARequirementFreesItsUnitsAndNothingElse) {
    // V1..V2 hold units 2, 9 and 37 in use (37 lies in a later word of the
    // set); V0 holds none. Giving back the requirement frees its units in
    // the window; one without units (none ever, or all taken out again)
    // leaves every set, and its size, as it was.
    struct Case {
        const char* name;
        std::initializer_list<int> required;
        std::initializer_list<int> dropped;  // put in and taken out again
        const char* left;
    };
    const Case cases[] = {
        {"units of the first word", {2, 9}, {}, "[37]"},
        {"a unit of a later word only", {37}, {}, "[2 9]"},
        {"a unit not in use", {5}, {}, "[2 9 37]"},
        {"no units", {}, {}, "[2 9 37]"},
        {"units put in and taken out again", {}, {2, 37}, "[2 9 37]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cpus.reset();
        cpus.resetRequirement();
        cpus.increaseVirtual(units({2, 9, 37}));
        const int size = cpus.getVirtual(1).size();
        for (int u : c.required) cpus.increaseRequirement(units({u}));
        for (int u : c.dropped) cpus.increaseRequirement(units({u}));
        for (int u : c.dropped) cpus.decreaseRequirement(units({u}));
        cpus.increaseVirtualResourcesByRequirements();
        EXPECT_EQ(space(0), "[]");
        EXPECT_EQ(space(1), c.left);
        EXPECT_EQ(space(2), c.left);
        EXPECT_EQ(cpus.getVirtual(1).size(), size);
    }
}

TEST_F(ResourceAmountDiscreteTest, TakingARequirementAddsItsUnitsAndWidensTheSetsToItsSize) {
    // Units 2 and 9 in use in V1 and V2 (sets of 10 units), none in V0; with
    // `v1_only` they are in use in V1 alone and V2 holds an empty set of no
    // units. Taking the requirement puts its units in use in the window; one
    // without units still widens a set narrower than itself, and leaves
    // every other set, and its size, as it was.
    struct Case {
        const char* name;
        std::initializer_list<int> required;
        int required_size;  // the requirement grown to this size first
        bool v1_only;
        int current, last;
        const char *v1, *v2;
        int v1_size, v2_size;
    };
    const Case cases[] = {
        {"units", {4}, 0, false, 1, 2, "[2 4 9]", "[2 4 9]", 10, 10},
        {"no units, no wider than the sets", {}, 8, false, 1, 2, "[2 9]", "[2 9]", 10, 10},
        {"no units, wider than the sets", {}, 40, false, 1, 2, "[2 9]", "[2 9]", 40, 40},
        {"no units, V2 narrower, the window over both", {}, 8, true, 1, 2, "[2 9]", "[]", 10, 8},
        {"no units, V2 narrower, the window before it", {}, 8, true, 1, 1, "[2 9]", "[]", 10, 0},
        {"no units, V2 narrower, the window of it alone", {}, 8, true, 2, 2, "[2 9]", "[]", 10, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vs.initialize();
        vs.setNumberVirtualSpaces(3);
        ResourceAmountDiscrete sets;
        window(1, c.v1_only ? 1 : 2);
        sets.increaseVirtual(units({2, 9}));
        if (c.required_size > 0) sets.increaseRequirement(BitArray(c.required_size, 0));
        for (int u : c.required) sets.increaseRequirement(units({u}));
        window(c.current, c.last);
        sets.decreaseVirtualResourcesByRequirements();
        EXPECT_EQ(text(sets.getVirtual(0)), "[]");
        EXPECT_EQ(text(sets.getVirtual(1)), c.v1);
        EXPECT_EQ(text(sets.getVirtual(2)), c.v2);
        EXPECT_EQ(sets.getVirtual(1).size(), c.v1_size);
        EXPECT_EQ(sets.getVirtual(2).size(), c.v2_size);
    }
}

TEST_F(ResourceAmountDiscreteTest, ResetVirtualCopiesTheSpaceBefore) {
    window(0, 0);
    cpus.increaseReal(units({3}));
    window(1, 1);
    cpus.increaseVirtual(units({7}));
    cpus.resetVirtual(2);
    EXPECT_EQ(space(2), "[7]");
    cpus.resetVirtual(1);
    EXPECT_EQ(space(1), "[3]");
    window(0, 0);
    cpus.increaseVirtual(units({8}));
    cpus.resetVirtual(0);
    EXPECT_EQ(space(0), "[3]");
}

using ResourceAmountDiscreteDeathTest = ResourceAmountDiscreteTest;

TEST_F(ResourceAmountDiscreteDeathTest, WritingASpaceWithoutAMapEntryIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    window(0, 4);   // the line has 3 spaces
    EXPECT_DEATH(cpus.increaseReal(units({1})), "virtual space 3 has no slot");
    EXPECT_DEATH(cpus.resetVirtual(3), "virtual space 3 has no slot");
}

TEST_F(ResourceAmountDiscreteTest, ResizeAndReset) {
    window(0, 2);
    cpus.increaseReal(units({1, 2}));
    cpus.increaseRequirement(units({2}));
    cpus.resize(64);
    EXPECT_EQ(cpus.getReal().size(), 64);
    EXPECT_EQ(cpus.getVirtual(2).size(), 64);
    EXPECT_EQ(cpus.getRequirement().size(), 64);
    cpus.resize(8);  // never shrinks
    EXPECT_EQ(cpus.getReal().size(), 64);
    cpus.reset();
    EXPECT_EQ(text(cpus.getReal()), "[]");
    for (int v = 0; v < 3; v++) EXPECT_EQ(space(v), "[]");
    EXPECT_EQ(text(cpus.getRequirement()), "[2]");  // the requirement is not the reset's
}

}  // namespace
