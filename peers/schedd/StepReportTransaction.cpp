/*
 * Carries the schedd's outgoing messages: step reports to the central manager and orders to the
 * startds. A report leaves the job queue only after an answer of 1, and its failed deliveries are
 * retried without a limit. An order is given up after a fixed number of attempts; the outcome of a
 * start, a verification, a suspension or a resumption goes back to the schedd, while that of a
 * kill is only logged.
 */
#include "StepReportTransaction.h"

#include "Schedd.h"
#include "fwork/Acknowledgement.h"
#include "fwork/RouteWords.h"
#include "sdo/CvStream.h"
#include "util/Printer.h"

namespace {

// A startd that cannot be reached for this many deliveries (the queue's
// retry delay apart) has the step refused.
constexpr int kStartdAttempts = 6;

}  // namespace

// The base class is initialised before the members, so the code is read from `report` before the
// report is moved away.
StepReportTransaction::StepReportTransaction(StepReport report, JobQueue& queue)
    : OutboundTransAction(static_cast<AllCommands>(report.code), CvStreamSocket),
      report_(std::move(report)),
      queue_(queue) {
    setDaemonKind(CV_XactSchedd);
}

void StepReportTransaction::do_command() {
    string id(report_.step_id.c_str());
    int dispatch = static_cast<int>(report_.dispatch);
    // The suspension's reports carry the step id alone.
    const bool id_only = command() == JobPreemptedCmd || command() == JobResumedCmd;
    // The chain stops at the first field that fails. A completed step sends id, dispatch and
    // value; a preempted one sends the id and nothing else.
    bool sent = stream->route(id) && (id_only || stream->route(dispatch));
    if (sent && (command() == JobCompletedCmd || command() == JobVacatedCmd)) sent = stream->route(report_.value);
    if (sent && command() == JobRejectedCmd) {
        string machine(report_.machine.c_str());
        sent = stream->route(machine);
    }
    int ack = -1;
    // A delivery that fails here returns with the report still in the queue.
    if (!noteResult(sent && stream->endofrecord(TRUE) && cv_read_ack(*stream, ack))) return;
    if (ack != 1) {
        dprintfx(D_ALWAYS, "Corv_schedd: the central manager answered %d to %s for step %s.\n", ack,
                 transaction_name(command()), report_.step_id.c_str());
        // The exchange itself worked, but an answer other than 1 has to count as a failed
        // delivery, or the report would not be sent again.
        setStatus(0);
        return;
    }
    std::string error;
    // The central manager has taken the report by now, so a failure to drop it is logged and does
    // not fail the delivery.
    if (!queue_.dropReport(report_.sequence, error) && !error.empty())
        dprintfx(D_ALWAYS, "Corv_schedd: the report %s for step %s stays in the queue: %s\n",
                 transaction_name(command()), report_.step_id.c_str(), error.c_str());
    dprintfx(D_ALWAYS, "Corv_schedd: %s for step %s sent.\n", transaction_name(command()), report_.step_id.c_str());
}

// `order` must not be null. The step id is read through `order_`, which is declared before
// `step_id_` and so already holds the pointer moved out of the parameter.
StartdOrderTransaction::StartdOrderTransaction(std::shared_ptr<const EncodedStarterOrder> order, std::string machine)
    : OutboundTransAction(InitiateJobCmd, CvStreamSocket),
      order_(std::move(order)),
      step_id_(order_->stepId()),
      machine_(std::move(machine)) {
    setDaemonKind(CV_XactSchedd);
}

// `order_` stays null here, which is how the other methods tell these orders from a start.
StartdOrderTransaction::StartdOrderTransaction(AllCommands code, std::string step_id, std::string machine,
                                               long dispatch)
    : OutboundTransAction(code, CvStreamSocket),
      step_id_(std::move(step_id)),
      machine_(std::move(machine)),
      dispatch_(dispatch) {
    setDaemonKind(CV_XactSchedd);
}

void StartdOrderTransaction::do_command() {
    if (!order_) {
        string id(step_id_.c_str());
        int ack = -1;
        const bool asked = stream->route(id) && (command() != VerifyJobCmd || stream->route(dispatch_));
        if (!noteResult(asked && stream->endofrecord(TRUE) && cv_read_ack(*stream, ack))) return;
        if (command() == VerifyJobCmd)
            Schedd::theSchedd->stepVerified(step_id_, machine_, ack != 0);
        else if (command() == JobPreemptCmd || command() == JobResumeCmd)
            Schedd::theSchedd->machineAnswered(step_id_, machine_, static_cast<AllCommands>(command()), ack);
        else
            dprintfx(D_ALWAYS, "Corv_schedd: the startd on %s answered %d to the kill of step %s.\n", machine_.c_str(),
                     ack, step_id_.c_str());
        return;
    }
    if (!noteResult(order_->write(*stream) && stream->endofrecord(TRUE))) return;
    // The order has gone out; the stream is turned round to read the answer.
    stream->decode();
    int accepted = -1;
    string reason;
    // If the answer cannot be read, the schedd is told neither accepted nor refused, since the
    // startd may have taken the start.
    if (!noteResult(stream->route(accepted) && stream->route(reason) && stream->skiprecord())) return;
    if (accepted == 1) {
        dprintfx(D_ALWAYS, "Corv_schedd: step %s handed to the startd on %s.\n", step_id_.c_str(), machine_.c_str());
        Schedd::theSchedd->startAccepted(step_id_, machine_);
        return;
    }
    Schedd::theSchedd->startRefused(step_id_, machine_, reason.data());
}

// A start order sent before may have been carried out with its answer lost
// (the startd died as it answered), and the step's end may have come in
// from the startd's successor since: the order is not sent again then.
bool StartdOrderTransaction::stillWanted() {
    // The schedd is asked only about a start that was sent before; first deliveries and orders
    // without a starter order go out unasked.
    if (!order_ || !sent_before_ || Schedd::theSchedd->startStillWanted(step_id_, machine_, order_->dispatch()))
        return true;
    dprintfx(D_ALWAYS, "Corv_schedd: the start of step %s on %s is not sent again: the step no longer waits to "
             "start there.\n", step_id_.c_str(), machine_.c_str());
    return false;
}

int StartdOrderTransaction::reInit(int attempts) {
    sent_before_ = true;
    // With a limit of 6, attempts 1 to 5 are retried and the sixth gives the order up.
    if (attempts < kStartdAttempts) return RETRY;
    dprintfx(D_ALWAYS, "Corv_schedd: the startd on %s cannot be reached for step %s.\n", machine_.c_str(),
             step_id_.c_str());
    if (order_) Schedd::theSchedd->startRefused(step_id_, machine_, "the startd cannot be reached");
    // A startd that stays unreachable lost its steps as a dead one did.
    if (command() == VerifyJobCmd) Schedd::theSchedd->stepVerified(step_id_, machine_, false);
    // Its verification has the step vacated there; the suspension does not
    // wait for it.
    if (command() == JobPreemptCmd || command() == JobResumeCmd)
        Schedd::theSchedd->machineAnswered(step_id_, machine_, static_cast<AllCommands>(command()), 0);
    return DEQUEUE;
}
