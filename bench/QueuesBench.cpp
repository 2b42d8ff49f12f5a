// Filing and unfiling 100,000 steps through the central manager's queues by
// state: idle steps into their class, global wait, class-user and
// class-group queues, and running steps onto their run machines' step
// lists. Reports the time per step (per filing and unfiling) and the heap
// bytes each filed step holds, the step object included.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "records/AuxClassRec.h"
#include "records/ClassRec.h"
#include "records/GroupRec.h"
#include "records/UserRec.h"
#include "daemon/cm.h"
#include "config/CvConfig.h"
#include "job/Node.h"

namespace {

// Both benchmarks work on one daemon kept for the whole program and share make_step and drop. Each
// iteration builds its steps with the timer paused, times the filing and then the unfiling, and
// pauses again to release them. The order of calls matters: add_to_user comes before enqueue_step,
// and a step leaves the queues before drop gives up its reference. The user's and group's totals
// end each iteration where they began, so the iterations start alike.
constexpr int kSteps = 100000;
constexpr int kMachines = 1000;

// Counts bytes malloc has handed out and not got back, leaving out blocks it mapped separately, so
// only differences between two readings mean anything here.
size_t heap_in_use() { return mallinfo2().uordblks; }

// One daemon object on a private configuration for the whole program.
struct Daemon {
    Daemon() {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/cmqbenchXXXXXX";
        dir = mkdtemp(pattern);
        const std::string path = dir + "/Corv_config";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // CORV_CONFIG names it and the daemon is set up.
        std::ofstream(path) << "LOG_DIRECTORY = " << dir << "\nCOMM_DIRECTORY = " << dir << "\n";
        setenv("CORV_CONFIG", path.c_str(), 1);
        CvConfig::clear_configuration();
        daemon = new cm;
        daemon->init_params();
        // One user, group and class serve every step, so all 100,000 land in the same few queues.
        user = cm::do_get_user("ann");
        group = cm::do_get_group("grp");
        cls = daemon->classpath.do_get(const_cast<char*>("batch"));
        uclass = user->get_uclass(cls);
        gclass = group->get_gclass(cls);
        for (int i = 0; i < kMachines; ++i) {
            auto* m = new cmMachine;
            m->get_ref(nullptr);
            m->name = ("node" + std::to_string(i)).c_str();
            machines.push_back(m);
        }
    }
    std::string dir;
    cm* daemon = nullptr;
    UserRec* user = nullptr;
    GroupRec* group = nullptr;
    ClassRec* cls = nullptr;
    AuxClassRec* uclass = nullptr;
    AuxClassRec* gclass = nullptr;
    std::vector<cmMachine*> machines;
};

Daemon& the_daemon() {
    // Built on the first call and never deleted, so the record and machine pointers stay valid for
    // both benchmarks.
    static Daemon* d = new Daemon;
    return *d;
}

// The caller holds one reference to the step and one count in each steps_total; drop gives back
// both.
cmStep* make_step(Daemon& d, int i) {
    auto* step = new cmStep;
    step->get_ref(nullptr);
    step->id(("bench.1." + std::to_string(i)).c_str());
    step->state(Step::STATE_IDLE);
    step->user_rec = d.user;
    step->group_rec = d.group;
    step->class_rec = d.cls;
    step->uclass_rec = d.uclass;
    step->gclass_rec = d.gclass;
    // Older steps first in both the user's and the system's order, as a
    // SYSPRIO that favours queue time gives: no step overtakes another.
    step->sysprio(kSteps - i);
    // Step 0 gets priority 100000 and date 0, step 99999 gets 1 and 99999, so both keys give the
    // same order.
    step->queueSysprio(kSteps - i);
    step->adj_q_date = i;
    ++d.user->steps_total;
    ++d.group->steps_total;
    return step;
}

void file(cm& daemon, cmStep* step) {
    daemon.add_to_user(step);
    daemon.enqueue_step(step);
}

void unfile(cm& daemon, cmStep* step) {
    daemon.dequeue_step(step);
    step->dequeue_usergroup();
    daemon.unqueue_step(step);
}

// Call only once the steps are out of the queues, as this may release the last reference.
void drop(Daemon& d, std::vector<cmStep*>& steps) {
    for (cmStep* s : steps) {
        --d.user->steps_total;
        --d.group->steps_total;
        s->rel_ref(nullptr);
    }
    steps.clear();
}

void BM_FileAndUnfileIdleSteps(benchmark::State& state) {
    Daemon& d = the_daemon();
    double bytes_per_step = 0;
    double queue_bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const size_t before = heap_in_use();
        std::vector<cmStep*> steps;
        steps.reserve(kSteps);
        for (int i = 0; i < kSteps; ++i) steps.push_back(make_step(d, i));
        const size_t made = heap_in_use();
        state.ResumeTiming();
        for (cmStep* s : steps) file(*d.daemon, s);
        state.PauseTiming();
        // Measured from before the steps were made, while queue_bytes starts after: growth of
        // 50,000,000 and 10,000,000 bytes would give 500 and 100 per step. The last iteration's
        // figures are reported.
        bytes_per_step = static_cast<double>(heap_in_use() - before) / kSteps;
        queue_bytes = static_cast<double>(heap_in_use() - made) / kSteps;
        state.ResumeTiming();
        for (cmStep* s : steps) unfile(*d.daemon, s);
        state.PauseTiming();
        drop(d, steps);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kSteps);
    state.counters["bytes_per_queued_step"] = bytes_per_step;
    state.counters["queue_bytes_per_step"] = queue_bytes;
    // Inverting the rate gives seconds per step: 300,000 steps in 0.3 s of timed CPU time come to
    // 1e-6.
    state.counters["ns_per_step"] = benchmark::Counter(static_cast<double>(kSteps) * state.iterations(),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Running steps: filed pending, then running on one of the machines (its
// own node), then taken out again.
void BM_FileAndUnfileRunningSteps(benchmark::State& state) {
    Daemon& d = the_daemon();
    double bytes_per_step = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const size_t before = heap_in_use();
        std::vector<cmStep*> steps;
        steps.reserve(kSteps);
        for (int i = 0; i < kSteps; ++i) {
            cmStep* s = make_step(d, i);
            // Steps 0, 1000, 2000 and so on share machine 0, which makes 100 steps per machine.
            cmMachine* m = d.machines[i % kMachines];
            auto* n = new Node;
            n->addMachine(m->name);
            s->addNode(n);
            s->first_run_mach = m;
            s->setRunMachine(0, m);
            s->num_nodes = 1;
            d.daemon->add_to_user(s);
            // Set after add_to_user and before enqueue_step, so the step joins its user as idle
            // and is enqueued as running.
            s->state(Step::STATE_RUNNING);
            steps.push_back(s);
        }
        state.ResumeTiming();
        for (cmStep* s : steps) d.daemon->enqueue_step(s);
        state.PauseTiming();
        bytes_per_step = static_cast<double>(heap_in_use() - before) / kSteps;
        state.ResumeTiming();
        for (cmStep* s : steps) {
            d.daemon->dequeue_step(s);
            // Timed together with dequeue_step, since the machine's own entry for the step is
            // taken off by this separate call.
            s->first_run_mach->forget_running_step(s);
        }
        state.PauseTiming();
        // Undoes the untimed add_to_user part, so it stays outside the timing too.
        for (cmStep* s : steps) {
            s->dequeue_usergroup();
            d.daemon->unqueue_step(s);
        }
        drop(d, steps);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kSteps);
    state.counters["bytes_per_queued_step"] = bytes_per_step;
    state.counters["ns_per_step"] = benchmark::Counter(static_cast<double>(kSteps) * state.iterations(),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// A fixed count keeps the library from repeating the costly untimed setup while it searches for
// one.
BENCHMARK(BM_FileAndUnfileIdleSteps)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FileAndUnfileRunningSteps)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
