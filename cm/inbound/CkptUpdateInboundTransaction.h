#ifndef CM_CKPTUPDATEINBOUNDTRANSACTION_H
#define CM_CKPTUPDATEINBOUNDTRANSACTION_H

#include "InboundScheddTransAction.h"
#include "job/CkptUpdateData.h"

class cmStep;

// The central manager's side of a checkpoint notice: a step's limits do
// not run while it is checkpointed. The start takes it off the wall-clock
// queues; the end moves its end times by the checkpoint's length (from the
// record's stamps; a record whose end is not after its start moves
// nothing) and puts it back on them. Applied under the queues' lock and
// the step's.
class CmCkptUpdateData : public CkptUpdateData {
public:
    // The handler of the record's event; 0 for events without one.
    int processData(cmStep* step);
    int processCkptStart(cmStep* step);
    int processCkptEnd(cmStep* step);
};

// CkptUpdateCmd (93) from the step's schedd, which forwards what the
// step's master reported. Nothing is answered. A notice that cannot be
// read, for a step that is not known, or from a machine that is not the
// step's schedd changes nothing and is logged.
class CmCkptUpdateInboundTransaction : public InboundScheddTransAction {
public:
    using InboundScheddTransAction::InboundScheddTransAction;
    void do_command() override;
};

#endif
