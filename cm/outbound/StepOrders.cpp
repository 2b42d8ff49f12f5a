// The step orders to schedds: each one's payload, acknowledgement and retry
// answer. What an order sends is copied out of the step under its read lock;
// the stream is written and read with no step lock held.
#include "StepOrders.h"

#include "machines/cmMachine.h"
#include "steps/cmStep.h"
#include "fwork/Acknowledgement.h"
#include "sdo/CvStream.h"
#include "config/MachineQueue.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"
#include "util/i64toi32.h"

namespace {

const char* target_of(OutboundTransAction* t) {
    // A transaction may not be on a queue yet, or its queue may have no machine; the log lines
    // then show an empty name.
    MachineQueue* q = t->queue();
    return q && q->machine() ? q->machine()->name.data() : "";
}

// Ends the record and reads the answer; the result fails unless it is 1.
void finish_tested(OutboundTransAction* t, const char* send_failure, const char* ack_failure, const char* label) {
    CvStream& s = *t->getStream();
    if (!t->noteResult(s.endofrecord(TRUE))) {
        // The same two arguments serve two kinds of format. With a label, "Cannot send %s data to
        // schedd on %s" takes the label and the target. With a null label the format has a single
        // %s, filled by the target, and the second argument is ignored. A caller that passes a
        // label must therefore give formats with two %s.
        dprintfx(D_ALWAYS, send_failure, label ? label : target_of(t), target_of(t));
        return;
    }
    int ack = -1;
    if (!t->noteResult(cv_read_ack(s, ack))) {
        dprintfx(D_ALWAYS, ack_failure, label ? label : target_of(t), target_of(t));
        return;
    }
    // Here the exchange itself worked but the schedd answered something other than 1, so the
    // status that noteResult left is overruled.
    if (ack != 1) t->setStatus(0);
}

}  // namespace

int bounded_order_reinit(OutboundTransAction* t, int attempts, const char* step_id, const char* target) {
    // With the bound at 6, attempts 1 to 5 give RETRY and 6 gives DEQUEUE. The answer depends only
    // on the count passed in; nothing is remembered here between calls.
    if (attempts < kScheddOrderMaxAttempts) return OutboundTransAction::RETRY;
    dprintfx(D_ALWAYS, "%s (%d) for step %s to %s given up after %d failed deliveries.\n",
             transaction_name(static_cast<AllCommands>(t->command())), t->command(), step_id, target, attempts);
    return OutboundTransAction::DEQUEUE;
}

// ---- flags ----

void JobFlagsCommand::do_command() {
    string id = cm_step->id();
    dprintfx(D_CM, "Sent JOB_FLAGS (%d) for %s\n", command(), id.data());
    cm_step->lockRead();
    // Only the bits of the transient mask go out; other flags set on the step stay on this side.
    int flags = static_cast<int>(cm_step->flags() & Step::FLAG_CM_TRANSIENT_MASK);
    // The times are narrowed to 32 bits because route32 sends them in that width below.
    long user_hold_total = i64toi32(cm_step->userHoldTime());
    long user_hold_start = i64toi32(cm_step->preemptionAndHold().user_hold_start);
    long system_hold_start = i64toi32(cm_step->preemptionAndHold().system_hold_start);
    cm_step->unlock();
    dprintfx(D_CM, "Sending _flags value %x for %s to Schedd\n", flags, id.data());
    // The record grows with the peer's version. A schedd at 159 gets the id and flags, one at 160
    // also the two user hold times, and one at 161 the system hold start as well. A new field has
    // to go at the end behind its own version test, or older schedds would read the record
    // wrongly.
    const int version = remoteVersion();
    bool ok = noteResult(stream->route(id)) && noteResult(stream->route(flags));
    if (ok && version >= 160) ok = noteResult(stream->route32(user_hold_total)) && noteResult(stream->route32(user_hold_start));
    if (ok && version >= 161) ok = noteResult(stream->route32(system_hold_start));
    if (!ok) {
        dprintfx(D_ALWAYS, "Cannot send JOB_FLAGS data to schedd on %s\n", targetHost());
        return;
    }
    // The null label selects the formats with one %s, which name the target alone.
    finish_tested(this, "Cannot send JOB_FLAGS data to schedd on %s\n", "Error receiving JOB_FLAGS ack from %s\n", nullptr);
}

