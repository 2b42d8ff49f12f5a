#ifndef CM_MIGRATEUPDATEINBOUNDTRANSACTION_H
#define CM_MIGRATEUPDATEINBOUNDTRANSACTION_H

#include "InboundScheddTransAction.h"
#include "job/MigrateUpdateData.h"

class cmStep;

// The central manager's side of a migration update. The end of a
// migration moves the step's end times by the migration's length (only a
// positive length from a start stamp counts), renews its wall-clock queue
// entry and takes it off the migrating queue; with return code 0 each
// machine left whose result is 0 is replaced by the machine moved to at
// the same position (the three lists read only as far as the shortest);
// then the migration is given back and its mark cleared. An end for a step
// that does not migrate changes nothing. Applied under the queues' lock and
// the step's.
class CmMigrateUpdateData : public MigrateUpdateData {
public:
    int processMigrateEnd(Step* step) override;
};

// MigrateUpdateCmd (239) from the step's schedd. Always answered 1. An
// update that cannot be read, for a step that is not known, or from a
// machine that is not the step's schedd changes nothing and is logged.
class CmMigrateUpdateInboundTransaction : public InboundScheddTransAction {
public:
    using InboundScheddTransAction::InboundScheddTransAction;
    void do_command() override;
};

#endif
