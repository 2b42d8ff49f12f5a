/*
 * Receives a schedd's progress report on a migration and applies it to the step. The transaction
 * decodes the data, finds the step, locks Queues and then the step, and lets processData() act
 * only if the sender is the step's schedd. When the report is the end of a migration,
 * processMigrateEnd() adjusts times, queues and machines and relies on those locks being held. An
 * acknowledgement is attempted whether or not anything was applied.
 */
#include "MigrateUpdateInboundTransaction.h"

#include <algorithm>

#include "base/SchedulerNotices.h"
#include "scheduling/SchedulingServices.h"
#include "steps/JobControlServices.h"
#include "steps/StepsState.h"
#include "steps/cmStep.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "config/Machine.h"
#include "sdo/CvStream.h"
#include "util/PeerText.h"
#include "util/Printer.h"

namespace {
constexpr const char* kLabel = "virtual void CmMigrateUpdateInboundTransaction::do_command()";
}  // namespace

int CmMigrateUpdateData::processMigrateEnd(Step* base_step) {
    auto* step = dynamic_cast<cmStep*>(base_step);
    if (!step) return 0;
    // Keeps a repeated or stray end from moving the end times a second time.
    if (step->migration_in_progress <= 0) {
        dprintfx(D_ALWAYS, "MigrateUpdate: step %s does not migrate; the end of a migration changes nothing.\n",
                 step->id().data());
        return 0;
    }
    // With a start of 1000 and an end of 1090, both end times move by 90 seconds. An end of 990
    // gives -10 and, like a missing start stamp, moves nothing; the rest of the clean-up still
    // runs.
    const long d = migrateStartTime > 0 ? static_cast<long>(migrateEndTime - migrateStartTime) : 0;
    if (d > 0) {
        step->adj_expected_end_time(static_cast<int>(d));
        step->adj_soft_limit_end_time(static_cast<int>(d));
    }
    // Comes after the end times are adjusted, so the wall-clock entry is renewed from the new
    // values.
    if (SchedulerNotices* scheduler = base::scheduler()) scheduler->manage_wallclockqueue(step);
    if (SchedulingServices* services = SchedulingServices::current()) services->migratingSteps().dequeue(step);
    int replaced = 0;
    if (migrateReturnCode == MIGRATE_OK) {
        const Vector<string>& from = step->migration().migrate_from;
        const Vector<string>& to = step->migration().migrate_to;
        // With results 0, 1, 0, three machines left and two moved to, only positions 0 and 1 are
        // read: the first is replaced if replaceMigrationMachine() returns 0, the second is
        // skipped for its result 1, and the third has no target.
        const int n = std::min({migrateStatus.size(), from.size(), to.size()});
        for (int i = 0; i < n; ++i)
            if (migrateStatus[i] == 0 && step->replaceMigrationMachine(from[i], to[i]) == 0) ++replaced;
    }
    // Must follow the loop, because from and to refer to the lists inside the step's migration. It
    // runs for a failed migration as well, which replaces no machine.
    step->freeMigrationResource();
    dprintfx(D_CM, "MigrateUpdate: the migration of step %s ended with return code %d; %d machines replaced.\n",
             step->id().data(), migrateReturnCode, replaced);
    return 0;
}

void CmMigrateUpdateInboundTransaction::do_command() {
    if (refused) return;
    auto* data = new CmMigrateUpdateData;
    // The transaction's own reference, held until after the acknowledgement, since the data is
    // used on every path in between.
    data->get_ref(kLabel);
    stream->decode();
    const bool received = data->routeFields(*stream) != 0;
    if (!received) {
        dprintfx(D_ALWAYS, "MigrateUpdate: Cannot receive the migration update data.\n");
    } else {
        dprintfx(D_CM, "MigrateUpdate: %s for step %s.\n", MigrateUpdateData::eventName(data->event),
                 peer_text(data->stepId.data()).data());
        StepsState* steps_state = steps::state();
        cmStep* step = steps_state ? steps_state->global_steppath.find_r(&data->stepId) : nullptr;
        if (!step) {
            dprintfx(D_ALWAYS, "Step %s not found by MigrateUpdate command.\n", peer_text(data->stepId.data()).data());
        } else {
            JobControlServices* daemon = JobControlServices::current();
            daemon->lockQueues("CmMigrateUpdate::do_command");
            step->lock();
            // A spool move changes the step's schedd under the step's lock.
            const bool from_schedd = scheddMachine() && step->cm_machine == scheddMachine();
            if (from_schedd)
                data->processData(step);
            else
                dprintfx(D_ALWAYS, "MigrateUpdate report on step %s refused: %s is not the schedd of step %s.\n",
                         step->id().data(),
                         machine() ? peer_text(machine()->name.data()).data() : "an unknown machine",
                         step->id().data());
            step->unlock();
            // Done after the step is unlocked but still under Queues, and only when the
            // configuration asks for query copies and the report was accepted.
            if (from_schedd && CvConfig::this_cluster && CvConfig::this_cluster->get_copy_step_for_query())
                step->copyStepForQuery(0);
            daemon->unlockQueues("CmMigrateUpdate::do_command");
            step->rel_ref(kLabel);
        }
    }
    // Every update is acknowledged, one that could not be read too.
    if (!send_ack(1)) dprintfx(D_ALWAYS, "Could not send ack after processing migrate update data, errno=%d.\n", errno);
    data->rel_ref(kLabel);
    // Set on every path that gets past the refusal test, so an unreadable or rejected update ends
    // with the same status as an applied one.
    setStatus(1);
}
