// Checkpoints of the steps this startd runs: the schedd's order
// (JobCkptCmd) goes to the master of this machine as a checkpoint order
// (CkptOrderCmd) with the step's owner's credential; the master's notices
// of the tool's start, or of a start that failed, go on to the step's
// schedd.
#include "StartdCheckpoint.h"

#include "RunningStep.h"
#include "Startd.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "config/Machine.h"
#include "config/MachineQueue.h"
#include "fwork/RouteWords.h"
#include "job/CkptParms.h"
#include "job/CkptUpdateData.h"
#include "job/CkptUpdateOut.h"
#include "process/ConnectionServer.h"
#include "sdo/CvStream.h"
#include "security/PeerAuthoriser.h"
#include "util/OfficialHostname.h"
#include "util/PeerText.h"
#include "util/Printer.h"

namespace {

CvCluster* cluster() { return CvConfig::this_cluster; }

bool from_daemon(const char* what) {
    if (cv_connection_is_daemon()) return true;
    const ConnectionPeer* peer = cv_connection_peer();
    dprintfx(D_ALWAYS, "Corv_startd: %s refused: only a daemon of the cluster may send it (%s).\n", what,
             peer ? peer_origin_text(peer->origin.address, peer->origin.address_length, peer->origin.host).data()
                  : "unknown peer");
    return false;
}

// The step id's schedd host: "<host>.<job>.<step>".
std::string schedd_host_of(const std::string& step_id) {
    const size_t last = step_id.rfind('.');
    const size_t middle = last == std::string::npos || last == 0 ? std::string::npos : step_id.rfind('.', last - 1);
    return middle == std::string::npos ? "" : step_id.substr(0, middle);
}

// The checkpoint order to the master of this machine.
class MasterCheckpointOrder : public OutboundTransAction {
public:
    explicit MasterCheckpointOrder(CkptParms* parms) : OutboundTransAction(CkptOrderCmd, CvStreamSocket), parms_(parms) {
        setDaemonKind(CV_XactStartd);
        parms_->get_ref(__PRETTY_FUNCTION__);
    }
    ~MasterCheckpointOrder() override { parms_->rel_ref(__PRETTY_FUNCTION__); }
    void do_command() override {
        if (noteResult(stream->route(*parms_))) noteResult(stream->endofrecord(TRUE));
    }
    int reInit(int attempts) override { return attempts <= 3 ? RETRY : DEQUEUE; }

private:
    CkptParms* parms_;
};

}  // namespace

std::string Startd::checkpointStep(const StartdCheckpointRequest& request) {
    if (emulation_) return "an emulated machine runs no step processes to checkpoint";
    auto* parms = new CkptParms;
    parms->get_ref(__PRETTY_FUNCTION__);
    {
        std::lock_guard<std::mutex> hold(mtx_);
        auto it = steps_.find(request.step_id);
        if (it == steps_.end() || it->second->step_pid <= 0 || it->second->ended_line) {
            parms->rel_ref(__PRETTY_FUNCTION__);
            return "the step " + request.step_id + " does not run on " + official_hostname().data();
        }
        // The tool runs as the step's owner, as this machine knows him.
        if (!parms->credential.setFromName(it->second->order.owner.data())) {
            parms->rel_ref(__PRETTY_FUNCTION__);
            return "the step's owner is no user of " + std::string(official_hostname().data());
        }
    }
    parms->hasCredential = true;
    parms->stepId = request.step_id.c_str();
    parms->requestingMachine = official_hostname();
    parms->ckptType = request.type;
    parms->yarroJobID = request.tool_job_id.c_str();
    parms->ckptDir = request.ckpt_dir.c_str();
    parms->scheddHost = schedd_host_of(request.step_id).c_str();
    parms->ckptTimeLimit.set(request.hard_limit, request.soft_limit);
    {
        std::lock_guard<std::mutex> hold(mtx_);
        if (!master_) {
            master_ = std::make_unique<MachineQueue>(MachineQueue::MASTER_QUEUE, nullptr, string("master of this machine"));
            string unix_path = commDirectory();
            unix_path += "/Corv_master_stream";
            master_->setTarget({official_hostname()}, cluster() ? cluster()->get_master_stream_port() : 0, unix_path);
            master_->setRetryDelay(2000);
            master_->setTimeout(30000);
        }
        master_->enQueue(new MasterCheckpointOrder(parms));
    }
    dprintfx(D_ALWAYS, "Corv_startd: checkpoint order (kind %d) for step %s to the master.\n", request.type,
             peer_text(request.step_id.c_str()).data());
    parms->rel_ref(__PRETTY_FUNCTION__);
    return "";
}

