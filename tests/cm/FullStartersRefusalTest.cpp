#include <gtest/gtest.h>

#include <array>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "TopDogSearchFixture.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "scheduling/ClusterAvailabilityVSpace.h"
#include "scheduling/Hard.h"
#include "scheduling/JobStartPreemptCollection.h"
#include "scheduling/Scheduler.h"
#include "scheduling/SearchCounts.h"
#include "scheduling/TopDog.h"
#include "util/BitVector.h"
#include "util/VirtualSpaces.h"

namespace {

// Four machines of one starter each, m0..m3 in path order, all full now
// and freed at the ends a case gives. The top-dog search walks them at
// each probe; a machine whose starter is still taken over the probe's
// window is passed over when the count of free starters before the walk
// found it so, else refused without the node check; the others are
// checked.
class FullStartersRefusalTest : public TopDogSearchFixture {};

// A machine passed over or refused without the check must be one the check
// refuses. The only machine that can take the step comes last in path
// order, or is freed at the probe's space only by the end of a top dog made
// first (one hour from +100), or follows machines the count of free
// starters did not reach: it stopped at m0, which has a starter free but
// is leaving the server path. With two fabrics an attempt may walk again
// and read what the first walk's refusals left, so every machine is
// checked.
TEST_F(FullStartersRefusalTest, OnlyMachinesTheCheckRefusesArePassedOrRefusedUnchecked) {
    constexpr time_t kLong = 100000;
    struct Case {
        const char* id;
        std::array<time_t, 4> ends;
        int blocker_wants;  // 0: no blocker
        bool m0_leaving;
        std::initializer_list<uint64_t> networks;
        time_t start;
        bool passed_full;
        bool refused_unchecked;
    };
    // In each case a machine that comes free later (m0 at +500 or +5000,
    // m1 at +700) would take the step if the one that fits first were
    // passed over or refused unchecked: the search would then find that
    // later start.
    const Case cases[] = {
        {"q.last.0", {500, kLong, kLong, 100}, 0, false, {}, 100, true, false},
        {"q.top_dog_end.0", {5000, kLong, kLong, 100}, 1, false, {}, 3705, true, false},
        {"q.past_count.0", {100, 700, kLong, 100}, 0, true, {}, 100, false, true},
        {"q.two_fabrics.0", {500, kLong, kLong, 100}, 0, false, {1, 2}, 100, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        for (uint64_t id : c.networks) CvConfig::this_cluster->add_networkid(id);
        machines[0]->setFlag(cmMachine::SERVERPATH_CHANGE_PENDING, c.m0_leaving);
        busyUntil(c.ends);
        const std::string id = c.id;
        if (c.blocker_wants > 0) {
            ASSERT_EQ(search(step(id + ".b", c.blocker_wants, 3600)), 100);
        }
        const scheduling::SearchCounts before = scheduling::search_counts();
        EXPECT_EQ(search(step(id, 1, 50)), c.start) << sink.text();
        const scheduling::SearchCounts& after = scheduling::search_counts();
        EXPECT_EQ(after.machines_passed_full > before.machines_passed_full, c.passed_full);
        EXPECT_EQ(after.machines_refused_unchecked > before.machines_refused_unchecked, c.refused_unchecked);
        clearSearches();
    }
}

}  // namespace
