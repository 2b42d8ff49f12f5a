#ifndef CV_JOB_MIGRATEPARMS_H
#define CV_JOB_MIGRATEPARMS_H

#include "util/Vector.h"
#include "util/string.h"

class CvStream;

// What a migration order (MigrateOrderCmd) asks: the step, the machines it
// is to leave, the machines it is to take (empty: the scheduler chooses)
// and the reservation the new machines must come from (empty: none).
struct MigrateParms {
    // The stream form, read or written as the stream goes: the step id, the
    // machines to leave, the machines to take and the reservation id, each
    // one element. Answers 1, or 0 when a field could not be routed or has
    // another type.
    int routeFields(CvStream& stream);

    string stepId;
    Vector<string> migrateFrom{0, 5};
    Vector<string> migrateTo{0, 5};
    string reservationId;
};

#endif
