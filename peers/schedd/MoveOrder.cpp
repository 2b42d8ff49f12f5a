#include "MoveOrder.h"

#include "util/PeerText.h"
#include "util/Printer.h"
#include "fwork/Acknowledgement.h"
#include "process/ConnectionServer.h"
#include "sdo/CvStream.h"
#include "fwork/RouteWords.h"
#include "security/PeerAuthoriser.h"
#include "job/CvHoldParms.h"
#include "Schedd.h"

namespace {

// The daemon's exemption of a move-job release (HoldCommand's cmd_flag).
constexpr int kDaemonRelease = 2;

bool from_daemon() {
    const ConnectionPeer* peer = cv_connection_peer();
    return peer && peer->authoriser && peer->configured && peer->authoriser->is_daemon(peer->origin);
}

}  // namespace

void MoveOrderTransaction::do_command() {
    string job_id, cluster;
    if (!stream->route(job_id) || !stream->route(cluster)) {
        dprintfx(D_ALWAYS, "Corv_schedd: a malformed move order is dropped.\n");
        setStatus(0);
        return;
    }
    if (!noteResult(finish_request())) return;
    if (!from_daemon()) {
        dprintfx(D_ALWAYS, "Corv_schedd: a move order for job %s not sent by a daemon of the cluster is refused.\n",
                 peer_text(job_id).data());
        noteResult(send_ack(0));
        return;
    }
    dprintfx(D_ALWAYS, "Corv_schedd: the move of job %s to cluster %s is refused: no multicluster is configured.\n",
             peer_text(job_id).data(), peer_text(cluster).data());
    noteResult(send_ack(0));
    Schedd::theSchedd->releaseMoveHold(job_id.data());
}

MoveHoldReleaseTransaction::MoveHoldReleaseTransaction(std::string job_id)
    : OutboundTransAction(HoldCmd, CvStreamSocket), job_id_(std::move(job_id)) {
    setDaemonKind(CV_XactSchedd);
}

void MoveHoldReleaseTransaction::do_command() {
    CvHoldParms parms(CMD_FROM_SCHEDD);
    parms.type = CV_HOLD_REL_MOVE_JOB;
    parms.cmd_flag = kDaemonRelease;
    parms.job_list.insert(string(job_id_.c_str()));
    parms.messages = "The job's move was refused by its schedd.";
    int ack = -1;
    if (!noteResult(stream->route(parms) && stream->endofrecord(TRUE) && cv_read_ack(*stream, ack))) return;
    if (ack != 0) {
        dprintfx(D_ALWAYS, "Corv_schedd: the central manager answered %d to the move-job release of job %s.\n", ack,
                 job_id_.c_str());
        return;
    }
    dprintfx(D_ALWAYS, "Corv_schedd: the move-job hold of job %s is released.\n", job_id_.c_str());
}

void enterMoveOrder(CommandTable& table) {
    table.enter(MoveJobCmd, transaction_name(MoveJobCmd), CommandDriver<MoveOrderTransaction>::run);
}
