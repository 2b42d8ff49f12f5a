#ifndef MASTER_FAILOVERCOMMANDS_H
#define MASTER_FAILOVERCOMMANDS_H

#include "process/CommandTable.h"
#include "process/InboundTransAction.h"
#include "util/string.h"

class Machine;

// The failover transactions a master receives for the three managers: the
// timeout report of a local daemon (CMtimeout, RESDtimeout, RegMgrTimeout),
// the heartbeat, the request and the retiring notice of another master, and
// the notices that name the resource or region manager (the central
// manager's is CMnotifyCommandIn's).
//
// Only the masters of the cluster take part: a sender that is no machine of
// the configuration is refused and logged, and a timeout report is taken
// only from this machine. A region manager's heartbeat or notice must come
// from, or name, a manager of this machine's region.
class FailoverCommandIn : public InboundTransAction {
public:
    FailoverCommandIn(CvStream& s, Machine* peer) : InboundTransAction(s, peer) {}
    void do_command() override;
};

// Enters those codes in the master's command table.
void enterFailoverCommands(CommandTable& table);

// What a failover transaction does once it was read, after the checks of
// its sender: `payload` is the name that a timeout report or a notice from
// another master carried, null for the others.
void failover_received(unsigned int code, const string& sender, bool configured, const string* payload);

// A heartbeat that arrived by datagram: the same checks and effects as one
// by stream.
void failover_heartbeat_datagram(unsigned int code, Machine* sender, bool configured);

#endif
