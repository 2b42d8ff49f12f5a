/*
 * Checks network usages, their lists and requirement functors directly on objects built in memory,
 * with no stream or machine table involved. Each test makes its own objects, so the order of the
 * tests does not matter, but those that take a key or a reference must give it back themselves.
 */
#include <gtest/gtest.h>

#include "job/CvNetworkUsage.h"
#include "job/CvResourceReq.h"
#include "job/ResourceReqFunctor.h"
#include "sdo/ContextList.h"

namespace {

TEST(NetworkUsage, AdapterTypeTextsMapToNetworkTypes) {
    struct Row {
        const char* adapter_type;
        NetworkType_t type;
        bool same;
    };
    // Matching is case-sensitive: "Ethernet" is not taken as "ethernet" and, like the empty text,
    // counts as a switch.
    const Row rows[] = {
        {"ethernet", ETHERNET_NETWORK, true},   {"ethernet", SWITCH_NETWORK, false},
        {"multilink", MULTILINK_NETWORK, true}, {"multilink", ETHERNET_NETWORK, false},
        {"switch", SWITCH_NETWORK, true},       {"", SWITCH_NETWORK, true},
        {"Ethernet", SWITCH_NETWORK, true},     {"infiniband", DEFAULT_NETWORK, false},
    };
    for (const Row& r : rows)
        EXPECT_EQ(compareNetworkType(string(r.adapter_type), r.type), r.same) << r.adapter_type << " " << r.type;
}

TEST(NetworkUsage, WindowsPerTaskIsInstancesTimesWindowsWithoutWrapping) {
    CvNetworkUsage usage;
    EXPECT_EQ(usage.getNumberOfWindowsPerTask(), 0u);
    usage.setInstances(3);
    usage.setNumberOfWindows(4);
    EXPECT_EQ(usage.getNumberOfWindowsPerTask(), 12u);
    // The product, 4294836225, fits in 32 unsigned bits but exceeds the largest signed int, so
    // multiplying as int would overflow.
    usage.setInstances(65535);
    usage.setNumberOfWindows(65535);
    EXPECT_EQ(usage.getNumberOfWindowsPerTask(), 65535u * 65535u);
}

TEST(NetworkUsage, SubsystemAndKey) {
    CvNetworkUsage usage;
    EXPECT_TRUE(usage.isUS());
    usage.setSubsystem(CvNetworkUsage::IP);
    EXPECT_TRUE(usage.isIP());
    EXPECT_FALSE(usage.isUS());
    usage.setContextId(2);
    // The key keeps the context id it was made with, 2, so it stops matching once the usage's id
    // becomes 3. The caller frees it.
    Element* key = usage.key();
    EXPECT_TRUE(usage.matches(key));
    usage.setContextId(3);
    EXPECT_FALSE(usage.matches(key));
    key->deallocate();
}

// Clearing a list of usages deletes them when it owns them and only releases
// them when it counts references (the sanitizer build catches a leak or a
// double delete).
TEST(NetworkUsage, ClearingAListDeletesOrReleases) {
    ContextList<CvNetworkUsage> owned;
    owned.isOwner();
    owned.noReferences();
    owned.insert_last(new CvNetworkUsage);
    owned.insert_last(new CvNetworkUsage);
    owned.clearList();
    EXPECT_EQ(owned.list.size(), 0);

    auto* held = new CvNetworkUsage;
    // This reference keeps the usage alive through the clearing: the count goes from 1 to 2 on
    // insertion and back to 1.
    held->get_ref(nullptr);
    {
        ContextList<CvNetworkUsage> counting;
        counting.insert_last(held);
        EXPECT_EQ(held->display_ref(), 2);
        counting.clearList();
        EXPECT_EQ(held->display_ref(), 1);
    }
    held->rel_ref(nullptr);
}

// A functor keeps its name and is called through the base.
struct Counter : ResourceReqFunctor {
    Counter() : ResourceReqFunctor(string("count")) {}
    bool operator()(CvResourceReq*) override {
        ++calls;
        return true;
    }
    int calls = 0;
};

TEST(NetworkUsage, RequirementFunctorIsCalledThroughItsBase) {
    Counter counter;
    ResourceReqFunctor& base = counter;
    EXPECT_STREQ(base._name.data(), "count");
    // Null is fine here because Counter ignores its argument.
    EXPECT_TRUE(base(nullptr));
    EXPECT_EQ(counter.calls, 1);
}

}  // namespace
