#ifndef CV_JOB_MIGRATEPARMS_H
#define CV_JOB_MIGRATEPARMS_H

#include "job/Credential.h"
#include "util/Vector.h"
#include "util/string.h"

class CvStream;

// What a migration order to a machine's master asks of the migration tools.
enum MigrateType_t {
    MIGRATE_START = 0,
    MIGRATE_ABORT = 1,
    MIGRATE_RESUME = 2,
};

// Whether the master relays the migration tool's messages.
enum MigrateMessageOption_t {
    MIGRATE_MESSAGE_NONE = 0,
    MIGRATE_MESSAGE_VERBOSE = 1,
};

// What a migration order (MigrateOrderCmd) asks. To the central manager:
// the step, the machines it is to leave, the machines it is to take (empty:
// the scheduler chooses) and the reservation the new machines must come
// from (empty: none). To the master of the step's machine, from the job's
// schedd: the step, the schedd's host (the requesting machine), start,
// abort or resume, the machines to leave and to take, the step's job id in
// the checkpoint product, whether its messages are relayed and the job
// user's credential.
struct MigrateParms {
    // The central manager's stream form, read or written as the stream
    // goes: the step id, the machines to leave, the machines to take and
    // the reservation id, each one element. Answers 1, or 0 when a field
    // could not be routed or has another type.
    int routeFields(CvStream& stream);
    // The master's stream form: the step id, the requesting machine, the
    // type, the machines to leave, the machines to take, the tool's job id
    // and the message option, each one element, then the credential.
    // Answers as routeFields.
    int routeToolOrder(CvStream& stream);
    // "MIGRATE_START", "MIGRATE_ABORT", "MIGRATE_RESUME" or "UNKNOWN".
    const char* migrateTypeName() const;

    string stepId;
    Vector<string> migrateFrom{0, 5};
    Vector<string> migrateTo{0, 5};
    string reservationId;

    string requestingMachine;
    int migrateType = MIGRATE_START;
    string yarroJobId;
    int messageOption = MIGRATE_MESSAGE_NONE;
    Credential credential;
    // A credential arrived with the order.
    bool hasCredential = false;
};

#endif
