// cvq against a central manager holding 10,000 and 100,000 idle steps
// (jobs of ten steps, of 100 users): the job query transaction encodes the
// answer on one end of a socket pair while the command's side reads it,
// builds the record trees and prints the standard listing (to /dev/null),
// up to the totals line; the raw listing (-r %id %o %st, whole objects) the
// same way; and the queue summary by user (-S user). Reports the time to
// the last line and the time per step; the growth from 10,000 to 100,000
// steps must stay linear.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "queries/QueryJobQueueSummary.h"
#include "queries/QueryJobs.h"
#include "daemon/cm.h"
#include "steps/cmJob.h"
#include "steps/cmStep.h"
#include "config/CvConfig.h"
#include "cvq.h"
#include "cvq_format.h"
#include "cvq_options.h"
#include "fwork/AllCommands.h"
#include "sdo/CvStream.h"
#include "job/CvQueryJobQueueSummary.h"
#include "job/CvQueryJobs.h"
#include "job/JobSummary.h"
#include "job/Node.h"
#include "job/QueryParms.h"
#include "job/Task.h"
#include "util/FileDesc.h"
#include "util/Printer.h"
#include "util/PrinterObj.h"

namespace {

constexpr int kStepsPerJob = 10;

struct Cluster {
    Cluster() {
        char pattern[] = "/tmp/cvqbenchXXXXXX";
        dir = mkdtemp(pattern);
        const std::string path = dir + "/Corv_config";
        std::ofstream(path) << "LOG_DIRECTORY = " << dir << "\nCOMM_DIRECTORY = " << dir << "\n";
        setenv("CORV_CONFIG", path.c_str(), 1);
        CvConfig::clear_configuration();
        daemon = new cm;
        daemon->init_params();
        listing = new Printer(new PrinterToFile(fopen("/dev/null", "a"), nullptr, 1), D_ALWAYS);
    }
    // Grows the queue to `steps` steps.
    void fill(int steps) {
        while (filed < steps) {
            auto* job = new cmJob;
            job->get_ref(nullptr);
            const int number = filed / kStepsPerJob + 1;
            job->id(("bench." + std::to_string(number)).c_str());
            job->name("bench");
            job->number(number);
            job->queued(1700000000 + number);
            job->scheddHost("bench");
            job->credential().uname(("user" + std::to_string(number % 100)).c_str());
            for (int i = 0; i < kStepsPerJob; ++i) {
                auto* step = new cmStep;
                step->stepVars().jobClass = "batch";
                auto* node = new Node;
                node->addTask(new Task);
                step->addNode(node);
                job->addStep(step);
            }
            UiLink<JobStep>* link = nullptr;
            for (JobStep* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link)) {
                string key = s->id();
                daemon->global_steppath.enqueue(static_cast<cmStep*>(s), &key);
                ++filed;
            }
        }
    }
    std::string dir;
    cm* daemon = nullptr;
    Printer* listing = nullptr;
    int filed = 0;
};

Cluster& cluster() {
    static Cluster* c = new Cluster;
    return *c;
}

// One query of every step and its standard listing, or (`raw`) its raw
// listing of three categories.
void query_and_list(bool raw) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
    FileDesc client_fd(fds[0]), server_fd(fds[1]);
    CvStream client(&client_fd, XDR_ENCODE);
    CvQueryJobs query;
    query.setRequest(QUERY_ALL, nullptr, ALL_DATA, CMD_FROM_USER);
    if (!raw) query.setFieldList(standard_field_list(0));
    client.route(static_cast<Element&>(query.parms()));
    client.endofrecord(TRUE);
    std::thread server([&] {
        CvStream stream(&server_fd, XDR_DECODE);
        stream.set_route_flag(QueryJobsCmd);
        QueryJobs q(stream, nullptr);
        q.do_command();
    });
    client.decode();
    query.readAnswer(client);
    Printer* previous = Printer::setDefPrinter(cluster().listing);
    init_default_disp_recs();
    first_trip = 1;
    Job* first = query.nextObj();
    static char id[] = "%id", owner[] = "%o", state[] = "%st";
    char* words[] = {id, owner, state, nullptr};
    int categories[CVQ_FORMAT_LIST_MAXSIZE], count = 0;
    if (raw) GetJobFormatList(words, categories, CVQ_FORMAT_LIST_MAXSIZE, &count);
    if (first) DisplayJobInfo(&query, first, INT_MAX, categories, count, raw ? QRY_RAW : QRY_STD, QRY_REGULAR, 0);
    Printer::setDefPrinter(previous);
    server.join();
}

// One summary query by user and its lines.
void summarize() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
    FileDesc client_fd(fds[0]), server_fd(fds[1]);
    CvStream client(&client_fd, XDR_ENCODE);
    CvQueryJobQueueSummary query;
    query.setRequest(QUERY_USER, nullptr, ALL_DATA, CMD_FROM_USER);
    client.route(static_cast<Element&>(query.parms()));
    client.endofrecord(TRUE);
    std::thread server([&] {
        CvStream stream(&server_fd, XDR_DECODE);
        stream.set_route_flag(QueryJobQueueSummaryCmd);
        QueryJobQueueSummary q(stream, nullptr);
        q.do_command();
    });
    client.decode();
    query.readAnswer(client);
    Printer* previous = Printer::setDefPrinter(cluster().listing);
    DisplayJobSummaryInfo(&query, query.nextObj(), INT_MAX, QRY_USER);
    Printer::setDefPrinter(previous);
    server.join();
}

void report_per_step(benchmark::State& state, int steps) {
    state.SetItemsProcessed(state.iterations() * steps);
    state.counters["time_per_step"] =
        benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}

void BM_CvqRawListing(benchmark::State& state) {
    const int steps = static_cast<int>(state.range(0));
    cluster().fill(steps);
    for (auto _ : state) query_and_list(true);
    report_per_step(state, steps);
}
BENCHMARK(BM_CvqRawListing)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CvqSummaryByUser(benchmark::State& state) {
    const int steps = static_cast<int>(state.range(0));
    cluster().fill(steps);
    for (auto _ : state) summarize();
    report_per_step(state, steps);
}
BENCHMARK(BM_CvqSummaryByUser)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CvqStandardListing(benchmark::State& state) {
    const int steps = static_cast<int>(state.range(0));
    cluster().fill(steps);
    for (auto _ : state) query_and_list(false);
    report_per_step(state, steps);
}
BENCHMARK(BM_CvqStandardListing)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
