#ifndef MASTER_CONTROLCOMMAND_H
#define MASTER_CONTROLCOMMAND_H

#include "util/Vector.h"
#include "util/string.h"
#include "process/CommandTable.h"
#include "process/InboundTransAction.h"
#include "security/PeerIdentity.h"

// Whether a control request may act: the requester is the identity the
// connection proved (never the name the request carries), it must be on
// the administrator list (exact names), and the connection must come from
// a machine of the cluster.
enum ControlVerdict { CONTROL_ALLOWED = 0, CONTROL_NOT_ADMINISTRATOR, CONTROL_NO_IDENTITY, CONTROL_UNKNOWN_MACHINE };
ControlVerdict control_verdict(const PeerIdentity& identity, bool cluster_machine, const Vector<string>& admins);

// The text of the log line of an accepted control code ("SHUTDOWN",
// "RECONFIG", ...); null for a code the master does not act on.
const char* control_code_name(int type);

// ControlCmd (71): an administrator's control request. The answer (0
// accepted, -1 refused) comes before the master acts.
class ControlCommand : public InboundTransAction {
public:
    ControlCommand(CvStream& s, Machine* peer) : InboundTransAction(s, peer) {}
    void do_command() override;
};

// DisableSavelogCmd (121): a daemon can no longer write its saved logs. The
// administrators are mailed once until the next reconfiguration.
class DisableSavelogCommandIn : public InboundTransAction {
public:
    DisableSavelogCommandIn(CvStream& s, Machine* peer) : InboundTransAction(s, peer) {}
    void do_command() override;
};

// Enters the control relay's transactions in the master's command table.
void enterControlCommands(CommandTable& table);

#endif
