// One backfill dispatching cycle with just-in-time data staging, in the
// daemon's own objects without sockets: M idle machines of one initiator
// each (and one data-staging initiator), J data-staging jobs of three steps (an inbound staging step of 5
// minutes, an application step of 60, an outbound staging step of 5) ahead
// of the rest of S steps, single steps of 60 minutes. Each inbound step
// plans its application step's window on the time line and starts; the
// other steps find the machines taken.
//
// Staged: the jobs' steps carry the staging flags and dependencies. Plain:
// the same steps without them, every step scheduled as any other: the
// difference is what the data-staging scheduling costs the cycle.
//
// Arguments: machines, steps, staging jobs.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "BenchDaemon.h"
#include "cm/RunPolicyText.h"
#include "daemon/cm.h"
#include "job/Node.h"
#include "job/Task.h"
#include "machines/cmMachine.h"
#include "scheduling/Hard.h"
#include "steps/DstgSchedHelper.h"
#include "steps/cmJob.h"
#include "steps/cmStep.h"

namespace {

struct Cluster : BenchDaemon {
    Cluster(int machine_count, int step_count, int job_count, bool staged) : BenchDaemon("BACKFILL") {
        daemon->CMLoadAvgIncrement = 0.5;
        daemon->assignedqueue.update_delay_time(3600);
        user = cm::do_get_user("user");
        group = cm::do_get_group("group");
        cls = daemon->classpath.do_get(const_cast<char*>("batch"));
        staging_cls = daemon->classpath.do_get(const_cast<char*>("data_stage"));
        addAvailableMachines(machine_count, runPolicy("S:1:1 C:batch:1:0:0 C:data_stage:1:0:0"), machines);
        schedd = shutSchedd();
        for (int j = 0; j < job_count; ++j) addStagingJob(j, staged);
        while (static_cast<int>(steps.size()) < step_count)
            addWholeMachineStep(steps, 1, 60, user, group, cls, schedd);
    }

    ~Cluster() {
        DstgSchedHelper::theInstance().removeAllSchedWindows();
        for (cmJob* job : jobs) {
            for (cmStep* s : steps)
                if (s->cm_job == job) s->cm_job = nullptr;
            job->rel_ref("bench");
        }
        dropCluster(steps, machines, schedd);
    }

    cmStep* jobStep(cmJob* job, ClassRec* step_class, int minutes, int flags, const string& depends_on) {
        auto* step = new cmStep;
        step->get_ref(nullptr);
        job->addStep(step);
        step->cm_job = job;
        step->state(Step::STATE_IDLE);
        step->user_rec = user;
        step->group_rec = group;
        step->class_rec = step_class;
        step->uclass_rec = user->get_uclass(step_class);
        step->gclass_rec = group->get_gclass(step_class);
        ++user->steps_total;
        ++group->steps_total;
        step->StepCnt = static_cast<unsigned int>(steps.size()) + 1;
        step->cm_machine = schedd;
        step->cm_step_flags |= cmStep::ACTIVE_IN_JOB;
        step->stepVars().wallClockLimit.hard(60L * minutes);
        if (flags) {
            step->stepVars().setFlag(flags, true);
            step->stepVars().setDstgDependency(depends_on);
        }
        auto* node = new Node;
        node->addTask(new Task);
        step->addNode(node);
        // The jobs are walked before the single steps.
        step->setFlag(Step::FLAG_ORDERED);
        return step;
    }

    // The job's three steps, filed once the job has them all.
    void addStagingJob(int j, bool staged) {
        auto* job = new cmJob;
        job->get_ref("bench");
        job->id(("schedd.dstg" + std::to_string(j)).c_str());
        jobs.push_back(job);
        cmStep* in = jobStep(job, staging_cls, 5, staged ? STEPVARS_FLAG_STAGE_IN_STEP : 0, "");
        cmStep* app = jobStep(job, cls, 60, staged ? STEPVARS_FLAG_DSTG_DEPENDENT : 0, in->id());
        cmStep* out = jobStep(job, staging_cls, 5, staged ? STEPVARS_FLAG_STAGE_OUT_STEP | STEPVARS_FLAG_DSTG_DEPENDENT : 0,
                              app->id());
        job->job_new();
        for (cmStep* s : {in, app, out}) fileIdleStep(steps, s);
    }

    int started() const {
        int n = 0;
        for (cmStep* s : steps) n += s->state() != Step::STATE_IDLE;
        return n;
    }

    UserRec* user = nullptr;
    GroupRec* group = nullptr;
    ClassRec* cls = nullptr;
    ClassRec* staging_cls = nullptr;
    cmMachine* schedd = nullptr;
    std::vector<cmMachine*> machines;
    std::vector<cmStep*> steps;
    std::vector<cmJob*> jobs;
};

void cycle(benchmark::State& state, bool staged) {
    const int m = static_cast<int>(state.range(0));
    const int s = static_cast<int>(state.range(1));
    const int j = static_cast<int>(state.range(2));
    int started = 0, windows = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto* cluster = new Cluster(m, s, j, staged);
        state.ResumeTiming();
        cluster->daemon->the_scheduler->do_dispatching();
        state.PauseTiming();
        started = cluster->started();
        windows = DstgSchedHelper::theInstance().countOfSchedWindows();
        delete cluster;
        state.ResumeTiming();
    }
    state.counters["started"] = started;
    state.counters["windows"] = windows;
}

void BM_DstgStagedCycle(benchmark::State& state) { cycle(state, true); }
void BM_DstgPlainCycle(benchmark::State& state) { cycle(state, false); }

void shapes(benchmark::internal::Benchmark* b) {
    b->Args({100, 1000, 100});
    b->Args({1000, 10000, 1000});
    b->Unit(benchmark::kMillisecond)->Iterations(1);
}

BENCHMARK(BM_DstgStagedCycle)->Apply(shapes);
BENCHMARK(BM_DstgPlainCycle)->Apply(shapes);

}  // namespace

BENCHMARK_MAIN();
