#include <gtest/gtest.h>

#include <array>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "BusyUntil.h"
#include "HoldAndDeferFixture.h"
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
class FullStartersRefusalTest : public HoldAndDeferFixture {
protected:
    void SetUp() override {
        HoldAndDeferFixture::SetUp();
        // Untraced: a traced walk shows every check, so it makes them all.
        printer.setFlags(D_ALWAYS);
        hard = std::make_unique<Hard>();
        hard->set_number_bits(64);
        now = clock.now().tv_sec;
        virtual_spaces().initialize();
        virtual_spaces().setTimeAtVirtualSpace(0, now);
        for (int i = 0; i < 4; ++i) addMachine({"m" + std::to_string(i), "S:1:0 C:batch:1:0:0"});
        ClassRec* cls = classRecord("batch");
        cls->num_node_avail.setReal(4);
        cls->num_init_avail.setReal(4);
        hard->idleMachines().setReal(4);
        for (cmMachine* m : machines) m->tasks_running.increaseReal(1, 0);
    }
    void TearDown() override {
        clearSearches();
        hard.reset();
        HoldAndDeferFixture::TearDown();
    }
    // Machine k is full until now + ends[k].
    void busyUntil(const std::array<time_t, 4>& ends) {
        space = std::make_unique<ClusterAvailabilityVSpace>(nullptr, hard.get());
        JobStartPreemptCollection* collection = JobStartPreemptCollection::theInstance();
        collection->locksem();
        space->initialize();
        collection->unlocksem();
        for (size_t k = 0; k < ends.size(); ++k) space->addResourceContainer(new BusyUntil(machines[k], 1, now + ends[k]));
        hard->useAvailabilitySpace(space.get());
    }
    cmStep* step(const std::string& id, int machines_wanted, long limit) {
        cmStep* s = addStep({id, "batch", machines_wanted, machines_wanted, 1, true});
        s->stepVars().wallClockLimit.hard(limit);
        if (s->step_vector.empty()) s->step_vector.resize(1, nullptr);
        auto* v = new BitVector(64, 0);
        for (cmMachine* m : machines) v->set(m->index_number);
        delete s->step_vector[0];
        s->step_vector[0] = v;
        return s;
    }
    // The search as the queue walk makes it. The start after now, or -1.
    time_t search(cmStep* s) {
        LOCK_TRACE(lockNamedRead, &daemon->serverpath.lock, "serverpath");
        s->lockReadToPromote();
        TopDog* td = hard->compute_top_dog_start_time(s);
        s->unlock();
        LOCK_TRACE(unlockNamed, &daemon->serverpath.lock, "serverpath");
        made.clear();
        for (int i = 0; i < daemon->resource_allocation_list.size(); ++i)
            if (auto* t = dynamic_cast<TopDog*>(daemon->resource_allocation_list[i])) made.push_back(t);
        return td ? td->getStartTime() - now : -1;
    }
    void clearSearches() {
        for (TopDog* t : made) {
            t->removeUsage(*hard);
            delete t;
        }
        made.clear();
        daemon->resource_allocation_list.clear();
        hard->useAvailabilitySpace(nullptr);
        if (space) space->reset();
        space.reset();
        virtual_spaces().initialize();
        virtual_spaces().setTimeAtVirtualSpace(0, now);
    }

    std::unique_ptr<Hard> hard;
    std::unique_ptr<ClusterAvailabilityVSpace> space;
    std::vector<TopDog*> made;
    time_t now = 0;
};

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
