// The central manager's memory per queued step: N jobs of the scale mix's
// kind (one step, one node of whole machines, the wall-clock limit, the
// payload and its files), parsed and encoded as the schedd sends them in
// JobNew, then decoded into the daemon's job and step objects as the
// daemon's intake does, and held. The heap in use (mallinfo2) after, less
// before, over N is the figure; the sizes of the objects themselves are
// reported beside it, so the rest is what they point at.
//
// Argument: jobs.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/cm.h"
#include "steps/cmJob.h"
#include "steps/cmStep.h"
#include "config/CvConfig.h"
#include "sdo/CvStream.h"
#include "job/JobCommandFile.h"
#include "job/Node.h"
#include "job/Task.h"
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

void BM_QueuedStepMemory(benchmark::State& state) {
    Printer quiet;
    quiet.setFlags(0);
    quiet.openLog("/dev/null", 0, false);
    Printer* old = Printer::setDefPrinter(&quiet);
    char pattern[] = "/tmp/cmstepmemXXXXXX";
    const std::string dir = mkdtemp(pattern);
    std::ofstream(dir + "/Corv_config") << "LOG_DIRECTORY = " << dir << "\nCOMM_DIRECTORY = " << dir << "\n";
    setenv("CORV_CONFIG", (dir + "/Corv_config").c_str(), 1);
    CvConfig::clear_configuration();
    cm* daemon = new cm;
    daemon->init_params();
    quiet.setFlags(0);

    const int count = static_cast<int>(state.range(0));
    std::vector<std::vector<char>> payloads;
    payloads.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) payloads.push_back(jobNewPayload(i + 1));
    std::vector<Element*> held;
    held.reserve(static_cast<size_t>(count));
    size_t bytes = 0;
    for (auto _ : state) {
        const size_t before = heapInUse();
        for (const auto& payload : payloads) {
            CvStream stream(payload.data(), payload.size());
            Element* e = nullptr;
            if (Element::route_decode(stream, e) != 1 || !dynamic_cast<cmJob*>(e)) {
                state.SkipWithError("a JobNew payload did not decode into a cmJob");
                break;
            }
            held.push_back(e);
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
    delete daemon;
    CvConfig::clear_configuration();
    Printer::setDefPrinter(old);
    std::system(("rm -rf " + dir).c_str());
}

}  // namespace

BENCHMARK(BM_QueuedStepMemory)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
