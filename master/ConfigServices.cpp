/*
 * Handles four inbound commands of the master and builds the outbound one that passes a protocol
 * reset on. The two configuration requests and the deregistration settle the peer's host name,
 * finish the request and ask whether the connection is configured in the cluster; they change
 * nothing in the master. The reset decodes a record, updates the Machine entry if there is one and
 * hands name and version to the master, which queues an OutProtocolResetCommand for its daemons.
 */
#include "ConfigServices.h"

#include "util/PeerText.h"
#include "util/Printer.h"
#include "thread/Thread.h"
#include "sdo/Element.h"
#include "fwork/AllCommands.h"
#include "process/ConnectionServer.h"
#include "sdo/CvStream.h"
#include "fwork/RouteWords.h"
#include "config/Machine.h"
#include "Master.h"

namespace {

constexpr uint64_t D_CONFIG_SERVICES = 0x80000;

// The requester's host name: the name of the machine of the connection.
string requesterHost(const InboundTransAction& t) {
    // The Machine entry's name wins over the connection's own. With neither, the name is empty,
    // which the callers here only ever log.
    if (t.machine()) return t.machine()->name;
    const ConnectionPeer* connection = cv_connection_peer();
    return connection ? connection->origin.host : string();
}

// A machine of the cluster, by the connection's verified address; a peer
// outside it is logged.
bool fromClusterMachine(const char* service, const string& host) {
    // The host argument serves only the log line. The decision rests on the connection alone, and
    // having no connection counts as being outside the cluster.
    const ConnectionPeer* connection = cv_connection_peer();
    if (connection && connection->configured) return true;
    dprintfx(D_ALWAYS, "%s: refused to %s: not a machine of the cluster.\n", service, peer_text(host.data()).data());
    return false;
}

void notConfiguredForDatabase(const char* fn) {
    dprintfx(D_ALWAYS, "%s: Corvane is not configured to use a database.\n", fn);
}

// The reset's record: the machine's name and its version, two elements.
bool readResetRecord(CvStream& stream, string& name, int& version) {
    // Both pointers start null because a failed first decode skips the second, and the cleanup
    // below must discard only what was made.
    Element* name_element = nullptr;
    Element* version_element = nullptr;
    stream.decode();
    bool ok = Element::route_decode(stream, name_element) && Element::route_decode(stream, version_element);
    if (ok) {
        name_element->to_string(name);
        ok = version_element->to_int(version) && name.length() > 0;
    }
    if (name_element) discard_new_element(name_element);
    if (version_element) discard_new_element(version_element);
    return ok;
}

}  // namespace

void InboundRawConfiguratorTransAction::do_command() {
    const char* fn = __PRETTY_FUNCTION__;
    const string host = requesterHost(*this);
    dprintfx(D_FUNC_ENTRY, "@@@ InboundRawConfiguratorTransAction::do_command\n");
    dprintfx(D_CONFIG_SERVICES, "%s: inbound raw trans action from machine %s.\n", fn, peer_text(host.data()).data());
    finish_request();
    if (!fromClusterMachine(fn, host)) {
        setStatus(0);
        return;
    }
    notConfiguredForDatabase(fn);
    stream->encode();
    int ack = -1;
    if (!stream->route(ack)) {
        dprintfx(D_ALWAYS, "%s: Unable to send acknowledgment to %s.\n", fn, peer_text(host.data()).data());
        dprintfx(D_ALWAYS, "%s: Unable to send data to %s\n", fn, peer_text(host.data()).data());
        setStatus(0);
        return;
    }
    if (!noteResult(stream->endofrecord(TRUE)))
        dprintfx(D_ALWAYS, "%s: Unable to send data to %s\n", fn, peer_text(host.data()).data());
}

// Runs without the process-wide control, so code added to do_command must not assume that other
// threads are held off.
void CvConfigStatsInboundTx::set_thread_control() { Thread::loseControl(); }

