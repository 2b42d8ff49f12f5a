#ifndef CV_SECURITY_PEERIDENTITY_H
#define CV_SECURITY_PEERIDENTITY_H

#include <sys/types.h>

#include "util/string.h"

// How the identity of a connection's peer was learnt.
enum class IdentitySource { None, UnixPeerCred, Munge };

const char* identity_source_name(IdentitySource source);

// Who is at the other end of a connection. It comes from the connection
// itself (the kernel's peer credentials, or a verified credential), never
// from a name inside a request.
struct PeerIdentity {
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    string user;  // the uid's name in the password database; empty without one
    IdentitySource source = IdentitySource::None;

    bool established() const { return source != IdentitySource::None; }

    // An identity for `uid` and `gid`, its user name looked up.
    static PeerIdentity of(uid_t uid, gid_t gid, IdentitySource source);
    // The peer of a connected Unix-domain socket, from SO_PEERCRED. Answers
    // an identity that is not established (and fills `error`) when the
    // descriptor is not such a socket or the kernel gives no credentials.
    static PeerIdentity from_unix_socket(int fd, string& error);
};

// True when `fd` is a socket of the Unix domain.
bool is_unix_socket(int fd);

#endif
