#ifndef CM_HEARTBEATSTATUS_H
#define CM_HEARTBEATSTATUS_H

#include "InboundColTransAction.h"
#include "config/OutboundTransAction.h"
#include "sdo/datum.h"

class cmMachine;

// A region manager's heartbeat status for the machines of its region: one
// counted buffer, answered 1 at once and applied on the sender's local
// queue by HeartbeatStatusLocalTransaction.
class HeartbeatStatusInboundTransaction : public InboundColTransAction {
public:
    using InboundColTransAction::InboundColTransAction;
    void set_thread_control() override;
    void do_command() override;
};

// Applies a heartbeat buffer: an int N, then N times a machine's name and
// its machine record. Each known machine whose region lists the sender in
// its REGION_MGR_LIST takes its record and its new
// startd status; one that went down is taken off service and the schedds
// of its running steps are told. A record for a machine this daemon does
// not know is read into a scratch machine and skipped; a record that does
// not decode ends the buffer (the records before it stay applied).
class HeartbeatStatusLocalTransaction : public OutboundTransAction {
public:
    // Takes over `record` (its bytes are freed with free()).
    HeartbeatStatusLocalTransaction(cmMachine* origin, datum record);
    ~HeartbeatStatusLocalTransaction() override;
    void set_thread_control() override;
    void do_command() override;

    cmMachine* originMachine;
    datum data;

private:
    // 1 to go on with the next record, 0 to stop.
    int applyRecord(CvStream& in, int i, int n);
};

// A startd's record that the collector forwards: one counted buffer, handed
// as a work item to the forwarded-startd-information worker. Nothing is
// answered.
class ForwardStartdInfoInboundTransaction : public InboundColTransAction {
public:
    using InboundColTransAction::InboundColTransAction;
    void set_thread_control() override;
    void do_command() override;
};

#endif
