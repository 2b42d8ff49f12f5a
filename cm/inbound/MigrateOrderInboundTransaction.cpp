/*
 * Takes a schedd's order to migrate a running step and files it for the negotiator. The order is
 * decoded and its step looked up first; then, under the Queues lock and the step's lock, the
 * sender is checked and file_for_migration() either records the order and queues the step or fills
 * in a refusal text. That text is the only result passed between the two functions: empty means
 * filed. A refusal goes back to the schedd, while a filed order marks the queues changed and wakes
 * the negotiator.
 */
#include "MigrateOrderInboundTransaction.h"

#include "base/OrderSender.h"
#include "scheduling/SchedulingServices.h"
#include "steps/JobControlServices.h"
#include "steps/StepsState.h"
#include "steps/cmJob.h"
#include "steps/cmStep.h"
#include "config/Machine.h"
#include "job/MigrateParms.h"
#include "sdo/CvStream.h"
#include "util/Catalog.h"
#include "util/PeerText.h"
#include "util/Printer.h"

namespace {

constexpr const char* kLabel = "virtual void CmMigrateOrderInboundTransaction::do_command()";
constexpr const char* kProgram = "Corv_negotiator";

// Files the step for migration; the refusal in `message` when it cannot
// migrate now. The caller holds Queues and the step.
void file_for_migration(cmStep* step, const MigrateParms& parms, string& message) {
    SchedulingServices* services = SchedulingServices::current();
    // Only a step in STATE_RUNNING can be filed. The state is read under the step's lock, so it
    // cannot change between this test and the enqueue by code that honours that lock.
    if (step->state() != Step::STATE_RUNNING) {
        cv_catmsg(message, 6, 13,
                  "%1$s: 2512-838 Request to checkpoint or migrate job step %2$s is ignored because the job step is "
                  "not running, current state = %3$s.\n",
                  kProgram, step->id().data(), Step::stateName(step->state()));
        return;
    }
    // A second order while one is placed or running would book the step's
    // migration twice.
    cmStep* queued = services ? services->migratingSteps().find_r(step) : nullptr;
    // Only the presence of the step on the queue matters, so the reference from the lookup is
    // returned at once; afterwards the pointer is merely tested for null and not followed.
    if (queued) queued->rel_ref(nullptr);
    if (queued || step->migration_in_progress > 0 || step->hasMigrationNodes()) {
        message.sprintf("%s: Request to migrate job step %s is ignored because the job step is already migrating.\n",
                        kProgram, step->id().data());
        return;
    }
    // The order's hosts and reservation are stored before the step is enqueued, so whoever takes
    // it from the queue finds them complete.
    cmStep::Migration& migration = step->migrationForWrite();
    migration.migrate_from = parms.migrateFrom;
    migration.migrate_to = parms.migrateTo;
    migration.migration_reservation_id = parms.reservationId;
    if (services) services->migratingSteps().enqueue(step);
}

}  // namespace

void CmMigrateOrderInboundTransaction::do_command() {
    if (refused) return;
    MigrateParms parms;
    stream->decode();
    if (!parms.routeFields(*stream)) {
        dprintfx(D_ALWAYS, "MigrateOrder: Cannot receive the migration order.\n");
        return;
    }
    // The step id came over the connection, so the logs use the text peer_text() makes of it; the
    // lookup uses the id as received.
    const string shown = peer_text(parms.stepId.data());
    dprintfx(D_CM, "Recieved migrate order for %s\n", shown.data());
    StepsState* steps_state = steps::state();
    cmStep* step = steps_state ? steps_state->global_steppath.find_r(&parms.stepId) : nullptr;
    if (!step) {
        // Nothing names the schedd to tell: the refusal is only logged.
        string message;
        cv_catmsg(message, 6, 11,
                  "%1$s: 2512-836 Request to checkpoint or migrate job step %2$s is ignored, job step not found.\n",
                  kProgram, shown.data());
        dprintfx(D_ALWAYS, "%s", message.data());
        return;
    }
    JobControlServices* daemon = JobControlServices::current();
    daemon->lockQueues(kLabel);
    step->lock();
    string message;
    // Compared only once the step is locked, and an unknown sender never matches, even if the step
    // has no schedd machine. A wrong sender is logged but gets no failure message, which would
    // otherwise go to the step's real schedd.
    const bool from_schedd = scheddMachine() && step->cm_machine == scheddMachine();
    if (!from_schedd) {
        dprintfx(D_ALWAYS, "MigrateOrder on step %s refused: %s is not the schedd of step %s.\n", step->id().data(),
                 machine() ? peer_text(machine()->name.data()).data() : "an unknown machine", step->id().data());
    } else {
        file_for_migration(step, parms, message);
        if (message.length() > 0) {
            dprintfx(D_ALWAYS, "%s", message.data());
            if (!base::orders()->sendMigrateFailure(step, message))
                dprintfx(D_ALWAYS,
                         "%s Unable to send migrate startup failure transaction to host %s, machine object not "
                         "found.\n",
                         step->id().data(), step->cm_job ? step->cm_job->scheddHost().data() : "");
        }
    }
    step->unlock();
    const bool filed = from_schedd && message.length() == 0;
    if (filed) daemon->markQueuesChanged();
    daemon->unlockQueues(kLabel);
    // Woken only after the Queues lock is released, so that the negotiator does not start by
    // waiting for this thread. The changed mark is set earlier, while the lock is still held.
    if (filed) daemon->tapNegotiator();
    // The lookup's reference keeps the step alive through the unlock and the log lines, so it is
    // given back last.
    step->rel_ref(kLabel);
}
