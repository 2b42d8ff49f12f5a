// The cluster query: the local cluster's record with its machine totals,
// closed by the ending integer.
#include "QueryClusters.h"

#include "QueryClusterFigures.h"
#include "machines/cmMachine.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "fwork/AllCommands.h"
#include "sdo/CvStream.h"
#include "config/ConfigKeywords.h"
#include "job/ClusterStatusRecord.h"
#include "job/QueryParms.h"
#include "sdo/Element.h"
#include "util/Printer.h"

namespace {

constexpr const char* kLabel = "QueryClusters";

// The local cluster is the only one: the record goes once, with no machine.
int send_with(int (*callback)(cmMachine*, void*), void* transaction) { return callback(nullptr, transaction); }

}  // namespace

QueryClusters::~QueryClusters() {
    for (CvMachine* m : unavailable) m->rel_ref(kLabel);
}

void QueryClusters::do_command() {
    dprintfx(D_CM, "Got Query clusters command\n");
    dprintfx(D_FUNC_ENTRY, "@@@ QueryClusters\n");
    QueryParms request(CMD_FROM_USER);
    stream->decode();
    Element* into = &request;
    // A request that cannot be read leaves no flag: the answer is the
    // ending integer alone.
    (void)Element::route_decode(*stream, into);
    CmdT = request.getFlag();
    consolidate();
    stream->encode();
    stream->set_route_flag(0x38000000u | QueryClustersCmd);
    if (CmdT & QUERY_ALL) send_with(send_status_all, this);
    else if (CmdT & QUERY_ENERGY) send_with(send_energy_coeffs, this);
    else dprintfx(D_ALWAYS, "Unknown query machines command type\n");
    send_ending_integer();
    stream->set_route_flag(0);
}

void QueryClusters::consolidate() {
    CvCluster* cluster = CvConfig::this_cluster;
    if (!cluster) return;
    cluster->set_central_manager(official_hostname());
    std::vector<cmMachine*> all = query_figures::machine_table();
    std::vector<MachineFigures> figures;
    figures.reserve(all.size());
    // Only the cluster record carries the unavailable machines.
    const bool copies = (CmdT & QUERY_ALL) != 0;
    for (cmMachine* m : all) {
        CvMachine* copy = nullptr;
        figures.push_back(query_figures::read(*m, copies ? &copy : nullptr));
        if (copy) unavailable.push_back(copy);
    }
    query_figures::release(all);
    cluster->consolidate_machine_info(figures);
}

int QueryClusters::send_status_all(cmMachine*, void* transaction) {
    auto* self = static_cast<QueryClusters*>(transaction);
    CvCluster* cluster = CvConfig::this_cluster;
    int sent = 0;
    if (cluster) {
        const CvCluster::MachineInfo& info = cluster->machine_info();
        auto* record = new ClusterStatusRecord;
        record->get_ref(kLabel);
        record->cluster_name = cluster->name;
        record->central_manager = cluster->get_central_manager();
        for (const std::string& name : info.machines) record->machines.insert(string(name.c_str()));
        for (const std::string& name : info.absent) record->absent.insert(string(name.c_str()));
        record->schedd_total = info.totals.schedd_total;
        record->schedd_avail = info.totals.schedd_avail;
        record->steps_in_queue = info.totals.steps_queued;
        record->startd_total = info.totals.startd_total;
        record->startd_avail = info.totals.startd_avail;
        record->tasks_running = info.totals.tasks_running;
        for (CvMachine* m : self->unavailable) record->add_unavailable(m);
        sent = self->stream->route(static_cast<Element&>(*record));
        record->rel_ref(kLabel);
    }
    self->setStatus(sent);
    if (!sent) dprintfx(D_ALWAYS, "Cannot send cluster\n");
    return sent ? 1 : 0;
}

int QueryClusters::send_energy_coeffs(cmMachine*, void*) {
    // Energy-aware scheduling is not built: no cluster enables it, so there
    // are no coefficients to send.
    return 1;
}