void CvConfigStatsInboundTx::do_command() {
    const char* fn = __PRETTY_FUNCTION__;
    const string host = requesterHost(*this);
    dprintfx(D_CONFIG_SERVICES, "%s: Received ConfigStats request from machine = %s\n", fn,
             peer_text(host.data()).data());
    dprintfx(D_FUNC_ENTRY, "@@@ ConfigStatsCmd  machine = %s\n", peer_text(host.data()).data());
    finish_request();
    // The check only chooses the log line here: a peer outside the cluster is sent the same -1.
    if (fromClusterMachine(fn, host)) notConfiguredForDatabase(fn);
    stream->encode();
    int ack = -1;
    if (!stream->route(ack)) {
        dprintfx(D_ALWAYS, "%s: Unable to send acknowledgment to %s.\n", fn, peer_text(host.data()).data());
        setStatus(0);
        return;
    }
    if (!noteResult(stream->endofrecord(TRUE)))
        dprintfx(D_ALWAYS, "%s: Unable to send data to %s\n", fn, peer_text(host.data()).data());
}

void DeregisterHostCommandIn::do_command() {
    const string host = requesterHost(*this);
    dprintfx(D_FUNC_ENTRY | D_CONFIG_SERVICES, "@@@ DeregisterHostCommandIn::do_command from %s\n",
             peer_text(host.data()).data());
    finish_request();
    if (fromClusterMachine(__PRETTY_FUNCTION__, host))
        dprintfx(D_CONFIG_SERVICES, "%s: no registration of %s to remove: the configuration is read from files.\n",
                 __PRETTY_FUNCTION__, peer_text(host.data()).data());
    setStatus(1);
}

void MasterProtocolResetCommand::do_command() {
    dprintfx(D_FUNC_ENTRY, "@@@ ProtocolReset\n");
    string name;
    int version = -1;
    // A record that cannot be decoded, or that has an empty name, ends here with status 0 before
    // anything is changed or relayed.
    if (!readResetRecord(*stream, name, version)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive the machine and its protocol version.\n", __PRETTY_FUNCTION__);
        setStatus(0);
        return;
    }
    finish_request();
    dprintfx(D_ALWAYS, "Protocol version of %s reset to %d.\n", peer_text(name.data()).data(), version);
    // An unknown machine is no error, as the reset still goes to the daemons. A machine that is
    // found comes with a reference that has to be given back.
    if (Machine* m = Machine::find_machine(name.data())) {
        m->resetLastKnownVersion(version);
        m->rel_ref(__PRETTY_FUNCTION__);
    }
    if (Master* master = Master::theMaster) master->reset_protocol(name, version);
    setStatus(1);
}

OutProtocolResetCommand::OutProtocolResetCommand(const string& machine, int version)
    : OutboundTransAction(ProtocolResetCmd, CvStreamSocket), machine_(machine), version_(version) {
    setDaemonKind(CV_XactMaster);
}

void OutProtocolResetCommand::do_command() {
    Element* name = Element::allocate_string(machine_);
    Element* version = Element::allocate_int(version_);
    // Name first, then version, because readResetRecord decodes them in that order. Both elements
    // are released before the result is looked at, so a failed send leaves neither behind.
    const int sent = stream->route(name) && stream->route(version);
    name->deallocate();
    version->deallocate();
    if (noteResult(sent)) noteResult(stream->endofrecord(TRUE));
}

// Ignores its argument and counts down its own field: calls one to three see 3, 2 and 1 and answer
// RETRY, the fourth sees 0 and answers DEQUEUE.
int OutProtocolResetCommand::reInit(int) { return retries_left-- > 0 ? RETRY : DEQUEUE; }

void enterConfigServices(CommandTable& table) {
    table.enter(RawCfgCmd, "RawCfgCmd", CommandDriver<InboundRawConfiguratorTransAction>::run);
    table.enter(ConfigStatsCmd, "ConfigStats", CommandDriver<CvConfigStatsInboundTx>::run);
    table.enter(DeregisterHostCmd, "DeregisterHostCmd", CommandDriver<DeregisterHostCommandIn>::run);
    table.enter(ProtocolResetCmd, "ProtocolReset", CommandDriver<MasterProtocolResetCommand>::run);
}
