#ifndef CV_JOB_MIGRATEUPDATEDATA_H
#define CV_JOB_MIGRATEUPDATEDATA_H

#include "sdo/Context.h"

class Step;

// The migration update a migration transaction carries. The daemons that
// migrate steps refine what an update does; by default an abort does
// nothing and every migration message is not handled (0).
class MigrateUpdateData : public Context {
public:
    CV_Type sub_type() const override { return CV_MigrateUpdateType; }
    const char* type_name() const override { return "MigrateUpdateData"; }

    virtual void abortMigration() {}
    virtual int processMigrateMessage(Step*) { return 0; }
    virtual int processMigrateReady(Step*) { return 0; }
    virtual int processMigratePaused(Step*) { return 0; }
    virtual int processMigrateVerify(Step*) { return 0; }
};

#endif
