#include "job/MigrateParms.h"

#include "job/MigrationFields.h"

using namespace migration_fields;

int MigrateParms::routeFields(CvStream& stream) {
    return route_text(stream, stepId) && route_texts(stream, migrateFrom) && route_texts(stream, migrateTo) &&
           route_text(stream, reservationId);
}
