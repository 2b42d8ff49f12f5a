/*
 * Turns orders and notices from other daemons into calls on the shared Schedd::theSchedd. The
 * start, status, terminate, suspension and not-run transactions read their fields in a fixed
 * order; a failed read is logged, sets status 0 and sends no acknowledgement. Requests with an
 * empty record are finished before anything is answered or carried out. The transactions have no
 * fields of their own: what must last is kept by the Schedd. Where an acknowledgement tells an
 * outcome, it follows the call that decides it.
 */
#include "ScheddOrders.h"

#include <string>
#include <vector>

#include "MachineDownNotice.h"
#include "Schedd.h"
#include "config/Machine.h"
#include "fwork/AllCommands.h"
#include "job/Step.h"
#include "process/ConnectionServer.h"
#include "sdo/CvStream.h"
#include "sdo/Element.h"
#include "util/PeerText.h"
#include "util/Printer.h"

namespace {

void malformed(const char* what, CvStream& s) {
    dprintfx(D_ALWAYS, "Corv_schedd: malformed %s, fd = %d.\n", what, s.get_fd());
}

}  // namespace

void StartOrderTransaction::do_command() {
    string id;
    if (!stream->route(id)) {
        malformed("start order", *stream);
        setStatus(0);
        return;
    }
    // The step record is routed under the start order's own route word
    // (version 3, from the central manager), whatever the header said.
    const RouteFlag_t header_route = stream->route_flag();
    // Keeps the low 24 bits and replaces the top byte: 0x21000012 becomes 0x32000012.
    stream->set_route_flag((header_route & 0xffffffu) | 0x32000000u);
    Element* record = nullptr;
    const int decoded = Element::route_decode(*stream, record);
    // Put back before the result is tested, so that the failure path and the acknowledgement both
    // run under the header's word.
    stream->set_route_flag(header_route);
    if (!decoded) {
        malformed("start order", *stream);
        setStatus(0);
        return;
    }
    Step* step = dynamic_cast<Step*>(record);
    // An element that is no Step gives a null pointer and is answered 0. The record is discarded
    // right after the call, so startStep must copy what it needs and keep no pointer into it.
    const bool taken = step && Schedd::theSchedd->startStep(id.data(), *step);
    discard_new_element(record);
    noteResult(send_ack(taken ? 1 : 0));
}

void StepStatusTransaction::do_command() {
    // The start of the line picks the handling in Schedd::stepStatus: "started " and "rejected "
    // have their own paths, the rest is read as an end. "exited 3" is stored there as the wait
    // status 768, which is 3 shifted left by 8.
    string id, machine, line;
    if (!stream->route(id) || !stream->route(machine) || !stream->route(line)) {
        malformed("step status", *stream);
        setStatus(0);
        return;
    }
    // Answered once the change is stored: 0 has the startd send it again.
    const bool stored = Schedd::theSchedd->stepStatus(id.data(), machine.data(), line.data());
    noteResult(send_ack(stored ? 1 : 0));
}

void TerminateOrderTransaction::do_command() {
    string id, user;
    int term_type = -1;
    if (!stream->route(id) || !stream->route(user) || !stream->route(term_type)) {
        malformed("terminate order", *stream);
        setStatus(0);
        return;
    }
    // Type 0 removes the step and a type above 0 vacates it; a step not yet started is changed by
    // 0 alone. An answer of 1 does not mean a running step has ended, since its kill orders have
    // only been queued by then.
    const bool known = Schedd::theSchedd->terminateStep(id.data(), term_type, user.data());
    noteResult(send_ack(known ? 1 : 0));
}

void SuspensionOrderTransaction::do_command() {
    const bool preempt = command() == JobPreemptCmd;
    string id, preempting;
    int adapter_preemptable = 0;
    // The test on preempt comes first, so a resume order, which carries the step id alone, never
    // waits for the two further fields.
    if (!stream->route(id) || (preempt && (!stream->route(preempting) || !stream->route(adapter_preemptable)))) {
        malformed(preempt ? "preempt order" : "resume order", *stream);
        setStatus(0);
        return;
    }
    // Users send the same codes to the central manager: here only a daemon
    // of the cluster may.
    if (!cv_connection_is_daemon()) {
        // The peer may be null, and the log line then says "unknown peer".
        const ConnectionPeer* peer = cv_connection_peer();
        dprintfx(D_ALWAYS, "Corv_schedd: %s refused: only a daemon of the cluster may send it (%s).\n",
                 transaction_name(command()),
                 peer ? peer_origin_text(peer->origin.address, peer->origin.address_length, peer->origin.host).data()
                      : "unknown peer");
        noteResult(send_ack(0));
        return;
    }
    const bool known = preempt ? Schedd::theSchedd->preemptStep(id.data(), preempting.data(), adapter_preemptable)
                               : Schedd::theSchedd->resumeStep(id.data());
    noteResult(send_ack(known ? 1 : 0));
}

