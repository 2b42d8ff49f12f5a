#ifndef CM_MACHINEREQUESTS_H
#define CM_MACHINEREQUESTS_H

#include "UserCommand.h"
#include "config/OutboundTransAction.h"
#include "process/InboundTransAction.h"

class cmMachine;

// What an administrator asks of machines, through the machine's master or
// startd (or a command of an administrator): drain, resume and flush its
// startd, drain or resume some of its classes, dump the daemon's preemption
// state, declare machines dead, return drained Quazel hardware to service.
//
// Each acts on the peer machine, the one whose daemon opened the
// connection, and only for a daemon of the cluster on that machine or a
// user of ADMINISTRATOR_LIST as the connection proved it; any other sender
// is refused and logged.
class MachineRequest : public UserCommand {
public:
    using UserCommand::UserCommand;

protected:
    // Whether the sender may act on the peer machine; refusals logged.
    bool senderMayAct(const char* request);
    // The peer as the daemon's machine, or null.
    cmMachine* peerMachine() const;
    void lockPeer(cmMachine* m, const char* caller);
    void unlockPeer(cmMachine* m, const char* caller);
};

class DrainInboundTransaction : public MachineRequest {
public:
    using MachineRequest::MachineRequest;
    void do_command() override;
};

class ResumeInboundTransaction : public MachineRequest {
public:
    using MachineRequest::MachineRequest;
    void do_command() override;
};

class FlushInboundTransaction : public MachineRequest {
public:
    using MachineRequest::MachineRequest;
    void do_command() override;
};

// The class list travels as one element that converts to a list of class
// names (the control parameters' class list).
class DrainClassInboundTransaction : public MachineRequest {
public:
    using MachineRequest::MachineRequest;
    void do_command() override;

protected:
    // Sets (drain) or clears the drained mark of the listed classes.
    void apply(bool drain, const char* what);
};

class ResumeClassInboundTransaction : public DrainClassInboundTransaction {
public:
    using DrainClassInboundTransaction::DrainClassInboundTransaction;
    void do_command() override;
};

class DaemonInfoInboundTransaction : public MachineRequest {
public:
    using MachineRequest::MachineRequest;
    void do_command() override;
};

// Declares the named machines' startds down; the schedds of the steps
// running there hear it. One element that converts to a list of names.
class CleanMachCommand : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

// Returns drained Quazel hardware to service; answered 1 done, 0 not. Only
// a user of ADMINISTRATOR_LIST on this host may ask.
class QzClearDrainedCommand : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
    int authorized = 0;
};

// The relayed flush and resume: one empty record to the machine's startd.
class FlushCommand : public OutboundTransAction {
public:
    FlushCommand() : OutboundTransAction(FlushCmd, CvStreamSocket) {}
    void do_command() override;
};

class ResumeCommand : public OutboundTransAction {
public:
    ResumeCommand() : OutboundTransAction(ResumeCmd, CvStreamSocket) {}
    void do_command() override;
};

// The connection's proven user is one of ADMINISTRATOR_LIST.
bool connection_is_administrator();
// The connection comes from a daemon of the cluster.
bool connection_is_daemon();

#endif
