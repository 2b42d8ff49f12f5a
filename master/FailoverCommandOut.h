#ifndef MASTER_FAILOVERCOMMANDOUT_H
#define MASTER_FAILOVERCOMMANDOUT_H

#include "util/string.h"
#include "fwork/OutboundTransAction.h"

// A failover transaction from this master to another master: a heartbeat,
// a request for the manager, a retiring notice (each an empty record) or a
// notice naming the manager (one XDR string); no reply is read.
//
// After a failed delivery a heartbeat is dropped (one that went by datagram
// is first queued again by stream: the sender of the datagram does that),
// a request is dropped, a notice is tried once more and a retiring notice is
// retried until it is taken or the master shuts down.
class FailoverCommandOut : public OutboundTransAction {
public:
    enum Purpose { HEARTBEAT, REQUEST, RETIRING, NOTICE };

    FailoverCommandOut(AllCommands code, Purpose purpose, const string& manager = string());
    void do_command() override;
    int reInit(int attempts) override;

    Purpose purpose() const { return purpose_; }

private:
    Purpose purpose_;
    string manager_;
    int notice_retries_left_ = 1;
};

#endif
