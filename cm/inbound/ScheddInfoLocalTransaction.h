#ifndef CM_SCHEDDINFOLOCALTRANSACTION_H
#define CM_SCHEDDINFOLOCALTRANSACTION_H

#include "config/OutboundTransAction.h"
#include "sdo/datum.h"

class cmMachine;

// A schedd's buffered record carried to its machine's local queue, where
// it is applied (cmMachine::scheddInfo). Owns the record's bytes and holds
// a reference on the machine.
class ScheddInfoLocalTransaction : public OutboundTransAction {
public:
    // Takes over `record` (its bytes are freed with free()).
    ScheddInfoLocalTransaction(cmMachine* machine, datum record);
    ~ScheddInfoLocalTransaction() override;
    void do_command() override;

    cmMachine* cm_machine;
    datum data;
};

#endif
