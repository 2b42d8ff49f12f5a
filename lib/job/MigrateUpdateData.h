#ifndef CV_JOB_MIGRATEUPDATEDATA_H
#define CV_JOB_MIGRATEUPDATEDATA_H

#include <ctime>

#include "sdo/Context.h"
#include "util/Vector.h"
#include "util/string.h"

class CvStream;
class Step;

// The migration update a migration transaction (MigrateUpdateCmd) carries:
// what happened to a step's migration, where the update comes from, the
// migration's return code and, per machine left, whether its move
// succeeded (0), the migration's start and end stamps and its messages.
// The daemons that migrate steps refine what an update does; by default an
// abort does nothing and every migration event is not handled (0).
class MigrateUpdateData : public Context {
public:
    enum event_code {
        MIGRATE_READY = 0,
        MIGRATE_PAUSED = 1,
        MIGRATE_END = 2,
        MIGRATE_MESSAGE = 3,
        MIGRATE_VERIFY = 4,
    };
    enum update_origin {
        UPDATE_FROM_CM = 0,
        UPDATE_FROM_STARTD = 1,
        UPDATE_FROM_SCHEDD = 2,
        UPDATE_FROM_MASTER = 3,
    };
    enum return_code {
        MIGRATE_OK = 0,
        MIGRATE_FAILED = 1,
        MIGRATE_FAILED_VACATE_JOB = 2,
    };

    CV_Type sub_type() const override { return CV_MigrateUpdateType; }
    const char* type_name() const override { return "MigrateUpdateData"; }

    // The stream form, read or written as the stream goes: the step id, the
    // event, the origin, the return code, the start and end stamps, the
    // per-machine results and the message, each one element. Answers 1, or
    // 0 when a field could not be routed or has another type.
    int routeFields(CvStream& stream);
    // The event's display name ("MIGRATE_END", ...), "UNKNOWN" for a code
    // no event has.
    static const char* eventName(int event);
    // Appends `text` to the message.
    void migrateMsg(const string& text) { message += text; }

    virtual void abortMigration() {}
    virtual int processMigrateEnd(Step*) { return 0; }
    virtual int processMigrateMessage(Step*) { return 0; }
    virtual int processMigrateReady(Step*) { return 0; }
    virtual int processMigratePaused(Step*) { return 0; }
    virtual int processMigrateVerify(Step*) { return 0; }
    // The handler of the record's event; 0 for a code no event has.
    int processData(Step* step);

    string stepId;
    int event = MIGRATE_READY;
    int sendingProcess = UPDATE_FROM_SCHEDD;
    int migrateReturnCode = MIGRATE_OK;
    time_t migrateStartTime = 0;
    time_t migrateEndTime = 0;
    Vector<int> migrateStatus{0, 5};
    string message;
};

#endif
