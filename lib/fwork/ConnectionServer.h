#ifndef CV_FWORK_CONNECTIONSERVER_H
#define CV_FWORK_CONNECTIONSERVER_H

#include <sys/socket.h>

#include "security/PeerAuthoriser.h"
#include "security/SecuritySettings.h"
#include "util/string.h"

class CommandTable;
class FileDesc;
class Machine;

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

// The sending machine of a connection from `address` whose header names
// `host`, with a reference for the caller. A Unix-domain or loopback peer
// is this machine; any other peer is the machine `host` names when `host`
// resolves to the peer's address. A machine the machine table does not list
// is made transient (`configured` false).
Machine* resolve_peer_machine(const sockaddr_storage& address, socklen_t length, const string& host,
                              bool& configured);

// Serves accepted connections: reads each transaction's header, learns the
// peer's identity on the first one, refuses what the peer may not send and
// runs the rest through the command table, transaction after transaction,
// until the peer closes the connection or a transaction ends it.
class ConnectionServer {
public:
    static constexpr int DEFAULT_TIMEOUT_MS = 60 * 1000;

    // `data` is handed to every driver as its data pointer.
    ConnectionServer(const CommandTable& table, const SecuritySettings& settings, void* data = nullptr);

    // How long a peer may keep the connection's thread waiting for a record
    // or a write, in milliseconds.
    int timeout() const { return timeout_ms_; }
    void set_timeout(int ms) { timeout_ms_ = ms; }

    // Serves one connection on the calling thread and closes it; takes
    // ownership of `fd`.
    void serve(FileDesc* fd) const;

private:
    const CommandTable& table_;
    const SecuritySettings& settings_;
    void* data_;
    int timeout_ms_ = DEFAULT_TIMEOUT_MS;
};

#endif
