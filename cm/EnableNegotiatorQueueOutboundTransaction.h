#ifndef CM_ENABLENEGOTIATORQUEUEOUTBOUNDTRANSACTION_H
#define CM_ENABLENEGOTIATORQUEUEOUTBOUNDTRANSACTION_H

#include "fwork/OutboundTransAction.h"

class cmMachine;

// Tells a schedd that came up that the central manager takes its jobs
// again (EnableNegotiatorQueue, or RemoteEnableNegotiatorQueue after a
// remote reset): an empty record; the answer is read, not tested. Retried
// while the schedd is up. Holds a reference on the machine.
class EnableNegotiatorQueueOutboundTransaction : public OutboundTransAction {
public:
    EnableNegotiatorQueueOutboundTransaction(cmMachine* schedd, AllCommands code);
    ~EnableNegotiatorQueueOutboundTransaction() override;
    void do_command() override;
    int reInit(int attempts) override;

private:
    cmMachine* schedd_;
};

#endif
