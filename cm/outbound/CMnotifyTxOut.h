#ifndef CM_CMNOTIFYTXOUT_H
#define CM_CMNOTIFYTXOUT_H

#include "config/OutboundTransAction.h"

// Tells the master of this machine that the central manager is up: an
// empty record after the transaction header.
class CMnotifyTxOut : public OutboundTransAction {
public:
    CMnotifyTxOut() : OutboundTransAction(CMnotifyCmd, CvStreamSocket) {}
    void do_command() override;
};

#endif
