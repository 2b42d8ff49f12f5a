#ifndef MASTER_CMNOTIFYCOMMAND_H
#define MASTER_CMNOTIFYCOMMAND_H

#include "process/CommandTable.h"
#include "process/InboundTransAction.h"
#include "util/Vector.h"
#include "util/string.h"

// What the master does with a central manager's start-up notice. The
// connection layer lets only a daemon of the cluster send it; the master
// further takes it only from the central manager of this machine or from a
// machine of the central manager list.
enum CMnotifyVerdict { CMNOTIFY_LOCAL = 0, CMNOTIFY_CONFIGURED = 1, CMNOTIFY_REFUSED = 2 };
CMnotifyVerdict cmnotify_verdict(const char* sender, const char* local_host, const Vector<string>& cm_list);

// CMnotifyCmd (67): an empty record from the central manager of this
// machine that has come up, whose name then goes to the local daemons and
// the cluster's masters; or the central manager's name from the master of a
// central manager machine, which the local daemons learn.
class CMnotifyCommandIn : public InboundTransAction {
public:
    CMnotifyCommandIn(CvStream& s, Machine* peer) : InboundTransAction(s, peer) {}
    void do_command() override;
};

// Enters the master's inbound transactions in its command table.
void enterMasterCommands(CommandTable& table);

#endif
