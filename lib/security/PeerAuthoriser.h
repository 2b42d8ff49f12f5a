#ifndef CV_SECURITY_PEERAUTHORISER_H
#define CV_SECURITY_PEERAUTHORISER_H

#include <sys/socket.h>

#include <functional>

#include "security/PeerIdentity.h"
#include "security/SecuritySettings.h"
#include "util/string.h"

// Where a transaction came from: the identity the connection established,
// the official host name its header carries and the connection's peer
// address (AF_UNIX for a local socket).
struct PeerOrigin {
    PeerIdentity identity;
    string host;
    sockaddr_storage address{};
    socklen_t address_length = 0;
};

// Answers whether `origin` is a machine of the cluster configuration whose
// address matches the connection (a local socket is this machine).
using ConfiguredMachineTest = std::function<bool(const PeerOrigin& origin)>;

// The rights of a connection's peer:
//  - a request may carry only the name of its peer's identity, unless the
//    peer is a daemon of the cluster, which may forward any user's request;
//  - the daemon-only command codes are accepted only from a daemon;
// where a daemon is the system's own user (root or the administrator
// account) on a configured machine. Every refusal is logged.
class PeerAuthoriser {
public:
    PeerAuthoriser(const SecuritySettings& settings, ConfiguredMachineTest is_configured_machine);

    // The system's own user: uid 0, or the configured administrator account.
    bool is_system_user(const PeerIdentity& identity) const;
    bool is_daemon(const PeerOrigin& origin) const;

    // May `origin` send a transaction with this command code?
    bool may_send(const PeerOrigin& origin, unsigned int code, string& refusal) const;
    // May `origin` make a request in the name of `user`? A request that
    // names nobody claims nothing and passes.
    bool may_act_for(const PeerOrigin& origin, const string& user, string& refusal) const;

private:
    const SecuritySettings& settings_;
    ConfiguredMachineTest is_configured_machine_;
};

#endif
