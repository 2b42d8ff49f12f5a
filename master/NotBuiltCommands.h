#ifndef MASTER_NOTBUILTCOMMANDS_H
#define MASTER_NOTBUILTCOMMANDS_H

#include "process/CommandTable.h"
#include "process/InboundTransAction.h"

// A transaction of the master whose service is not in this build: the
// request is read to its end and refused, and the first one of each code
// logs "<service>: not available in this build.".
class NotBuiltCommandIn : public InboundTransAction {
public:
    NotBuiltCommandIn(CvStream& s, Machine* peer) : InboundTransAction(s, peer) {}
    void do_command() override;
};

// Enters those codes in the master's command table.
void enterNotBuiltCommands(CommandTable& table);

// The service a code stands for, or null when the code is not one of them.
const char* not_built_service(unsigned int code);

#endif