void Startd::checkpointNotice(CkptUpdateData& notice) {
    const std::string id = notice.stepId.data();
    const std::string host = schedd_host_of(id);
    std::lock_guard<std::mutex> hold(mtx_);
    if (host.empty() || !cluster() || stopping_) return;
    dprintfx(D_ALWAYS, "Corv_startd: checkpoint notice %s for step %s to its schedd.\n", notice.eventName(),
             peer_text(id.c_str()).data());
    scheddQueue(host)->enQueue(new CkptUpdateOut(&notice, CV_XactStartd));
}

void StartdCheckpointOrderIn::do_command() {
    StartdCheckpointRequest request;
    string id, dir, tool_id;
    if (!stream->route(id) || !stream->route(request.type) || !stream->route(dir) || !stream->route(tool_id) ||
        !stream->route(request.soft_limit) || !stream->route(request.hard_limit)) {
        dprintfx(D_ALWAYS, "Corv_startd: malformed checkpoint order, fd = %d.\n", stream->get_fd());
        setStatus(0);
        return;
    }
    request.step_id = id.data();
    request.ckpt_dir = dir.data();
    request.tool_job_id = tool_id.data();
    const std::string reason = from_daemon("a checkpoint order") ? Startd::theStartd->checkpointStep(request)
                                                                 : std::string("only a daemon of the cluster may "
                                                                               "order checkpoints");
    if (!noteResult(finish_request())) return;
    stream->encode();
    int accepted = reason.empty() ? 1 : 0;
    string text(reason.c_str());
    noteResult(stream->route(accepted) && stream->route(text) && stream->endofrecord(TRUE));
}

// Only the master of this machine reports here on the checkpoints it runs.
void StartdCheckpointNoticeIn::do_command() {
    auto* notice = new CkptUpdateData;
    notice->get_ref(__PRETTY_FUNCTION__);
    stream->decode();
    Element* into = notice;
    const bool received = Element::route_decode(*stream, into) != 0;
    finish_request();
    Machine* from = machine();
    const bool local_master = cv_connection_is_daemon() && ((routeFlag() >> 24) & 0xfu) == CV_XactMaster && from &&
                              Machine::nameCompare(from->name.data(), official_hostname().data()) == 0;
    if (!received)
        dprintfx(D_ALWAYS, "Corv_startd: a checkpoint notice that cannot be read is dropped.\n");
    else if (!local_master)
        dprintfx(D_ALWAYS, "Corv_startd: a checkpoint notice not from the master of this machine is dropped.\n");
    else if (notice->event == CkptUpdateData::CKPT_START || notice->event == CkptUpdateData::CKPT_START_FAIL)
        Startd::theStartd->checkpointNotice(*notice);
    notice->rel_ref(__PRETTY_FUNCTION__);
}

void enterStartdCheckpointCommands(CommandTable& table) {
    table.enter(JobCkptCmd, transaction_name(JobCkptCmd), CommandDriver<StartdCheckpointOrderIn>::run);
    table.enter(CkptUpdateCmd, transaction_name(CkptUpdateCmd), CommandDriver<StartdCheckpointNoticeIn>::run);
}
