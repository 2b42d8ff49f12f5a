// The virtual-space availability space: building it from the running steps
// of the step path (a sort by end time and the look-up index), and moving
// its index, which applies or undoes only the containers passed: a move
// across every container, and a move by one.
#include <benchmark/benchmark.h>

#include "BenchDaemon.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "config/CvConfig.h"
#include "daemon/cm.h"
#include "job/Node.h"
#include "job/Task.h"
#include "machines/cmMachine.h"
#include "records/AuxClassRec.h"
#include "records/ClassRec.h"
#include "records/GroupRec.h"
#include "records/UserRec.h"
#include "scheduling/ClusterAvailabilityVSpace.h"
#include "scheduling/Hard.h"
#include "scheduling/JobStartPreemptCollection.h"
#include "steps/cmStep.h"
#include "thread/ThreadPool.h"
#include "util/Printer.h"
#include "util/VirtualSpaces.h"

namespace {

constexpr time_t kNow = 100000;
constexpr int kMachines = 1000;

// A daemon with `steps` running steps, one task each, spread over 1,000
// machines, ending one second apart; V1 is the current space, at now.
struct Cluster : BenchDaemon {
    explicit Cluster(int steps) : BenchDaemon("BACKFILL") {
        daemon->cm_thread_pool = new ThreadPool(2);
        hard = dynamic_cast<Hard*>(daemon->the_scheduler);
        for (int i = 0; i < kMachines; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "node%05d", i);
            machines.push_back(dynamic_cast<cmMachine*>(Machine::get_machine(name)));
        }
        VirtualSpaces& vs = virtual_spaces();
        vs.initialize();
        vs.setTimeAtVirtualSpace(0, kNow);
        hard->addVirtualSpace(kNow);
        UserRec* user = cm::do_get_user("ann");
        GroupRec* group = cm::do_get_group("grp");
        ClassRec* cls = daemon->classpath.do_get(const_cast<char*>("batch"));
        for (int i = 0; i < steps; ++i) {
            auto* s = new cmStep;
            s->get_ref(nullptr);
            char id[48];
            std::snprintf(id, sizeof id, "bench.%06d.0", i);
            s->id(id);
            s->state(Step::STATE_RUNNING);
            s->user_rec = user;
            s->group_rec = group;
            s->class_rec = cls;
            s->uclass_rec = user->get_uclass(cls);
            s->gclass_rec = group->get_gclass(cls);
            auto* node = new Node;
            node->addTask(new Task);
            node->addMachine(machines[static_cast<size_t>(i % kMachines)]->name);
            s->addNode(node);
            s->expected_end_time = static_cast<int>(kNow + 10 + i) - s->totalFudge();
            string key = s->id();
            daemon->global_steppath.enqueue(s, &key);
            running.push_back(s);
        }
    }
    ~Cluster() {
        for (cmStep* s : running) {
            string key = s->id();
            daemon->global_steppath.dequeue(&key);
            s->rel_ref(nullptr);
        }
        delete daemon->cm_thread_pool;
        daemon->cm_thread_pool = nullptr;
        delete daemon;
        for (cmMachine* m : machines) m->rel_ref(nullptr);
    }

    std::unique_ptr<ClusterAvailabilityVSpace> retrieve() {
        auto space = std::make_unique<ClusterAvailabilityVSpace>(nullptr, hard);
        JobStartPreemptCollection* collection = JobStartPreemptCollection::theInstance();
        collection->locksem();
        space->initialize();
        collection->unlocksem();
        virtual_spaces().setCurrentVirtualSpace(1);
        virtual_spaces().setLastInterferingVirtualSpace(1);
        return space;
    }

    Hard* hard = nullptr;
    std::vector<cmMachine*> machines;
    std::vector<cmStep*> running;
};

void BM_BuildTheSpace(benchmark::State& state) {
    Cluster cluster(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(cluster.retrieve());
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildTheSpace)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// From -1 to the last index and back: every container given back in V1,
// then booked again.
void BM_MoveAcrossEveryContainerAndBack(benchmark::State& state) {
    Cluster cluster(static_cast<int>(state.range(0)));
    auto space = cluster.retrieve();
    const int last = space->getTotalResourceContainers() - 1;
    for (auto _ : state) {
        space->setCurrentIndex(ClusterAvailabilitySpace::iterator(last, space.get()));
        space->setCurrentIndex(ClusterAvailabilitySpace::iterator(-1, space.get()));
    }
    state.SetItemsProcessed(state.iterations() * 2 * state.range(0));
    space->reset();
}
BENCHMARK(BM_MoveAcrossEveryContainerAndBack)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// One index forward and back in the middle of the space: the cost of the
// containers passed, not of the space's size.
void BM_MoveByOneIndex(benchmark::State& state) {
    Cluster cluster(static_cast<int>(state.range(0)));
    auto space = cluster.retrieve();
    const int middle = space->getTotalResourceContainers() / 2;
    space->setCurrentIndex(ClusterAvailabilitySpace::iterator(middle, space.get()));
    for (auto _ : state) {
        space->setCurrentIndex(ClusterAvailabilitySpace::iterator(middle + 1, space.get()));
        space->setCurrentIndex(ClusterAvailabilitySpace::iterator(middle, space.get()));
    }
    state.SetItemsProcessed(state.iterations() * 2);
    space->reset();
}
BENCHMARK(BM_MoveByOneIndex)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
