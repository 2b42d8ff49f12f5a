// The migration orders the cycle sends to a step's schedd: the start of a
// booked migration and the failed end of one that could not start.
#include "MigrationOrders.h"

#include <cerrno>

#include "ScheddOrderRoute.h"
#include "StepOrders.h"
#include "steps/cmStep.h"
#include "config/Machine.h"
#include "config/MachineQueue.h"
#include "fwork/Acknowledgement.h"
#include "sdo/CvStream.h"
#include "util/Printer.h"

CmMigrateStartOutboundTransaction::CmMigrateStartOutboundTransaction(cmStep* step)
    : OutboundStepTransAction(MigrateStartCmd, CvStreamSocket, step) {
    stamp_schedd_order(*this);
}

void CmMigrateStartOutboundTransaction::do_command() {
    EncodedPayload payload;
    cm_step->lock();
    // The id is copied while the lock is held, so the messages below can still use it after the
    // unlock.
    string step_id = cm_step->id();
    CvStream& s = payload.stream();
    bool encoded = s.route(step_id) != 0;
    if (!encoded)
        dprintfx(D_ALWAYS, "%s Could not send step id for migrate start, errno=%d.\n", step_id.data(), errno);
    // After a failed step id the && skips both the step and finish(), yet control still reaches
    // the unlock below.
    encoded = encoded && s.route(static_cast<Element&>(*cm_step)) != 0 && payload.finish();
    cm_step->unlock();
    // From here on no step lock is held while the schedd is written or read.
    if (!encoded || !noteResult(payload.writeTo(*stream)) || !noteResult(stream->endofrecord(TRUE))) {
        // A failed encoding gets here without any noteResult call having seen it, so the status
        // has to be set to 0 by hand.
        setStatus(0);
        dprintfx(D_ALWAYS, "Cannot send migrate start command to schedd on %s for step %s.\n", targetHost(),
                 step_id.data());
        return;
    }
    int ack = -1;
    const bool read = noteResult(cv_read_ack(*stream, ack)) != 0;
    // Whatever a failed read left in ack must not pass for an answer; with -1 the test below
    // treats silence like a refusal, and only a 1 that was really read keeps the migration.
    if (!read) ack = -1;
    if (ack != 1) giveMigrationBack("returned from", ack);
}

int CmMigrateStartOutboundTransaction::reInit(int attempts) {
    const string step_id = cm_step->id();
    const int answer = bounded_order_reinit(this, attempts, step_id.data(), targetHost());
    // A start that never reached the schedd leaves nothing migrating.
    if (answer == DEQUEUE) giveMigrationBack("given up by", -1);
    return answer;
}

void CmMigrateStartOutboundTransaction::giveMigrationBack(const char* why, int ack) {
    cm_step->lock();
    const string step_id = cm_step->id();
    // Both do_command and reInit can call this for one order, so resources are freed only while
    // the step still shows a migration in progress or holds migration nodes.
    if (cm_step->migration_in_progress > 0 || cm_step->hasMigrationNodes()) cm_step->freeMigrationResource();
    cm_step->unlock();
    dprintfx(D_ALWAYS, "%s Ack = %d %s migrate startup transaction. Migration can not proceed.\n", step_id.data(), ack,
             why);
}

MigrateUpdateOutboundTransaction::MigrateUpdateOutboundTransaction(const MigrateUpdateData& data)
    : OutboundTransAction(MigrateUpdateCmd, CvStreamSocket) {
    stamp_schedd_order(*this);
    record.stepId = data.stepId;
    record.event = data.event;
    record.sendingProcess = data.sendingProcess;
    record.migrateReturnCode = data.migrateReturnCode;
    record.migrateStartTime = data.migrateStartTime;
    record.migrateEndTime = data.migrateEndTime;
    record.migrateStatus = data.migrateStatus;
    record.message = data.message;
}

void MigrateUpdateOutboundTransaction::do_command() {
    // The host serves the messages only; it is empty when the order has no queue or the queue has
    // no machine.
    const char* host = queue() && queue()->machine() ? queue()->machine()->name.data() : "";
    if (!noteResult(record.routeFields(*stream)) || !noteResult(stream->endofrecord(TRUE))) {
        setStatus(0);
        dprintfx(D_ALWAYS, "Cannot send migrate update for step %s to schedd on %s.\n", record.stepId.data(), host);
        return;
    }
    int ack = -1;
    // The value of the acknowledgement is not examined: a failed read counts against the delivery
    // through noteResult, while any number that arrives is accepted.
    if (!noteResult(cv_read_ack(*stream, ack)))
        dprintfx(D_ALWAYS, "Error receiving migrate update ack from %s\n", host);
}

int MigrateUpdateOutboundTransaction::reInit(int attempts) {
    // With kRetryLimit at 3, attempts 1, 2 and 3 answer RETRY and attempt 4 answers DEQUEUE, so an
    // update is delivered at most four times.
    if (attempts <= kRetryLimit) return RETRY;
    const char* host = queue() && queue()->machine() ? queue()->machine()->name.data() : "";
    dprintfx(D_ALWAYS, "MigrateUpdate (%d) for step %s to %s given up after %d failed deliveries.\n", command(),
             record.stepId.data(), host, attempts);
    return DEQUEUE;
}
