#include <gtest/gtest.h>

#include <vector>

#include "machines/RecoveryStepList.h"
#include "steps/cmStep.h"

namespace {

std::vector<cmStep*> entries(const RecoveryStepList& list) { return {list.begin(), list.end()}; }

// The list keeps its entries in the order they came, a step's several
// entries too, and each take-off by step removes that step's oldest entry
// alone, releasing its reference.
TEST(RecoveryStepListTest, TakingAStepOffKeepsTheOrderOfTheOthersAndOneReferencePerEntry) {
    cmStep* a = new cmStep;
    cmStep* b = new cmStep;
    cmStep* c = new cmStep;
    for (cmStep* s : {a, b, c}) s->get_ref("test");
    RecoveryStepList list;
    for (cmStep* s : {a, b, a, c, b}) {
        s->get_ref("entry");
        list.push_back(s);
    }
    EXPECT_EQ(list.count(a), 2u);
    EXPECT_EQ(list.count(c), 1u);

    EXPECT_TRUE(list.take_off(b, "entry"));
    EXPECT_EQ(entries(list), (std::vector<cmStep*>{a, a, c, b}));
    EXPECT_TRUE(list.take_off(a, "entry"));
    EXPECT_TRUE(list.take_off(a, "entry"));
    EXPECT_FALSE(list.listed(a));
    EXPECT_FALSE(list.take_off(a, "entry"));
    EXPECT_EQ(entries(list), (std::vector<cmStep*>{c, b}));
    EXPECT_EQ(a->rel_ref("test"), 0);   // both entries' references given back

    list.release_all("entry");
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(list.listed(b));
    EXPECT_EQ(b->rel_ref("test"), 0);
    EXPECT_EQ(c->rel_ref("test"), 0);
}

}  // namespace
