#ifndef MASTER_CONFIGSERVICES_H
#define MASTER_CONFIGSERVICES_H

#include "util/string.h"
#include "process/CommandTable.h"
#include "process/InboundTransAction.h"
#include "config/OutboundTransAction.h"

// The master's configuration services. This build reads its configuration
// from files: the raw configuration and the configuration statistics are
// refused with -1 ("not configured to use a database"), and a host
// deregistration has no registration to remove. Each is served only to a
// machine of the cluster, by the connection's verified address.

// RawCfgCmd (79): answers -1, or nothing at all to a peer that is not a
// machine of the cluster.
class InboundRawConfiguratorTransAction : public InboundTransAction {
public:
    InboundRawConfiguratorTransAction(CvStream& s, Machine* peer) : InboundTransAction(s, peer) {}
    void do_command() override;
};

// ConfigStatsCmd (13): answers -1. It never holds the process-wide control.
class CvConfigStatsInboundTx : public InboundTransAction {
public:
    CvConfigStatsInboundTx(CvStream& s, Machine* peer) : InboundTransAction(s, peer) {}
    void set_thread_control() override;
    void do_command() override;
};

// DeregisterHostCmd (224): no record, no answer.
class DeregisterHostCommandIn : public InboundTransAction {
public:
    DeregisterHostCommandIn(CvStream& s, Machine* peer) : InboundTransAction(s, peer) {}
    void do_command() override;
};

// ProtocolResetCmd (36): a machine's name and protocol version (a string
// and an int element). The master
// takes the version as that machine's and passes the reset on to every
// daemon it supervises here.
class MasterProtocolResetCommand : public InboundTransAction {
public:
    MasterProtocolResetCommand(CvStream& s, Machine* peer) : InboundTransAction(s, peer) {}
    void do_command() override;
};

// The reset passed on: the machine's name and version as elements, no answer; a failed
// delivery is tried again three times.
class OutProtocolResetCommand : public OutboundTransAction {
public:
    OutProtocolResetCommand(const string& machine, int version);
    void do_command() override;
    int reInit(int attempts) override;

    const string& machineName() const { return machine_; }
    int version() const { return version_; }

private:
    string machine_;
    int version_;
    int retries_left = 3;
};

// Enters the configuration services in the master's command table.
void enterConfigServices(CommandTable& table);

#endif