void SendAllJobsTransaction::do_command() {
    Machine* peer = machine();
    // A sender without a machine record is passed on as an empty name, and followsCentralManager
    // decides on that too.
    const std::string sender = peer ? peer->name.data() : "";
    if (!Schedd::theSchedd->followsCentralManager(sender)) {
        finish_request();
        dprintfx(D_ALWAYS,
                 "Corv_schedd: the central manager on %s asks for all jobs, but it is not the active one; refused.\n",
                 peer_text(sender.c_str()).data());
        setStatus(0);
        return;
    }
    if (!noteResult(finish_request())) return;
    stream->encode();
    // sendAllJobs writes the jobs and the ending integer but leaves the record open, so it is
    // closed here, and only if all of them were written.
    noteResult(Schedd::theSchedd->sendAllJobs(*stream) && stream->endofrecord(TRUE));
}

void NotRunTransaction::do_command() {
    string id, messages;
    if (!stream->route(id) || !stream->route(messages)) {
        malformed("not-run notice", *stream);
        setStatus(0);
        return;
    }
    Schedd::theSchedd->stepNotRun(id.data(), messages.data());
    // stepNotRun returns no result, so the notice is answered 1 even for a step that is not in the
    // queue.
    noteResult(send_ack(1));
}

void NotedOrderTransaction::do_command() {
    const unsigned int code = command();
    string id;
    // Every one of these begins with the step id; the machine-down notice
    // carries it and the machines' names as elements.
    std::vector<std::string> machines;
    if (code == MachFailureCmd) {
        if (!read_machine_down_notice(*stream, id, machines)) {
            malformed("machine-down notice", *stream);
            setStatus(0);
            return;
        }
    } else {
        stream->route(id);
    }
    dprintfx(D_ALWAYS, "Corv_schedd: %s for step %s noted.\n", transaction_name(code), peer_text(id).data());
    if (!noteResult(finish_request())) return;
    // This only queues questions to the startds and does not wait for their replies, so it does
    // not hold up the acknowledgement for long.
    if (code == MachFailureCmd) Schedd::theSchedd->machinesDown(id.data(), machines);
    if (code != JobEligibleCmd) noteResult(send_ack(1));
}

void ResynchronisationNoticeTransaction::do_command() {
    if (!noteResult(finish_request())) return;
    if (command() == EnableNegotiatorQueue) {
        dprintfx(D_ALWAYS, "Corv_schedd: the central manager's queue takes this schedd's jobs again.\n");
        noteResult(send_ack(1));
        return;
    }
    // The schedd writes its own empty list and closes the record before it turns the stream round
    // to read the other side's list.
    stream->encode();
    Element* end = Element::allocate_int(0);
    const bool sent = stream->route(*end) && stream->endofrecord(TRUE);
    discard_new_element(end);
    if (!noteResult(sent)) return;
    stream->decode();
    int reservations = 0;
    for (;;) {
        // Starts as null on each turn so that route_decode makes a new element, whose type must be
        // read before it is discarded. Two reservations followed by the integer leave the count at
        // 2, as the integer is not counted.
        Element* e = nullptr;
        if (!noteResult(Element::route_decode(*stream, e))) return;
        const bool last = e->type() == CV_IntegerType;
        discard_new_element(e);
        if (last) break;
        ++reservations;
    }
    noteResult(stream->skiprecord());
    dprintfx(D_ALWAYS, "Corv_schedd: the central manager holds %d reservations; none are kept here.\n", reservations);
}

void DrainOrderTransaction::do_command() {
    if (!noteResult(finish_request())) return;
    const char* name = transaction_name(command());
    if (!cv_connection_is_daemon()) {
        const ConnectionPeer* peer = cv_connection_peer();
        const string from = peer
                                ? peer_origin_text(peer->origin.address, peer->origin.address_length, peer->origin.host)
                                : string("unknown peer");
        dprintfx(D_ALWAYS, "Corv_schedd: %s refused: only a daemon of the cluster may send it (%s).\n", name,
                 from.data());
        return;
    }
    // Any command other than DrainCmd resumes, so this class must serve no third command without a
    // test of its own.
    if (command() == DrainCmd)
        Schedd::theSchedd->drain();
    else
        Schedd::theSchedd->resume();
}
