#ifndef CM_ENABLENEGOTIATORQUEUEOUTBOUNDTRANSACTION_H
#define CM_ENABLENEGOTIATORQUEUEOUTBOUNDTRANSACTION_H

#include "RetryBackoff.h"
#include "config/OutboundTransAction.h"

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
    int retryDelayAfter(int attempts, int queue_delay_ms) const override {
        return order_retry_delay(attempts, queue_delay_ms);
    }

private:
    cmMachine* schedd_;
};

#endif
