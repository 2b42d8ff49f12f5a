#ifndef CM_VERIFYJOBSOUTBOUNDTRANSACTION_H
#define CM_VERIFYJOBSOUTBOUNDTRANSACTION_H

#include "config/OutboundTransAction.h"

// Asks a startd to verify the jobs it runs: the command code is the whole
// message.
class VerifyJobsOutboundTransaction : public OutboundTransAction {
public:
    VerifyJobsOutboundTransaction() : OutboundTransAction(VerifyStartdCmd, CvStreamSocket) {}
    void do_command() override;
};

#endif
