#ifndef CM_SCHEDDSHUTDOWNCOMMAND_H
#define CM_SCHEDDSHUTDOWNCOMMAND_H

#include "InboundColTransAction.h"

// A schedd ends (ScheddShutdownCmd): it is marked down and its steps
// flagged. Not answered.
class ScheddShutdownCommand : public InboundColTransAction {
public:
    ScheddShutdownCommand(CvStream& s, Machine* peer) : InboundColTransAction(s, peer) {}
    void do_command() override;
};

#endif
