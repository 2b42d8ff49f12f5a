// One hold-and-defer dispatching cycle in the daemon's own objects, without
// sockets: M machines on the server path, S waiting serial steps, in one
// class or spread over 20 classes that every machine serves.
// Each machine has initiators for ceil(S / M) steps, so every step fits
// somewhere and a cycle gives every machine one step (a machine takes at
// most one step per cycle).
//
// Cold: the first cycle over a fresh cluster (no class ever scanned).
// Warm: the second cycle over the same cluster, after the first placed one
// step per machine. Start orders are refused by the schedd's queue at once
// (it is shut down), as a schedd that is not listening would.
//
// Arguments: machines, steps, classes.
#include <benchmark/benchmark.h>

#include "BenchDaemon.h"
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "records/ClassRec.h"
#include "scheduling/Scheduler.h"
#include "records/UserRec.h"
#include "records/GroupRec.h"
#include "records/AuxClassRec.h"
#include "daemon/cm.h"
#include "machines/cmMachine.h"
#include "config/CvConfig.h"
#include "config/MachineQueue.h"
#include "job/Node.h"
#include "job/Task.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"
#include "cm/RunPolicyText.h"
#include "cm/StepTrees.h"

namespace {

// The steps belong to 100 users in 10 groups (BM_FileOneUsersSteps files
// them all for one user).
constexpr int kUsers = 100;

struct Cluster : BenchDaemon {
    Cluster(int machine_count, int step_count, int class_count, bool fits = true, int user_count = kUsers)
        : BenchDaemon("HOLD_AND_DEFER"), steps_fit(fits), users_count(user_count) {
        daemon->CMLoadAvgIncrement = 0.5;
        daemon->assignedqueue.update_delay_time(3600);
        for (int u = 0; u < users_count; ++u) {
            users.push_back(cm::do_get_user(("user" + std::to_string(u)).c_str()));
            groups.push_back(cm::do_get_group(("group" + std::to_string(u % 10)).c_str()));
        }

        std::string policy = "S:" + std::to_string((step_count + machine_count - 1) / machine_count * class_count) + ":0";
        const int initiators = (step_count + machine_count - 1) / machine_count;
        for (int c = 0; c < class_count; ++c) {
            const std::string name = "class" + std::to_string(c);
            classes.push_back(daemon->classpath.do_get(const_cast<char*>(name.c_str())));
            policy += " C:" + name + ":" + std::to_string(initiators) + ":0:0";
        }
        const string run_policy = runPolicy(policy.c_str());
        addAvailableMachines(machine_count, run_policy, machines);
        schedd = shutSchedd();
        for (int i = 0; i < step_count; ++i) addStep(i, classes[static_cast<size_t>(i % class_count)]);
    }

    void addStep(int i, ClassRec* cls) {
        auto* step = new cmStep;
        step->get_ref(nullptr);
        step->id(("schedd." + std::to_string(i) + ".0").c_str());
        step->state(Step::STATE_IDLE);
        UserRec* user = users[static_cast<size_t>(i % users_count)];
        GroupRec* group = groups[static_cast<size_t>(i % users_count)];
        step->user_rec = user;
        step->group_rec = group;
        step->class_rec = cls;
        step->uclass_rec = user->get_uclass(cls);
        step->gclass_rec = group->get_gclass(cls);
        ++user->steps_total;
        ++group->steps_total;
        step->StepCnt = static_cast<unsigned int>(i + 1);
        step->cm_machine = schedd;
        step->cm_step_flags |= cmStep::ACTIVE_IN_JOB;
        auto* node = new Node;
        node->addTask(new Task);
        if (!steps_fit) node->requirements(string("(Machine == \"nowhere\")"));
        step->addNode(node);
        fileIdleStep(steps, step);
    }

    ~Cluster() { dropCluster(steps, machines, schedd); }

    int placed() const {
        int n = 0;
        for (cmStep* s : steps) n += s->state() == Step::STATE_PENDING;
        return n;
    }

    bool steps_fit = true;
    int users_count = kUsers;
    std::vector<UserRec*> users;
    std::vector<GroupRec*> groups;
    cmMachine* schedd = nullptr;
    std::vector<ClassRec*> classes;
    std::vector<cmMachine*> machines;
    std::vector<cmStep*> steps;
};

void cycle(benchmark::State& state, bool warm, bool fits = true) {
    const int m = static_cast<int>(state.range(0));
    const int s = static_cast<int>(state.range(1));
    const int c = static_cast<int>(state.range(2));
    int placed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto* cluster = new Cluster(m, s, c, fits);
        if (warm) cluster->daemon->the_scheduler->do_dispatching();
        const int before = cluster->placed();
        state.ResumeTiming();
        cluster->daemon->the_scheduler->do_dispatching();
        state.PauseTiming();
        placed = cluster->placed() - before;
        delete cluster;
        state.ResumeTiming();
    }
    state.counters["placed"] = placed;
    state.counters["per_machine"] = benchmark::Counter(
        static_cast<double>(m), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ColdCycle(benchmark::State& state) { cycle(state, false); }
void BM_WarmCycle(benchmark::State& state) { cycle(state, true); }
// No step fits any machine (a requirement no machine meets): the cold cycle
// examines every step on every machine, the warm one skips every class.
void BM_ColdCycleNothingFits(benchmark::State& state) { cycle(state, false, false); }
void BM_WarmCycleNothingFits(benchmark::State& state) { cycle(state, true, false); }

// Filing S steps of one user, all of one queue date and numbered in their
// arrival order (as one schedd's submissions of one second arrive), on one
// machine: the cost per filed step must not grow with the user's queue.
void BM_FileOneUsersSteps(benchmark::State& state) {
    const int s = static_cast<int>(state.range(0));
    for (auto _ : state) {
        auto* cluster = new Cluster(1, s, 1, true, 1);
        state.PauseTiming();
        delete cluster;
        state.ResumeTiming();
    }
    state.counters["per_step"] = benchmark::Counter(
        static_cast<double>(s), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void shapes(benchmark::internal::Benchmark* b) {
    for (int classes : {1, 20}) {
        b->Args({1000, 1000, classes});
        b->Args({1000, 10000, classes});
        b->Args({10000, 10000, classes});
        b->Args({10000, 1000, classes});
    }
    b->Unit(benchmark::kMillisecond)->Iterations(3);
}

BENCHMARK(BM_FileOneUsersSteps)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ColdCycle)->Apply(shapes);
BENCHMARK(BM_WarmCycle)->Apply(shapes);
BENCHMARK(BM_ColdCycleNothingFits)
    ->Args({500, 500, 1})
    ->Args({1000, 1000, 1})
    ->Args({2000, 2000, 1})
    ->Args({1000, 1000, 20})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_WarmCycleNothingFits)
    ->Args({1000, 1000, 1})
    ->Args({2000, 2000, 1})
    ->Args({2000, 2000, 20})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
