// cvstatus against a central manager holding 1,000 and 10,000 machines that
// have reported: the machine query transaction copies and encodes every
// machine on one end of a socket pair while the command's side reads them,
// builds the records, sorts them and prints the standard machine listing
// (to /dev/null), up to its last line; and the cluster query, which reads
// every machine under its lock for the totals and answers one record (a
// tenth of the machines unavailable), printed as the cluster summary.
// Reports the time to the last line and the time per machine; the growth
// from 1,000 to 10,000 must stay linear. bench/cvstatus-emulated.sh times
// the programs themselves over emulated machines.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "queries/QueryClusters.h"
#include "queries/QueryMachines.h"
#include "daemon/cm.h"
#include "machines/cmMachine.h"
#include "config/CvConfig.h"
#include "cvstatus.h"
#include "fwork/AllCommands.h"
#include "sdo/CvStream.h"
#include "job/CvQueryClusters.h"
#include "job/CvQueryMachines.h"
#include "job/QueryParms.h"
#include "util/FileDesc.h"
#include "util/Printer.h"
#include "util/PrinterObj.h"

namespace {

struct Cluster {
    Cluster() {
        char pattern[] = "/tmp/cvstatusbenchXXXXXX";
        dir = mkdtemp(pattern);
        const std::string path = dir + "/Corv_config";
        std::ofstream(path) << "LOG_DIRECTORY = " << dir << "\nCOMM_DIRECTORY = " << dir << "\n";
        setenv("CORV_CONFIG", path.c_str(), 1);
        CvConfig::clear_configuration();
        daemon = new cm;
        daemon->init_params();
        listing = new Printer(new PrinterToFile(fopen("/dev/null", "a"), nullptr, 1), D_ALWAYS);
    }
    // Grows the machine table to `count` reported machines.
    void fill(int count) {
        while (machines < count) {
            const std::string name = "node" + std::to_string(machines++) + ".bench";
            auto* m = dynamic_cast<cmMachine*>(Machine::get_machine(name.c_str()));
            if (!m) abort();
            m->set_architecture("x86_64");
            m->set_opsys(machines % 2 ? "Linux" : "Linux2");
            m->set_startd_state(machines % 10 ? "Idle" : "Down");
            m->set_load_average(machines % 300 * 0.37);
            m->setFlag(cmMachine::COLLECTOR_CONTACT, true);
            m->rel_ref(nullptr);
        }
    }
    std::string dir;
    cm* daemon = nullptr;
    Printer* listing = nullptr;
    int machines = 0;
};

Cluster& cluster() {
    static Cluster* c = new Cluster;
    return *c;
}

void query_and_list() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
    FileDesc client_fd(fds[0]), server_fd(fds[1]);
    CvStream client(&client_fd, XDR_ENCODE);
    CvQueryMachines query;
    query.setRequest(QUERY_ALL, nullptr, ALL_DATA, CMD_FROM_USER);
    client.route(static_cast<Element&>(query.parms()));
    client.endofrecord(TRUE);
    std::thread server([&] {
        CvStream stream(&server_fd, XDR_DECODE);
        stream.set_route_flag(QueryMachinesCmd);
        QueryMachines q(stream, nullptr);
        q.do_command();
    });
    client.decode();
    query.readAnswer(client);
    std::vector<MACH_STATUS_SHORT> records;
    for (CvMachine* m = query.nextObj(); m; m = query.nextObj()) records.push_back(CreateMachStatusShort(*m, ""));
    std::stable_sort(records.begin(), records.end(), Name_Comp);
    Printer* previous = Printer::setDefPrinter(cluster().listing);
    const StatusOptions options;
    DisplayShortListing(records, options);
    Printer::setDefPrinter(previous);
    server.join();
}

void BM_CvstatusMachineListing(benchmark::State& state) {
    const int machines = static_cast<int>(state.range(0));
    cluster().fill(machines);
    for (auto _ : state) query_and_list();
    state.SetItemsProcessed(state.iterations() * machines);
    state.counters["time_per_machine"] =
        benchmark::Counter(static_cast<double>(machines), benchmark::Counter::kIsIterationInvariantRate |
                                                              benchmark::Counter::kInvert);
}
void query_and_list_cluster() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
    FileDesc client_fd(fds[0]), server_fd(fds[1]);
    CvStream client(&client_fd, XDR_ENCODE);
    CvQueryClusters query;
    query.setRequest(QUERY_ALL, ALL_DATA);
    client.route(static_cast<Element&>(query.parms()));
    client.endofrecord(TRUE);
    std::thread server([&] {
        CvStream stream(&server_fd, XDR_DECODE);
        stream.set_route_flag(QueryClustersCmd);
        QueryClusters q(stream, nullptr);
        q.do_command();
    });
    client.decode();
    query.readAnswer(client);
    Printer* previous = Printer::setDefPrinter(cluster().listing);
    for (ClusterStatusRecord* r = query.firstObj(); r; r = query.nextObj())
        DisplayClusterShortFormat(CreateClusterStatus(*r), "cm", "cm");
    Printer::setDefPrinter(previous);
    server.join();
}

void BM_CvstatusClusterListing(benchmark::State& state) {
    const int machines = static_cast<int>(state.range(0));
    cluster().fill(machines);
    for (auto _ : state) query_and_list_cluster();
    state.SetItemsProcessed(state.iterations() * machines);
    state.counters["time_per_machine"] =
        benchmark::Counter(static_cast<double>(machines), benchmark::Counter::kIsIterationInvariantRate |
                                                              benchmark::Counter::kInvert);
}

// The machine table only grows: every size runs both queries before the
// next size is filled.
BENCHMARK(BM_CvstatusMachineListing)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CvstatusClusterListing)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CvstatusMachineListing)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CvstatusClusterListing)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