int JobFlagsCommand::reInit(int attempts) { return bounded_order_reinit(this, attempts, cm_step->id().data(), targetHost()); }

// ---- priority ----

void JobPrioCommand::do_command() {
    string id = cm_step->id();
    dprintfx(D_CM, "Sent JOB_PRIO (%d) for %s\n", command(), id.data());
    cm_step->lockRead();
    int prio = cm_step->prio();
    cm_step->unlock();
    // The record is left open here; finish_tested ends it and waits for the answer.
    if (!noteResult(stream->route(id)) || !noteResult(stream->route(prio))) {
        dprintfx(D_ALWAYS, "Cannot send JOB_PRIO data to schedd on %s\n", targetHost());
        return;
    }
    finish_tested(this, "Cannot send JOB_PRIO data to schedd on %s\n", "Error receiving JOB_PRIO ack from %s\n", nullptr);
}

int JobPrioCommand::reInit(int attempts) { return bounded_order_reinit(this, attempts, cm_step->id().data(), targetHost()); }

// ---- terminate ----

void JobTerminateCommand::do_command() {
    // Any type other than TERMINATE_BY_REMOVE is logged as a vacate. The label serves the log
    // only; the schedd gets the type itself.
    const char* label = term_type != TERMINATE_BY_REMOVE ? "JOB_VACATE" : "JOB_REMOVE";
    cm_step->lockRead();
    string id = cm_step->id();
    cm_step->unlock();
    dprintfx(D_CM, "Sent %s (%d) for %s by %s\n", label, command(), id.data(), user_name.data());
    int type = term_type;
    if (!noteResult(stream->route(id)) || !noteResult(stream->route(user_name)) || !noteResult(stream->route(type))) {
        dprintfx(D_ALWAYS, "Cannot send %s data to schedd on %s\n", label, targetHost());
        return;
    }
    // This order passes its label, so both formats carry two %s: the label first, then the target.
    finish_tested(this, "Cannot send %s data to schedd on %s\n", "Error receiving %s ack from %s\n", label);
}

int JobTerminateCommand::reInit(int attempts) {
    return bounded_order_reinit(this, attempts, cm_step->id().data(), targetHost());
}

// ---- eligibility ----

void JobEligibleCommand::do_command() {
    string id = cm_step->id();
    dprintfx(D_CM, "Sent JOB_ELIGIBLE_TIME (%d) for %s\n", command(), id.data());
    cm_step->lockRead();
    int when = i64toi32(cm_step->eligible());
    cm_step->unlock();
    // The record is ended here and not through finish_tested, since that would wait for an answer
    // this order does not expect. Success therefore means only that the data was sent, not that
    // the schedd took it.
    if (!noteResult(stream->route(id)) || !noteResult(stream->route(when)) || !noteResult(stream->endofrecord(TRUE)))
        dprintfx(D_ALWAYS, "Cannot send JOB_ELIGIBLE_TIME data to schedd on %s\n", targetHost());
}

int JobEligibleCommand::reInit(int attempts) {
    return bounded_order_reinit(this, attempts, cm_step->id().data(), targetHost());
}

// ---- not run ----

JobNotRunCommand::JobNotRunCommand(cmStep* step) : OutboundTransAction(JobNotRunCmd, CvStreamSocket), cm_step(step) {
    // Both values are taken now, while the caller's step is certainly there; do_command and reInit
    // work from these copies alone.
    stepid = step->id();
    step->getMessages(messages);   // under the messages read lock
}

