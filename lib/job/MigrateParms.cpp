/*
 * Moves a migration order's fields over a stream in two layouts, with the same calls writing and
 * reading, so both ends keep one field order.
 */
#include "job/MigrateParms.h"

#include "job/MigrationFields.h"

using namespace migration_fields;

int MigrateParms::routeFields(CvStream& stream) {
    return route_text(stream, stepId) && route_texts(stream, migrateFrom) && route_texts(stream, migrateTo) &&
           route_text(stream, reservationId);
}

int MigrateParms::routeToolOrder(CvStream& stream) {
    if (!(route_text(stream, stepId) && route_text(stream, requestingMachine) && route_int(stream, migrateType) &&
          route_texts(stream, migrateFrom) && route_texts(stream, migrateTo) && route_text(stream, yarroJobId) &&
          route_int(stream, messageOption)))
        return 0;
    if (!stream.decoding()) return credential.route(stream);
    // Reading must fill the member itself, so a pointer that comes back changed counts as failure
    // and hasCredential stays as it was.
    Element* into = &credential;
    if (!Element::route_decode(stream, into) || into != &credential) return 0;
    hasCredential = true;
    return 1;
}

const char* MigrateParms::migrateTypeName() const {
    // The type is a plain int that may come off a stream, so 7, say, yields UNKNOWN.
    switch (migrateType) {
        case MIGRATE_START: return "MIGRATE_START";
        case MIGRATE_ABORT: return "MIGRATE_ABORT";
        case MIGRATE_RESUME: return "MIGRATE_RESUME";
        default: return "UNKNOWN";
    }
}
