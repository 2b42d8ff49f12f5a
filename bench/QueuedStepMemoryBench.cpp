// The central manager's memory per queued step: N jobs of the scale mix's
// kind (one step, one node of whole machines, the wall-clock limit, the
// payload and its files), parsed and encoded as the schedd sends them in
// JobNew, then decoded into the daemon's job and step objects as the
// daemon's intake does, and held. The heap in use (mallinfo2) after, less
// before, over N is the figure; the sizes of the objects themselves are
// reported beside it, so the rest is what they point at. BM_QueuedStepTrees
// files the same steps and jobs in the daemon's ordered trees, in the order
// they arrive, and reports what the trees take beside the objects;
// BM_QueuedStepRecord gives each step the decision record of a drained
// cycle and reports what the records take.
//
// Argument: jobs.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "daemon/cm.h"
#include "steps/cmJob.h"
#include "steps/cmStep.h"
#include "config/CvConfig.h"
#include "sdo/CvStream.h"
#include "job/JobCommandFile.h"
#include "job/Node.h"
#include "job/Task.h"
#include "machines/StepScheduleResult.h"
#include "machines/cmMachine.h"
#include "thread/BTreeManager.h"
#include "util/Printer.h"

namespace {

std::vector<char> jobNewPayload(int number) {
    const std::string text =
        "#!/bin/sh\n#@ job_name = w" + std::to_string(number) +
        "\n#@ node = 4\n#@ node_usage = not_shared\n#@ wall_clock_limit = 12:00\n#@ executable = /bin/sleep"
        "\n#@ arguments = 1\n#@ initialdir = /tmp/corv-scale.Ab12Cd/work\n#@ output = /dev/null"
        "\n#@ error = /dev/null\n#@ queue\n";
    Vector<string> errors;
    Job* job = cv_parse_string(text.c_str(), errors);
    const string host = "submit-host.example.org";
    string id = host;
    id += ".";
    id += std::to_string(number).c_str();
    job->id(id);
    job->number(number);
    job->scheddHost(host);
    job->submitHost(host);
    job->queued(1700000000 + number);
    job->credential().setFromUid(geteuid());
    UiLink<JobStep>* link = nullptr;
    for (JobStep* step = job->getFirstJobStep(link); step; step = job->getNextJobStep(link)) {
        string step_id = id;
        step_id += ".";
        step_id += std::to_string(step->number()).c_str();
        step->id(step_id);
        step->stepVars().jobClass = "No_Class";
        step->stepVars().group = "No_Group";
    }
    CvStream stream(XDR_ENCODE);
    stream.route(static_cast<Element&>(*job));
    stream.endofrecord(TRUE);
    job->rel_ref("bench");
    return std::vector<char>(stream.memory_data(), stream.memory_data() + stream.memory_size());
}

size_t heapInUse() { return mallinfo2().uordblks; }

// A central manager daemon to decode into, with its configuration in a
// directory of its own; the log is quiet.
class DecodingDaemon {
public:
    DecodingDaemon() {
        quiet_.setFlags(0);
        quiet_.openLog("/dev/null", 0, false);
        old_ = Printer::setDefPrinter(&quiet_);
        char pattern[] = "/tmp/cmstepmemXXXXXX";
        dir_ = mkdtemp(pattern);
        std::ofstream(dir_ + "/Corv_config") << "LOG_DIRECTORY = " << dir_ << "\nCOMM_DIRECTORY = " << dir_ << "\n";
        setenv("CORV_CONFIG", (dir_ + "/Corv_config").c_str(), 1);
        CvConfig::clear_configuration();
        daemon_ = new cm;
        daemon_->init_params();
        quiet_.setFlags(0);
    }
    ~DecodingDaemon() {
        delete daemon_;
        CvConfig::clear_configuration();
        Printer::setDefPrinter(old_);
        std::system(("rm -rf " + dir_).c_str());
    }
    DecodingDaemon(const DecodingDaemon&) = delete;
    DecodingDaemon& operator=(const DecodingDaemon&) = delete;

private:
    Printer quiet_;
    Printer* old_ = nullptr;
    std::string dir_;
    cm* daemon_ = nullptr;
};

std::vector<std::vector<char>> jobNewPayloads(int count) {
    std::vector<std::vector<char>> payloads;
    payloads.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) payloads.push_back(jobNewPayload(i + 1));
    return payloads;
}