void JobNotRunCommand::do_command() {
    dprintfx(D_CM, "Sent JOB_NOTRUN (%d) for %s\n", command(), stepid.data());
    if (!noteResult(stream->route(stepid)) || !noteResult(stream->route(messages))) {
        dprintfx(D_ALWAYS, "Cannot send JOB_NOTRUN data to schedd on %s\n", target_of(this));
        return;
    }
    finish_tested(this, "Cannot send JOB_NOTRUN data to schedd on %s\n", "Error receiving JOB_NOTRUN ack from %s\n",
                  nullptr);
}

// Uses the copied id, unlike the orders that ask cm_step, because the step may be gone by the time
// a delivery fails.
int JobNotRunCommand::reInit(int attempts) { return bounded_order_reinit(this, attempts, stepid.data(), target_of(this)); }

// ---- preempt and resume ----

void PreemptJobOutboundTransaction::do_command() {
    // The step to be preempted goes first and the one it makes room for second. Both are plain
    // strings, so swapping them would go unnoticed here.
    if (!noteResult(stream->route(preempt_stepid)) || !noteResult(stream->route(preempting_step_stepid)) ||
        !noteResult(stream->route(adapter_preemptable))) {
        dprintfx(D_ALWAYS, "Cannot send Preempt command data to schedd on %s\n", target_of(this));
        return;
    }
    finish_tested(this, "Cannot send Preempt command data to schedd on %s\n",
                  "Error receiving Preempt command ack from %s\n", nullptr);
}

int PreemptJobOutboundTransaction::reInit(int attempts) {
    // The give-up line names the preempted step, not the one that needed its place.
    return bounded_order_reinit(this, attempts, preempt_stepid.data(), target_of(this));
}

void ResumeJobOutboundTransaction::do_command() {
    if (!noteResult(stream->route(resume_stepid))) {
        dprintfx(D_ALWAYS, "Cannot send Resume command data to schedd on %s\n", target_of(this));
        return;
    }
    finish_tested(this, "Cannot send Resume command data to schedd on %s\n",
                  "Error receiving Resume command ack from %s\n", nullptr);
}

int ResumeJobOutboundTransaction::reInit(int attempts) {
    return bounded_order_reinit(this, attempts, resume_stepid.data(), target_of(this));
}

// ---- reservation binding ----

void JobBindOutboundTransaction::do_command() {
    dprintfx(D_RESERVATION,
             "RES: JobBindOutboundTransaction::do_command: step %s: Update Schedd with reservation_id=%s.\n",
             stepid.data(), reservation_id.data());
    // Each field is routed on its own so that the log tells which one failed; the return keeps
    // later fields out of a broken record.
    if (!noteResult(stream->route(stepid))) {
        dprintfx(D_ALWAYS, "RES: JobBindOutboundTransaction::do_command: Error routing stepid.\n");
        return;
    }
    if (!noteResult(stream->route(reservation_id))) {
        dprintfx(D_ALWAYS, "RES: JobBindOutboundTransaction::do_command: Error routing reservation_id.\n");
        return;
    }
    if (!noteResult(stream->route(method))) {
        dprintfx(D_ALWAYS, "RES: JobBindOutboundTransaction::do_command: Error routing step reservation_binding_method.\n");
        return;
    }
    if (!noteResult(stream->endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, "RES: JobBindOutboundTransaction::do_command: Error routing endofrecord.\n");
        return;
    }
    // Only a failed read is noted. An answer of 0, which finish_tested would turn into a failure,
    // leaves this order delivered.
    int ack = -1;
    if (!noteResult(cv_read_ack(*stream, ack)))
        dprintfx(D_ALWAYS, "RES: JobBindOutboundTransaction::do_command: Error receiving ack from Schedd. ack=%d.\n", ack);
}

int JobBindOutboundTransaction::reInit(int attempts) {
    return bounded_order_reinit(this, attempts, stepid.data(), target_of(this));
}
