#ifndef CM_SCHEDDINFOCOMMAND_H
#define CM_SCHEDDINFOCOMMAND_H

#include "InboundColTransAction.h"

// A schedd's record inline (ScheddInfoCmd), applied at once; not answered.
class ScheddInfoCommand : public InboundColTransAction {
public:
    ScheddInfoCommand(CvStream& s, Machine* peer) : InboundColTransAction(s, peer) {}
    void do_command() override;
};

#endif