// Decodes each payload into a cmJob, appended to `held`; false when one
// does not decode into one.
bool decodeJobs(const std::vector<std::vector<char>>& payloads, std::vector<Element*>& held) {
    for (const auto& payload : payloads) {
        CvStream stream(payload.data(), payload.size());
        Element* e = nullptr;
        if (Element::route_decode(stream, e) != 1 || !dynamic_cast<cmJob*>(e)) return false;
        held.push_back(e);
    }
    return true;
}

// The steps of the jobs decoded from `payloads` (appended to `held`), in
// submission order; false when a payload does not decode into a cmJob.
bool decodeSteps(const std::vector<std::vector<char>>& payloads, std::vector<Element*>& held,
                 std::vector<cmStep*>& steps) {
    held.reserve(payloads.size());
    if (!decodeJobs(payloads, held)) return false;
    for (Element* e : held) {
        auto* job = static_cast<cmJob*>(e);
        UiLink<JobStep>* link = nullptr;
        for (JobStep* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link))
            steps.push_back(static_cast<cmStep*>(s));
    }
    return true;
}

// The steps of state.range(0) queued jobs decoded under the running
// daemon (the jobs appended to `held`); false, with the bench skipped, when
// a payload does not decode into a cmJob.
bool decodedQueuedSteps(benchmark::State& state, std::vector<Element*>& held, std::vector<cmStep*>& steps) {
    if (decodeSteps(jobNewPayloads(static_cast<int>(state.range(0))), held, steps)) return true;
    state.SkipWithError("a JobNew payload did not decode into a cmJob");
    return false;
}

// The library job under the central manager's job, and how many of the
// decoded queued jobs made the part of their rarely written fields (a
// queued job should make none).
void BM_QueuedJobOwnLayout(benchmark::State& state) {
    DecodingDaemon daemon;
    const std::vector<std::vector<char>> payloads = jobNewPayloads(static_cast<int>(state.range(0)));
    std::vector<Element*> held;
    if (!decodeJobs(payloads, held)) {
        state.SkipWithError("a JobNew payload did not decode into a cmJob");
        return;
    }
    int with_part = 0;
    for (auto _ : state) {
        with_part = 0;
        for (Element* e : held)
            if (static_cast<cmJob*>(e)->hasRareFields()) with_part++;
    }
    state.counters["sizeof_Job"] = sizeof(Job);
    state.counters["sizeof_Credential"] = sizeof(Credential);
    state.counters["jobs_with_rare_fields"] = with_part;
}

void BM_QueuedStepMemory(benchmark::State& state) {
    DecodingDaemon daemon;
    const int count = static_cast<int>(state.range(0));
    const std::vector<std::vector<char>> payloads = jobNewPayloads(count);
    std::vector<Element*> held;
    held.reserve(static_cast<size_t>(count));
    size_t bytes = 0;
    for (auto _ : state) {
        const size_t before = heapInUse();
        if (!decodeJobs(payloads, held)) {
            state.SkipWithError("a JobNew payload did not decode into a cmJob");
            break;
        }
        bytes = heapInUse() - before;
    }
    state.counters["bytes_per_step"] = static_cast<double>(bytes) / count;
    state.counters["sizeof_cmStep"] = sizeof(cmStep);
    state.counters["sizeof_StepVars"] = sizeof(StepVars);
    state.counters["sizeof_cmJob"] = sizeof(cmJob);
    state.counters["sizeof_Node"] = sizeof(Node);
    state.counters["sizeof_Task"] = sizeof(Task);
    state.counters["sizeof_string"] = sizeof(string);
    state.counters["sizeof_Context"] = sizeof(Context);
    // The jobs stay: their steps and they hold each other, as in the daemon
    // until a job ends.
}

