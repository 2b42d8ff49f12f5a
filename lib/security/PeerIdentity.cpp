/*
 * Turns a uid and gid, or the credentials the kernel keeps for the peer of a Unix-domain socket,
 * into a PeerIdentity. from_unix_socket checks the descriptor first, then passes the credentials
 * to of, which looks up the account name. When either step fails, the caller gets a default
 * identity whose source is None, so established() is false.
 */
#include "security/PeerIdentity.h"

#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

const char* identity_source_name(IdentitySource source) {
    switch (source) {
    case IdentitySource::UnixPeerCred: return "unix-peercred";
    case IdentitySource::Munge: return "munge";
    case IdentitySource::None: break;
    }
    return "none";
}

namespace {

string user_name_of(uid_t uid) {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 1024);
    passwd pw{};
    passwd* found = nullptr;
    int rc;
    // ERANGE means the buffer is too small, so it doubles, 1024 to 2048 and so on, until the entry
    // fits or the size reaches 1 MiB.
    while ((rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    // For an unknown uid getpwuid_r can return 0 and leave found null, so both are tested.
    return rc == 0 && found ? string(found->pw_name) : string();
}

}  // namespace

PeerIdentity PeerIdentity::of(uid_t uid, gid_t gid, IdentitySource source) {
    PeerIdentity id;
    id.uid = uid;
    id.gid = gid;
    id.user = user_name_of(uid);
    id.source = source;
    return id;
}

bool is_unix_socket(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    return getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.ss_family == AF_UNIX;
}

PeerIdentity PeerIdentity::from_unix_socket(int fd, string& error) {
    if (!is_unix_socket(fd)) {
        error = "cannot authenticate: the connection is not a Unix-domain socket";
        return {};
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
        error.sprintf("cannot authenticate: no peer credentials on the socket (%s)", strerror(errno));
        return {};
    }
    return of(cred.uid, cred.gid, IdentitySource::UnixPeerCred);
}
