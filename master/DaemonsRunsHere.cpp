#include "DaemonsRunsHere.h"

#include "Master.h"
#include "config/ConfigKeywords.h"
#include "config/CvCluster.h"
#include "config/MachineQueue.h"
#include "fwork/AllCommands.h"
#include "fwork/RouteWords.h"
#include "sdo/CvStream.h"
#include "util/Printer.h"

namespace {

// The central manager may not listen yet: it is started after the master
// has read its configuration.
constexpr int kRetryDelayMs = 5000;

}  // namespace

SendCMDaemonsRunsHereOutboundTransaction::SendCMDaemonsRunsHereOutboundTransaction(int startd, int schedd)
    : OutboundTransAction(::SendDaemonsRunsHereCmd, CvStreamSocket), startd_runs(startd), schedd_runs(schedd) {
    setDaemonKind(CV_XactMaster);
}

void SendCMDaemonsRunsHereOutboundTransaction::do_command() {
    if (!noteResult(stream->route(startd_runs))) {
        dprintfx(D_ALWAYS, "Cannot send startd_runs_here to Negotiator\n");
        return;
    }
    if (!noteResult(stream->route(schedd_runs))) {
        dprintfx(D_ALWAYS, "Cannot send schedd_runs_here to Negotiator\n");
        return;
    }
    noteResult(stream->endofrecord(TRUE));
}

void Master::sendDaemonsRunsHere(int startd_runs, int schedd_runs) {
    queueNegotiator(new SendCMDaemonsRunsHereOutboundTransaction(startd_runs, schedd_runs));
}

// The queue to the central manager: its local socket in the communication
// directory first, then its stream port on the machines of the list.
void Master::queueNegotiator(OutboundTransAction* t) {
    CvCluster* c = CvConfig::this_cluster;
    if (!c) {
        t->get_ref(__PRETTY_FUNCTION__);
        t->rel_ref(__PRETTY_FUNCTION__);
        return;
    }
    std::vector<string> hosts;
    const Vector<string>& list = c->get_central_manager_list();
    for (int i = 0; i < list.size(); ++i) hosts.push_back(resolve_host_token(list[i]));
    std::lock_guard<std::mutex> g(cm_queue_mtx_);
    if (!cm_queue_) {
        string target("central manager on ");
        target += hosts.empty() ? string("(none)") : hosts[0];
        cm_queue_ = std::make_unique<MachineQueue>(MachineQueue::CM_QUEUE, nullptr, target);
        cm_queue_->setRetryDelay(kRetryDelayMs);
    }
    string unix_path = commDirectory();
    unix_path += "/Corv_negotiator_stream";
    cm_queue_->setTarget(hosts, c->get_cm_stream_port(), unix_path);
    cm_queue_->enQueue(t);
}