// The ordered trees a queued step is filed in, with the key orders the
// daemon's trees use: by id (global_steppath, userpreemptedpath), by the
// step order of ids (schedd_steppath, orphanpath) and by queue priority
// (globalwaitpath and the class queues), and its job by id (jobpath). The
// steps arrive numbered and dated in submission order, as the intake numbers
// them. Each tree's heap over the steps is its figure.
void BM_QueuedStepTrees(benchmark::State& state) {
    DecodingDaemon daemon;
    std::vector<Element*> held;
    std::vector<cmStep*> steps;
    if (!decodedQueuedSteps(state, held, steps)) return;
    for (size_t i = 0; i < steps.size(); ++i) {
        steps[i]->StepCnt = static_cast<unsigned int>(i + 1);
        steps[i]->adj_q_date = 1700000000 + static_cast<int>(i);
    }
    size_t byIdBytes = 0;
    size_t byStepOrderBytes = 0;
    size_t byPriorityBytes = 0;
    size_t jobBytes = 0;
    for (auto _ : state) {
        BTreeManager<cmStep, string> byId(step_id_compare);
        BTreeManager<cmStep, cmStep> byStepOrder(step_compare);
        BTreeManager<cmStep, cmStep> byPriority(step_prio_compare);
        BTreeManager<cmJob, string> jobs(job_id_compare);
        size_t before = heapInUse();
        for (cmStep* step : steps) byId.enqueue(step, const_cast<string*>(&step->id()));
        byIdBytes = heapInUse() - before;
        before = heapInUse();
        for (cmStep* step : steps) byStepOrder.enqueue(step);
        byStepOrderBytes = heapInUse() - before;
        before = heapInUse();
        for (cmStep* step : steps) byPriority.enqueue(step);
        byPriorityBytes = heapInUse() - before;
        before = heapInUse();
        for (Element* e : held) {
            auto* job = static_cast<cmJob*>(e);
            jobs.enqueue(job, const_cast<string*>(&job->id()));
        }
        jobBytes = heapInUse() - before;
        // The trees go without releasing their references: the steps and
        // jobs stay held to the end, as in BM_QueuedStepMemory.
    }
    const double n = static_cast<double>(steps.size());
    state.counters["by_id_bytes_per_step"] = static_cast<double>(byIdBytes) / n;
    state.counters["by_step_order_bytes_per_step"] = static_cast<double>(byStepOrderBytes) / n;
    state.counters["by_priority_bytes_per_step"] = static_cast<double>(byPriorityBytes) / n;
    state.counters["job_tree_bytes_per_step"] = static_cast<double>(jobBytes) / n;
}

// Every queued step of a drained cluster keeps the record of its last
// decision: a step-wide "not enough machines" naming the step, as the
// cycle's selection stores it.
void BM_QueuedStepRecord(benchmark::State& state) {
    DecodingDaemon daemon;
    std::vector<Element*> held;
    std::vector<cmStep*> steps;
    if (!decodedQueuedSteps(state, held, steps)) return;
    size_t bytes = 0;
    for (auto _ : state) {
        const size_t before = heapInUse();
        for (cmStep* step : steps) {
            StepScheduleResult::setupScheduleResult(step);
            StepScheduleResult::setSchedulePhase(0);
            StepScheduleResult::storeGlobalScheduleResult(
                717, "Not enough %s to start step %s completely, available = %d, needed = %d\n", "machines",
                step->id().data(), 0, 4);
            StepScheduleResult::transferScheduleResult(step);
        }
        bytes = heapInUse() - before;
    }
    state.counters["record_bytes_per_step"] = static_cast<double>(bytes) / static_cast<double>(steps.size());
}

// A step waiting while the cluster runs keeps the record of its last
// decision with a tasks-met record for every machine it was checked
// against: range(0) machines, recorded in the order the thread's names met
// them, every range(1)-th one meeting a task (0: none does). The machine
// names are learnt before the count, as a running cycle has them.
void BM_WaitingStepRecord(benchmark::State& state) {
    const auto machineCount = static_cast<size_t>(state.range(0));
    const auto metEvery = static_cast<size_t>(state.range(1));
    std::vector<cmMachine*> machines;
    std::vector<std::pair<cmMachine*, int>> met;
    for (size_t i = 0; i < machineCount; ++i) {
        auto* m = new cmMachine;
        m->get_ref(nullptr);
        m->name = ("w" + std::to_string(i)).c_str();
        m->index_number = static_cast<int>(i);
        machines.push_back(m);
        met.emplace_back(m, metEvery > 0 && i % metEvery == 0 ? 1 : 0);
    }
    constexpr size_t kSteps = 200;
    std::vector<cmStep*> steps;
    for (size_t i = 0; i < kSteps + 1; ++i) {
        steps.push_back(new cmStep);
        steps.back()->get_ref("bench");
    }
    auto record = [&met](cmStep* step) {
        StepScheduleResult::setupScheduleResult(step);
        StepScheduleResult::storeMachinesTasksMet(met);
        StepScheduleResult::transferScheduleResult(step);
    };
    record(steps.back());
    size_t bytes = 0;
    for (auto _ : state) {
        const size_t before = heapInUse();
        for (size_t i = 0; i < kSteps; ++i) record(steps[i]);
        bytes = heapInUse() - before;
    }
    state.counters["record_bytes_per_waiting_step"] = static_cast<double>(bytes) / static_cast<double>(kSteps);
    for (cmStep* step : steps) step->rel_ref("bench");
    for (cmMachine* m : machines) m->rel_ref(nullptr);
}

}  // namespace

