#ifndef CV_PEERS_SCHEDD_MOVEORDER_H
#define CV_PEERS_SCHEDD_MOVEORDER_H

#include <string>

#include "config/OutboundTransAction.h"
#include "process/CommandTable.h"
#include "process/InboundTransAction.h"

// The central manager's move order (MoveJobCmd): the job id and the target
// cluster. This schedd serves no multicluster, so it refuses every move
// (answered 0, logged "no multicluster is configured") and asks the central
// manager to release the job's move-job hold, so the job is not held for
// ever. Only a daemon of the cluster may send the order.
class MoveOrderTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override {}
    void do_command() override;
};

// The release of a refused move's hold: a hold request (HoldCmd) of kind
// move-job release with the daemon's exemption, naming the job. Sent again
// until the central manager answers it.
class MoveHoldReleaseTransaction : public OutboundTransAction {
public:
    explicit MoveHoldReleaseTransaction(std::string job_id);
    void do_command() override;
    int reInit(int) override { return RETRY; }

private:
    std::string job_id_;
};

void enterMoveOrder(CommandTable& table);

#endif
