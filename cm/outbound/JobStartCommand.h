#ifndef CM_JOBSTARTCOMMAND_H
#define CM_JOBSTARTCOMMAND_H

#include <vector>

#include "OutboundStepTransAction.h"
#include "util/string.h"

// The start order of a placed step to its schedd: the step id and the step
// record (JobStartCmd; the scale-across kinds LocalResourcesTx and
// ScaleAcrossDispatchTx add the cluster data). The record is encoded into
// memory under the step lock and written after the lock is released.
//
// A start order counts as delivered only when the schedd answers 1, which
// makes a PENDING step STARTING. Any other answer is a refusal: the order
// is given up at once. A failed delivery is retried while the schedd is up,
// at most kMaxDeliveries times in all (a distributed scale-across step:
// retryMax retries whatever the schedd's state); giving up puts a PENDING
// step back to IDLE, requeued, its resources released, and asks for a
// negotiator cycle.
class JobStartCommand : public OutboundStepTransAction {
public:
    // Deliveries of a non-distributed step's order tried at most.
    static constexpr int kMaxDeliveries = 6;

    JobStartCommand(AllCommands code, cmStep* step);
    ~JobStartCommand() override;
    void do_command() override;
    int reInit(int attempts) override;

    void addClusterName(const string& name);

    string tx_name;
    int retryCount = 0;
    int retryMax = 5;
    std::vector<string>* cluster_names = nullptr;
    // The last delivery was answered with something other than 1.
    bool refused = false;

private:
    bool encodePayload(class EncodedPayload& out, string& step_id, long& dispatch);
    void markStarting();
    void giveUp();
};

#endif