BENCHMARK(BM_WaitingStepRecord)->Args({1000, 0})->Args({5000, 0})->Args({5000, 16})->Iterations(1);
BENCHMARK(BM_QueuedJobOwnLayout)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueuedStepMemory)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueuedStepTrees)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueuedStepRecord)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

namespace {

// The library step and the job step under the central manager's step, and
// how many of the decoded queued steps made the part of what a step gets
// once it runs, is held or ends, the part of its rare fields, its own
// resource list, its own statement list, the storage of its rarely filled
// lists or the rare part of its step variables (the scale mix asks for none
// of them, so a queued step should make none).
void BM_QueuedStepOwnLayout(benchmark::State& state) {
    DecodingDaemon daemon;
    std::vector<Element*> held;
    std::vector<cmStep*> steps;
    if (!decodedQueuedSteps(state, held, steps)) return;
    int with_part = 0, with_rare = 0, with_resources = 0, with_statements = 0, with_lists = 0, with_values = 0;
    for (auto _ : state) {
        with_part = with_rare = with_resources = with_statements = with_lists = with_values = 0;
        for (cmStep* step : steps) {
            if (&step->runAndHold() != &MadeOnWrite<Step::RunAndHold>::sharedDefault()) with_part++;
            if (step->hasRareFields()) with_rare++;
            if (&step->stepResources() != &MadeOnWrite<ResourceReqList>::sharedDefault()) with_resources++;
            if (&step->adapterStatements() != &MadeOnWrite<AdapterReqList>::sharedDefault().statements)
                with_statements++;
            if (step->task_ordering.begin() || step->node_qualified.begin() || step->host_list.begin()) with_lists++;
            if (step->stepVars().hasRareValues()) with_values++;
        }
    }
    state.counters["sizeof_Step"] = sizeof(Step);
    state.counters["sizeof_JobStep"] = sizeof(JobStep);
    state.counters["steps_with_run_and_hold"] = with_part;
    state.counters["steps_with_rare_fields"] = with_rare;
    state.counters["steps_with_step_resources"] = with_resources;
    state.counters["steps_with_statements"] = with_statements;
    state.counters["steps_with_list_storage"] = with_lists;
    state.counters["steps_with_rare_step_values"] = with_values;
}

}  // namespace

BENCHMARK(BM_QueuedStepOwnLayout)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

namespace {

// A lock's size, and how many of the decoded queued steps' nodes and tasks
// made a requirement list of their own (the scale mix asks for none, so a
// queued step should make none).
void BM_QueuedStepLocksAndLists(benchmark::State& state) {
    DecodingDaemon daemon;
    std::vector<Element*> held;
    std::vector<cmStep*> steps;
    if (!decodedQueuedSteps(state, held, steps)) return;
    const ResourceReqList* shared = &MadeOnWrite<ResourceReqList>::sharedDefault();
    int node_lists = 0, task_lists = 0;
    for (auto _ : state) {
        node_lists = task_lists = 0;
        for (cmStep* step : steps)
            step->nodes().list.traverse([&](Node* node) {
                if (&node->resourceReqs() != shared) node_lists++;
                node->tasks().list.traverse([&](Task* task) {
                    if (&task->resourceReqs() != shared) task_lists++;
                });
            });
    }
    state.counters["sizeof_Semaphore"] = sizeof(Semaphore);
    state.counters["sizeof_ResourceReqList"] = sizeof(ResourceReqList);
    state.counters["nodes_with_req_list"] = node_lists;
    state.counters["tasks_with_req_list"] = task_lists;
}

}  // namespace

BENCHMARK(BM_QueuedStepLocksAndLists)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);
