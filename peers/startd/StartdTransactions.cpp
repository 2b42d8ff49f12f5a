#include "StartdTransactions.h"

#include "RunningStep.h"
#include "Startd.h"
#include "StarterOrder.h"
#include "config/ConfigKeywords.h"
#include "fwork/Acknowledgement.h"
#include "process/ConnectionServer.h"
#include "fwork/RouteWords.h"
#include "sdo/CvStream.h"
#include "job/TaskSpawn.h"
#include "security/PeerAuthoriser.h"
#include "util/PeerText.h"
#include "util/Printer.h"

namespace {

bool from_daemon(const char* what) {
    const ConnectionPeer* peer = cv_connection_peer();
    if (peer && peer->authoriser && peer->authoriser->is_daemon(peer->origin)) return true;
    dprintfx(D_ALWAYS, "Corv_startd: %s refused: only a daemon of the cluster may send it (%s).\n", what,
             peer ? peer_origin_text(peer->origin.address, peer->origin.address_length, peer->origin.host).data() : "unknown peer");
    return false;
}

}  // namespace

void InitiateStepTransaction::do_command() {
    StarterOrder order;
    if (!order.route(*stream)) {
        dprintfx(D_ALWAYS, "Corv_startd: malformed step order, fd = %d.\n", stream->get_fd());
        setStatus(0);
        return;
    }
    const std::string machine = Startd::theStartd->orderedMachine(stream->get_fd());
    std::string reason = from_daemon("a step order") ? Startd::theStartd->startStep(order, machine)
                                                     : std::string("only a daemon of the cluster may start steps");
    if (!noteResult(finish_request())) return;
    stream->encode();
    int accepted = reason.empty() ? 1 : 0;
    string text(reason.c_str());
    noteResult(stream->route(accepted) && stream->route(text) && stream->endofrecord(TRUE));
}

void KillStepTransaction::do_command() {
    string step_id;
    if (!stream->route(step_id)) {
        dprintfx(D_ALWAYS, "Corv_startd: malformed kill order, fd = %d.\n", stream->get_fd());
        setStatus(0);
        return;
    }
    const bool killed = from_daemon("a kill order") && Startd::theStartd->killStep(
                                 step_id.data(), Startd::theStartd->orderedMachine(stream->get_fd()));
    noteResult(send_ack(killed ? 1 : 0));
}

void SuspendStepTransaction::do_command() {
    const bool suspend = command() == JobPreemptCmd;
    string step_id;
    if (!stream->route(step_id)) {
        dprintfx(D_ALWAYS, "Corv_startd: malformed %s order, fd = %d.\n", suspend ? "suspend" : "continue",
                 stream->get_fd());
        setStatus(0);
        return;
    }
    int answer = 0;
    if (from_daemon(suspend ? "a suspend order" : "a continue order")) {
        const std::string machine = Startd::theStartd->orderedMachine(stream->get_fd());
        answer = suspend ? Startd::theStartd->suspendStep(step_id.data(), machine)
                         : Startd::theStartd->continueStep(step_id.data(), machine) ? 1 : 0;
    }
    noteResult(send_ack(answer));
}

void VerifyStartdTransaction::do_command() {
    if (from_daemon("VerifyStartd")) Startd::theStartd->reportMachine(Startd::theStartd->orderedMachine(stream->get_fd()));
}

void MachineOrderTransaction::do_command() {
    if (!noteResult(finish_request())) return;
    if (!from_daemon(transaction_name(command()))) return;
    const std::string machine = Startd::theStartd->orderedMachine(stream->get_fd());
    if (command() == FlushCmd)
        Startd::theStartd->flush(machine);
    else if (command() == DrainCmd)
        Startd::theStartd->drain(machine);
    else
        Startd::theStartd->resume(machine);
}

void StepLimitTransaction::do_command() {
    string step_id;
    int limit_type = 0;
    if (!stream->route(step_id) || !stream->route(limit_type)) {
        dprintfx(D_ALWAYS, "Corv_startd: malformed step limit, fd = %d.\n", stream->get_fd());
        setStatus(0);
        return;
    }
    const bool known = from_daemon("a step limit") && Startd::theStartd->limitReached(
                                 step_id.data(), limit_type, Startd::theStartd->orderedMachine(stream->get_fd()));
    noteResult(send_ack(known ? 1 : 0));
}

void SpawnTaskTransaction::do_command() {
    // Whatever the answer, the connection ends with this transaction: after
    // a start it belongs to the task's output.
    setStatus(0);
    string step_id, command;
    int stdio = 0;
    if (!stream->route(step_id) || !stream->route(command) || !stream->route(stdio) || !finish_request()) {
        dprintfx(D_ALWAYS, "Corv_startd: malformed task request, fd = %d.\n", stream->get_fd());
        return;
    }
    const ConnectionPeer* peer = cv_connection_peer();
    std::unique_ptr<Startd::PendingTask> pending;
    int answer = CV_SPAWN_STEP_NOT_FOUND;
    if (peer)
        answer = Startd::theStartd->startTask(step_id.data(), std::string(command.data(), command.length()),
                                              stream->get_fd(), *peer, pending);
    stream->encode();
    const bool answered = stream->route(answer) && stream->endofrecord(TRUE);
    Startd::theStartd->releaseTask(std::move(pending), answered);
}

void SpawnSshdTransaction::do_command() {
    string step_id;
    if (!stream->route(step_id)) {
        dprintfx(D_ALWAYS, "Corv_startd: malformed sshd request, fd = %d.\n", stream->get_fd());
        setStatus(0);
        return;
    }
    const ConnectionPeer* peer = cv_connection_peer();
    const int answer = peer ? Startd::theStartd->startSshd(step_id.data(), *peer) : CV_SPAWN_STEP_NOT_FOUND;
    noteResult(send_ack(answer));
}

StepStatusReport::StepStatusReport(std::string step_id, std::string line, bool outcome, std::string origin,
                                   std::string kept_file)
    : OutboundTransAction(JobStatusCmd, CvStreamSocket),
      step_id_(std::move(step_id)),
      line_(std::move(line)),
      outcome_(outcome),
      kept_file_(std::move(kept_file)) {
    setDaemonKind(CV_XactStartd);
    setOrigin(string(origin.c_str()));
}

void StepStatusReport::dequeued() {
    if (outcome_ && Startd::theStartd) Startd::theStartd->outcomeLeft(step_id_, origin().data());
    OutboundTransAction::dequeued();
}

void VerifyStepTransaction::do_command() {
    string step_id;
    long dispatch = 0;
    if (!stream->route(step_id) || !stream->route(dispatch)) {
        dprintfx(D_ALWAYS, "Corv_startd: malformed step verification, fd = %d.\n", stream->get_fd());
        setStatus(0);
        return;
    }
    const int answer = from_daemon("a step verification") ? Startd::theStartd->stepKnown(step_id.data(), Startd::theStartd->orderedMachine(stream->get_fd()), dispatch)
                                                          : 0;
    noteResult(send_ack(answer));
}

void StepStatusReport::do_command() {
    string id(step_id_.c_str()), machine(origin().length() ? origin() : official_hostname()), line(line_.c_str());
    int ack = -1;
    if (!noteResult(stream->route(id) && stream->route(machine) && stream->route(line) && stream->endofrecord(TRUE) &&
                    cv_read_ack(*stream, ack)))
        return;
    if (ack != 1) {
        setStatus(0);
        return;
    }
    if (outcome_ && Startd::theStartd) Startd::theStartd->outcomeTaken(kept_file_);
}
