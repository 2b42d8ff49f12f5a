#ifndef CV_TESTS_CM_TOPDOGSEARCHFIXTURE_H
#define CV_TESTS_CM_TOPDOGSEARCHFIXTURE_H

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "BusyUntil.h"
#include "HoldAndDeferFixture.h"
#include "scheduling/ClusterAvailabilityVSpace.h"
#include "scheduling/Hard.h"
#include "scheduling/JobStartPreemptCollection.h"
#include "scheduling/TopDog.h"
#include "util/BitVector.h"
#include "util/VirtualSpaces.h"

// Four machines of one starter each (m0..m3 in path order) in class
// "batch", all full now; a case frees each at an end of its own and runs
// top-dog searches over them as the queue walk makes them.
class TopDogSearchFixture : public HoldAndDeferFixture {
protected:
    void SetUp() override {
        HoldAndDeferFixture::SetUp();
        // An untraced search: the trace shows every probe and every machine
        // check, so a traced search makes them all.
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

    // A step of class "batch" that may run on every machine.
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

    // The search as the queue walk makes it: the server path held, the
    // step for read with the right to promote. The start after now, or -1.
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

    // Undoes a case's searches: its top dogs, the space and the time line.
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

#endif
