#ifndef CV_PROCESS_CONNECTIONSERVER_H
#define CV_PROCESS_CONNECTIONSERVER_H

#include <sys/socket.h>

#include <memory>

#include "fwork/ConnectionRegistry.h"
#include "fwork/PeerLogLimiter.h"
#include "security/PeerAuthoriser.h"
#include "security/SecuritySettings.h"
#include "util/string.h"

class CommandTable;
class FileDesc;
class Machine;
class ServiceGroup;

// The peer of the connection a thread serves, as its first transaction
// established it: the identity the connection proved, the host name its
// header gave, its address, and the sending machine.
struct ConnectionPeer {
    PeerOrigin origin;
    // The machine of the cluster configuration the connection comes from;
    // for any other peer a transient machine of its own, which is in no
    // table and lives as long as the connection (and its transactions).
    Machine* machine = nullptr;
    bool configured = false;
    const PeerAuthoriser* authoriser = nullptr;
};

// The peer of the connection the calling thread serves, or null.
const ConnectionPeer* cv_connection_peer();
// That peer is a daemon of the cluster: the system user on a configured
// machine.
bool cv_connection_is_daemon();

// The sending machine of a connection from `address` whose header names
// `host`, with a reference for the caller. A Unix-domain or loopback peer
// is this machine, unless the cluster's hosts file lists its address under
// `host` (an emulated machine); any other peer is the machine `host` names
// when `host` resolves to the peer's address. A machine the machine table does not list
// is made transient (`configured` false).
Machine* resolve_peer_machine(const sockaddr_storage& address, socklen_t length, const string& host,
                              bool& configured);

// Serves accepted connections: reads each transaction's header, learns the
// peer's identity on the first one, refuses what the peer may not send and
// runs the rest through the command table, transaction after transaction,
// until the peer closes the connection or a transaction ends it.
//
// Accepted connections are served on threads of a service group (the
// process object's, or the server's own), counted and capped in pools
// (ConnectionRegistry): until its first header authenticated, a
// connection counts among the unauthenticated ones, and has
// HEADER_TIMEOUT_MS for that header; a new connection over their caps
// displaces the oldest of them. Then it counts among the users' or the
// daemons' connections, and one over the caps of its pool is closed. Each
// closing is logged once per peer and interval. Refusals of unauthenticated peers are
// logged the same way. The destructor shuts the live connections down and
// waits until their threads have left the server.
class ConnectionServer {
public:
    static constexpr int DEFAULT_TIMEOUT_MS = 60 * 1000;
    // How long a new connection may take to send its first header whole;
    // until it has, it holds a slot nobody has proved a right to. Daemons
    // send theirs as soon as they connected.
    static constexpr int HEADER_TIMEOUT_MS = 5 * 1000;
    // The interval of the refusal lines, in seconds.
    static constexpr int REFUSAL_LOG_INTERVAL_S = 60;

    // `data` is handed to every driver as its data pointer. Connection
    // threads run in `services` (which must outlive the server), or in a
    // group of the server's own when it is null. The caps start as the
    // process's connection_limits().
    ConnectionServer(const CommandTable& table, const SecuritySettings& settings, void* data = nullptr,
                     ServiceGroup* services = nullptr);
    ~ConnectionServer();
    ConnectionServer(const ConnectionServer&) = delete;
    ConnectionServer& operator=(const ConnectionServer&) = delete;

    // How long a peer may keep the connection's thread waiting for a record
    // or a write, in milliseconds.
    int timeout() const { return timeout_ms_; }
    void set_timeout(int ms) { timeout_ms_ = ms; }

    // Serves one connection on the calling thread and closes it; takes
    // ownership of `fd`.
    void serve(FileDesc* fd) const;

    // Takes ownership of an accepted `fd` and serves it on a new thread of
    // the service group, when the caps admit it; otherwise closes it at
    // once. Answers the thread's number, or -1 when it was closed.
    int start_connection(FileDesc* fd) const;

    const ConnectionLimits& limits() const { return limits_; }
    void set_limits(const ConnectionLimits& limits) { limits_ = limits; }
    // Connections being served on the group's threads.
    int live_connections() const { return registry_.live(); }
    // Shuts every live connection down and waits until their threads have
    // left the server (the destructor does this too).
    void end_connections();

private:
    // `counted`: the connection is in the registry, and moves to the users'
    // or the daemons' pool once it authenticated.
    void serve_admitted(FileDesc* fd, const string& peer, bool counted) const;

    const CommandTable& table_;
    const SecuritySettings& settings_;
    void* data_;
    int timeout_ms_ = DEFAULT_TIMEOUT_MS;
    ConnectionLimits limits_;
    std::unique_ptr<ServiceGroup> own_services_;
    ServiceGroup* services_;
    int stop_hook_ = 0;
    mutable ConnectionRegistry registry_;
    mutable PeerLogLimiter refusal_log_{REFUSAL_LOG_INTERVAL_S};
    mutable PeerLogLimiter turned_away_log_{REFUSAL_LOG_INTERVAL_S};
};

#endif
