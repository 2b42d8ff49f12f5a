#ifndef MASTER_FAILOVERCOMMANDOUT_H
#define MASTER_FAILOVERCOMMANDOUT_H

#include "util/string.h"
#include "config/OutboundTransAction.h"

// A failover transaction from this master to another master: a heartbeat,
// a request for the manager or a retiring notice, each an empty record; no
// reply is read. (The notices that name a manager are ManagerNoticeOut.)
//
// After a failed delivery a heartbeat is dropped (one that went by datagram
// is first queued again by stream: the sender of the datagram does that),
// a request is dropped and a retiring notice is retried until it is taken or
// the master shuts down.
class FailoverCommandOut : public OutboundTransAction {
public:
    enum Purpose { HEARTBEAT, REQUEST, RETIRING };

    FailoverCommandOut(AllCommands code, Purpose purpose);
    void do_command() override;
    int reInit(int attempts) override;

    Purpose purpose() const { return purpose_; }

private:
    Purpose purpose_;
};

#endif
