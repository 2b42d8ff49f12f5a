/*
 * Routes a migration update over a stream and hands it to the virtual handler its event selects; a
 * receiver has to route the fields before it calls processData.
 */
#include "job/MigrateUpdateData.h"

#include "job/MigrationFields.h"

using namespace migration_fields;

int MigrateUpdateData::routeFields(CvStream& stream) {
    // Stops at the first field that fails; when reading, the fields before it have already taken
    // their new values.
    return route_text(stream, stepId) && route_int(stream, event) && route_int(stream, sendingProcess) &&
           route_int(stream, migrateReturnCode) && route_time(stream, migrateStartTime) &&
           route_time(stream, migrateEndTime) && route_ints(stream, migrateStatus) && route_text(stream, message);
}

const char* MigrateUpdateData::eventName(int e) {
    switch (e) {
        case MIGRATE_READY: return "MIGRATE_READY";
        case MIGRATE_PAUSED: return "MIGRATE_PAUSED";
        case MIGRATE_END: return "MIGRATE_END";
        case MIGRATE_MESSAGE: return "MIGRATE_MESSAGE";
        case MIGRATE_VERIFY: return "MIGRATE_VERIFY";
        default: return "UNKNOWN";
    }
}

int MigrateUpdateData::processData(Step* step) {
    // The event is a plain int, so 9, say, reaches the default and gets 0, as an event with no
    // overriding handler does.
    switch (event) {
        case MIGRATE_READY: return processMigrateReady(step);
        case MIGRATE_PAUSED: return processMigratePaused(step);
        case MIGRATE_END: return processMigrateEnd(step);
        case MIGRATE_MESSAGE: return processMigrateMessage(step);
        case MIGRATE_VERIFY: return processMigrateVerify(step);
        default: return 0;
    }
}
