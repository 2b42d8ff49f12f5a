#ifndef MASTER_RELAYCOMMANDS_H
#define MASTER_RELAYCOMMANDS_H

#include "util/string.h"
#include "config/OutboundTransAction.h"

class CtlParms;

// The orders the master relays to the daemons of its machine for an
// administrator's control request or the file-system monitor. None waits
// for the daemon's answer but the on/off switches.

// An order of its command code alone (drain, resume, flush, suspend, the log
// and lock dumps): an empty record. `retry` keeps it queued until it is
// delivered; without it a failed delivery drops it.
class RelayOrder : public OutboundTransAction {
public:
    RelayOrder(AllCommands code, bool retry);
    void do_command() override;
    int reInit(int attempts) override;

private:
    bool retry_;
};

// An order that carries the administrator's control request (the accounting
// capture, the class drain and resume), with a reference of its own on it;
// delivered however often it takes.
class ControlParmsOrder : public OutboundTransAction {
public:
    ControlParmsOrder(AllCommands code, CtlParms* parms);
    ~ControlParmsOrder() override;
    void do_command() override;
    int reInit(int attempts) override;

private:
    CtlParms* ctlparms;
};

// An on/off switch (the logs, saved logs, accounting, reservation
// accounting): one integer, 1 on and 0 off; the daemon answers one integer.
// A failed delivery is tried again three times.
class BinaryControlCommand : public OutboundTransAction {
public:
    BinaryControlCommand(AllCommands code, int on_off);
    void do_command() override;
    int reInit(int attempts) override;

    bool isOn() const { return _on_off; }

private:
    bool _on_off;
    int retries_left = 3;
};

#endif
