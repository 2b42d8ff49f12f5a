// The preemption search's candidates: the retrieval of what a step may
// preempt from the running steps of the step path, and their ordering by
// the preemptor's limits (three sorters and the random interleave).
#include <benchmark/benchmark.h>

#include "BenchDaemon.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "daemon/cm.h"
#include "job/Node.h"
#include "job/Task.h"
#include "machines/cmMachine.h"
#include "records/ClassRec.h"
#include "records/GroupRec.h"
#include "records/UserRec.h"
#include "scheduling/ClusterAvailabilityPreemptSpace.h"
#include "scheduling/Hard.h"
#include "scheduling/JobSortHeuristic.h"
#include "scheduling/JobStartPreemptCollection.h"
#include "steps/cmStep.h"
#include "thread/ThreadPool.h"
#include "util/VirtualSpaces.h"

namespace {

constexpr time_t kNow = 100000;
constexpr int kMachines = 1000;

// `steps` running steps of class "lo" (1 to 4 tasks on 1 to 3 machines),
// and a waiting step of class "hi", which suspends "lo", at its user's
// task limit.
struct Cluster : BenchDaemon {
    // The base class has already made the daemon from the two class stanzas when this body runs,
    // so the scheduler can be fetched from it.
    explicit Cluster(int steps)
        : BenchDaemon("BACKFILL", "class hi {\n PREEMPT_CLASS = lo:ENOUGH:SUSPEND\n}\nclass lo {\n}\n") {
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
        // Must be set before the first call of step(), which copies this member into the step it
        // makes.
        user = cm::do_get_user("ann");
        user->max_total_tasks = 10;
        for (int i = 0; i < steps; ++i) {
            char id[48];
            std::snprintf(id, sizeof id, "bench.%06d.0", i);
            // Shapes repeat every 12 steps, and step i starts on machine i. For i = 5 that is 2
            // tasks on 3 machines, node00005 to node00007.
            cmStep* s = step(id, "lo", 1 + i % 4, 1 + i % 3, i);
            s->state(Step::STATE_RUNNING);
            s->mplID(0);
            // Counted from the same kNow as virtual space 0, so every running step ends after it:
            // step 0 at 100010, step 999 at 101009.
            s->expected_end_time = static_cast<int>(kNow + 10 + i);
            string key = s->id();
            daemon->global_steppath.enqueue(s, &key);
            running.push_back(s);
        }
        // The preemptor is not put on the step path, so the destructor only drops its reference.
        preemptor = step("wait.000001.0", "hi", 8, 2, 0);
    }
    // Each benchmark run builds its own cluster in the same process. Steps leave the path before
    // their references go, and the machines go after the daemon.
    ~Cluster() {
        for (cmStep* s : running) {
            string key = s->id();
            daemon->global_steppath.dequeue(&key);
            s->rel_ref(nullptr);
        }
        preemptor->rel_ref(nullptr);
        delete daemon->cm_thread_pool;
        daemon->cm_thread_pool = nullptr;
        delete daemon;
        for (cmMachine* m : machines) m->rel_ref(nullptr);
    }
    // The caller owns the one reference taken here and has to release it.
    cmStep* step(const char* id, const char* cls, int tasks, int on, int first) {
        auto* s = new cmStep;
        s->get_ref(nullptr);
        s->id(id);
        s->user_rec = user;
        s->group_rec = cm::do_get_group("grp");
        s->class_rec = ClassRec::get(daemon->classpath, cls);
        auto* node = new Node;
        node->instances(on, on);
        auto* task = new Task;
        task->numTasks(tasks);
        node->addTask(task);
        // Machine numbers wrap at the end: step 998 needs 3 machines and gets 998, 999 and 0.
        for (int m = 0; m < on; ++m) node->addMachine(machines[static_cast<size_t>((first + m) % kMachines)]->name);
        s->addNode(node);
        return s;
    }
    // The space is filled with the collection's semaphore held first and the preemptor's lock
    // second, released in reverse order.
    std::unique_ptr<ClusterAvailabilityPreemptSpace> retrieve() {
        auto space = std::make_unique<ClusterAvailabilityPreemptSpace>(preemptor, hard);
        JobStartPreemptCollection* collection = JobStartPreemptCollection::theInstance();
        collection->locksem();
        preemptor->lockReadToPromote();
        space->initialize();
        preemptor->unlock();
        collection->unlocksem();
        return space;
    }

    Hard* hard = nullptr;
    UserRec* user = nullptr;
    cmStep* preemptor = nullptr;
    std::vector<cmMachine*> machines;
    std::vector<cmStep*> running;
};

void BM_RetrieveThePreemptionCandidates(benchmark::State& state) {
    Cluster cluster(static_cast<int>(state.range(0)));
    // The returned space dies at the end of this statement, so its destruction is timed along with
    // the locking and filling.
    for (auto _ : state) benchmark::DoNotOptimize(cluster.retrieve());
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RetrieveThePreemptionCandidates)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The heuristic is built and sorted once per search; the candidates'
// vector is restored between iterations outside the timing.
void BM_OrderThePreemptionCandidates(benchmark::State& state) {
    Cluster cluster(static_cast<int>(state.range(0)));
    // Declared after the cluster, so it is destroyed before the preemptor and scheduler it was
    // made from.
    auto space = cluster.retrieve();
    state.counters["candidates"] = space->getTotalResourceContainers();
    std::vector<ResourceUpdatingContainer*>* vec = space->getResourceUpdatingContainers();
    // Copies the pointers only; the containers stay shared with the space.
    const std::vector<ResourceUpdatingContainer*> original = *vec;
    unsigned seed = 1;
    // Each pass starts from the retrieved order but takes the next seed, 1, 2, 3 and so on, so
    // every run repeats the same sequence. The heuristic's construction and destruction are both
    // timed; only the copy back is not.
    for (auto _ : state) {
        JobSortHeuristic heuristic(cluster.preemptor, vec, seed++);
        heuristic.sort();
        benchmark::DoNotOptimize(vec->data());
        state.PauseTiming();
        *vec = original;
        state.ResumeTiming();
    }
    // Counts running steps, which need not equal the candidates counter.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OrderThePreemptionCandidates)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
