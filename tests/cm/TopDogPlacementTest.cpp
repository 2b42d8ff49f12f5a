#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "BusyUntil.h"
#include "HoldAndDeferFixture.h"
#include "records/RunClassRec.h"
#include "scheduling/ClusterAvailabilityVSpace.h"
#include "scheduling/Hard.h"
#include "scheduling/JobStartPreemptCollection.h"
#include "scheduling/Scheduler.h"
#include "scheduling/TopDog.h"
#include "steps/cmJob.h"
#include "util/BitVector.h"
#include "util/VirtualSpaces.h"

namespace {


// Two machines of two starters each, both full now; the top-dog search of
// an idle step places it where the machines come free.
class TopDogPlacementTest : public HoldAndDeferFixture {
protected:
    void SetUp() override {
        HoldAndDeferFixture::SetUp();
        hard = std::make_unique<Hard>();
        hard->set_number_bits(64);
        now = clock.now().tv_sec;
        VirtualSpaces& vs = virtual_spaces();
        vs.initialize();
        vs.setTimeAtVirtualSpace(0, now);
        for (int i = 0; i < 2; ++i) addMachine({"m" + std::to_string(i), "S:2:0 C:batch:2:0:0"});
        ClassRec* cls = classRecord("batch");
        cls->num_node_avail.setReal(2);
        cls->num_init_avail.setReal(4);
        hard->idleMachines().setReal(2);
        for (cmMachine* m : machines) m->tasks_running.increaseReal(2, 0);
        space = std::make_unique<ClusterAvailabilityVSpace>(nullptr, hard.get());
        JobStartPreemptCollection* collection = JobStartPreemptCollection::theInstance();
        collection->locksem();
        space->initialize();
        collection->unlocksem();
        space->addResourceContainer(new BusyUntil(machines[0], 2, now + 500));
        space->addResourceContainer(new BusyUntil(machines[1], 2, now + 800));
        hard->useAvailabilitySpace(space.get());
    }
    void TearDown() override {
        hard->useAvailabilitySpace(nullptr);
        space->reset();
        space.reset();
        for (TopDog* td : made) {
            td->removeUsage(*hard);
            delete td;
        }
        daemon->resource_allocation_list.clear();
        for (cmStep* s : steps) s->cm_job = nullptr;
        if (job) job->rel_ref("test");
        virtual_spaces().initialize();
        hard.reset();
        HoldAndDeferFixture::TearDown();
    }
    cmStep* step(const std::string& id, int machines_wanted) {
        cmStep* s = addStep({id, "batch", machines_wanted, machines_wanted, 1, true});
        s->stepVars().wallClockLimit.hard(3600);
        if (s->step_vector.empty()) s->step_vector.resize(1, nullptr);
        auto* v = new BitVector(64, 0);
        for (cmMachine* m : machines) v->set(m->index_number);
        delete s->step_vector[0];
        s->step_vector[0] = v;
        return s;
    }
    void coschedule(std::initializer_list<cmStep*> members) {
        job = new cmJob;
        job->get_ref("test");
        job->id("co");
        for (cmStep* s : members) {
            job->addStep(s);
            s->cm_job = job;
            s->stepVars().setFlag(STEPVARS_FLAG_COSCHEDULE, true);
        }
    }
    // The search as the walk makes it: the server path held, the step for
    // read with the right to promote.
    TopDog* search(cmStep* s) {
        LOCK_TRACE(lockNamedRead, &daemon->serverpath.lock, "serverpath");
        s->lockReadToPromote();
        TopDog* td = hard->compute_top_dog_start_time(s);
        s->unlock();
        LOCK_TRACE(unlockNamed, &daemon->serverpath.lock, "serverpath");
        for (ResourceAllocation* a : allocations())
            if (auto* t = dynamic_cast<TopDog*>(a)) made.push_back(t);
        return td;
    }
    std::vector<ResourceAllocation*> allocations() {
        std::vector<ResourceAllocation*> out;
        for (int i = 0; i < daemon->resource_allocation_list.size(); ++i)
            out.push_back(daemon->resource_allocation_list[i]);
        return out;
    }
    long tasksAt(int m, int v) { return machines[static_cast<size_t>(m)]->tasks_running.getVirtual(v); }

    std::unique_ptr<Hard> hard;
    std::unique_ptr<ClusterAvailabilityVSpace> space;
    std::vector<TopDog*> made;
    cmJob* job = nullptr;
    time_t now = 0;
};

TEST_F(TopDogPlacementTest, AnIdleStepIsPlacedWhereItsMachinesComeFreeAndBookedFromThere) {
    cmStep* s = step("t.big.0", 2);
    TopDog* td = search(s);
    ASSERT_NE(td, nullptr) << sink.text();
    EXPECT_EQ(td->getStartTime(), now + 800) << "both machines are free only after the second end";
    const int v = td->virtual_space;
    EXPECT_EQ(virtual_spaces().getTimeAtVirtualSpace(v), now + 800);
    // The placement is written into the step's node: the top dog is filed
    // with both machines.
    for (cmMachine* m : machines) EXPECT_EQ(m->top_dogs, std::vector<TopDog*>{td}) << m->name.data();
    // Its tasks are booked from its space on; now both machines stay full.
    EXPECT_EQ(tasksAt(0, v), 1);
    EXPECT_EQ(tasksAt(1, v), 1);
    EXPECT_EQ(tasksAt(0, 0), 2);
    EXPECT_EQ(virtual_spaces().getCurrentVirtualSpace(), 0);
    EXPECT_EQ(space->getStep(), nullptr) << "the space is detached from the step";
}

TEST_F(TopDogPlacementTest, ACoscheduledSetGetsOneTopDogPerStepAtOneSpaceAndTime) {
    cmStep* first = step("t.co.0", 1);
    cmStep* second = step("t.co.1", 1);
    coschedule({first, second});
    TopDog* td = search(first);
    ASSERT_NE(td, nullptr) << sink.text();
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(td->cm_step, second) << "the last top dog of the set is answered";
    EXPECT_EQ(made[0]->cm_step, first);
    EXPECT_EQ(made[0]->virtual_space, made[1]->virtual_space);
    EXPECT_EQ(made[0]->getStartTime(), made[1]->getStartTime());
    EXPECT_EQ(td->getStartTime(), now + 500) << "both fit on the machine that frees first";
    EXPECT_EQ(first->top_dog_obj, made[0]);
    EXPECT_EQ(second->top_dog_obj, made[1]);
}

// A probe at which fewer machines have a starter free over its window than
// the step's nodes need ends before its walk. Each case's start is the
// earliest at which the step fits (m0 frees at +500, m1 at +800), so a
// probe ended that would have placed the step moves the start; the count
// of probes ended shows the shortcut is taken where it must be.
TEST_F(TopDogPlacementTest, AProbeTooFewMachinesCouldServeEndsEarlyAndNoFittingProbeDoes) {
    struct Case {
        const char* id;
        int machines_wanted;
        time_t start_after;
        long probes_ended;
    };
    const Case cases[] = {
        {"t.one.0", 1, 500, 0},  // both probes place it; the earlier wins
        {"t.two.0", 2, 800, 1},  // at +500 only m0 has room: that probe ends
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const long ended_before = hard->probes_ended_early;
        TopDog* td = search(step(c.id, c.machines_wanted));
        ASSERT_NE(td, nullptr) << sink.text();
        EXPECT_EQ(td->getStartTime(), now + c.start_after);
        EXPECT_EQ(hard->probes_ended_early - ended_before, c.probes_ended);
        EXPECT_FALSE(hard->probes_may_end_early) << "the search lets no later attempt end early";
        for (TopDog* t : made) {
            t->removeUsage(*hard);
            delete t;
        }
        made.clear();
        daemon->resource_allocation_list.clear();
    }
}

// A search that finds no start shows the step every refusal of its probes:
// the first look lists none and ends some probes early, so the search is
// made again in full and the reasons are those of the full search, in its
// order. m1 stays unusable for ever: its starters or its class full.
TEST_F(TopDogPlacementTest, ASearchThatFindsNoStartListsTheRefusalsOfEveryFullProbe) {
    struct Case {
        const char* id;
        ResourceAmount<int>& (*held)(cmMachine*);
        std::vector<std::string> reasons;
    };
    const Case cases[] = {
        {"t.starters.0", [](cmMachine* m) -> ResourceAmount<int>& { return m->tasks_running; },
         {"A reason from before the search.\n",
          "Machine m1 cannot be used: MAX_STARTERS = 2, 4 is in use, 2 is reserved, 1 is needed\n",
          "Not enough machines to start step t.starters.0, available = 1, needed = 2\n"}},
        {"t.class.0", [](cmMachine* m) -> ResourceAmount<int>& { return m->runclasstree.find("batch")->second->_count; },
         {"A reason from before the search.\n",
          "Machine m1 cannot be used: class initiators = 2 for class batch, 2 is in use, 2 is reserved, 1 is needed\n",
          "Not enough machines to start step t.class.0, available = 1, needed = 2\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        c.held(machines[1]).increaseReal(2, 0);
        cmStep* s = step(c.id, 2);
        SchedulingReasons::clear();
        SchedulingReasons::addReason("A reason from before the search.\n");
        EXPECT_EQ(search(s), nullptr) << sink.text();
        EXPECT_EQ(SchedulingReasons::recorded(), c.reasons) << sink.text();
        for (TopDog* t : made) {
            t->removeUsage(*hard);
            delete t;
        }
        made.clear();
        daemon->resource_allocation_list.clear();
        c.held(machines[1]).decreaseReal(2, 0);
    }
}

}  // namespace
