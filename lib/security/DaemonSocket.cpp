// The client's side of trusting a daemon's Unix socket: the socket's
// directory is checked by the daemon (trusted_directory), and the client
// checks who listens before it sends, so a socket another user managed to
// put at the path is refused either way.
#include "security/DaemonSocket.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/PeerText.h"

namespace {

bool daemon_user_uid(const SecuritySettings& settings, uid_t& uid) {
    if (settings.admin_user.length() == 0) return false;
    char buf[1024];
    passwd pw;
    passwd* found = nullptr;
    if (getpwnam_r(settings.admin_user.data(), &pw, buf, sizeof buf, &found) != 0 || !found) return false;
    uid = found->pw_uid;
    return true;
}

}  // namespace

bool unix_socket_reaches_daemon(int fd, const SecuritySettings& settings, string& reason) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
        reason.sprintf("the socket's owner is not known: %s", strerror(errno));
        return false;
    }
    uid_t daemon_uid = 0;
    // The client's own uid passes too: a socket of the client's own user
    // tells it nothing another user could use.
    if (cred.uid == 0 || cred.uid == geteuid() || (daemon_user_uid(settings, daemon_uid) && cred.uid == daemon_uid))
        return true;
    reason.sprintf("the socket belongs to uid %u, neither root, this user nor the daemons' user %s",
                   static_cast<unsigned int>(cred.uid),
                   settings.admin_user.length() ? settings.admin_user.data() : "(none configured)");
    return false;
}

int connect_daemon_socket(const char* path, const SecuritySettings& settings, string& error) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (!path || strlen(path) >= sizeof addr.sun_path) {
        error = "the socket path is too long";
        return -1;
    }
    strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        error.sprintf("connect %s: %s", path, strerror(errno));
        if (fd >= 0) close(fd);
        return -1;
    }
    string reason;
    if (!unix_socket_reaches_daemon(fd, settings, reason)) {
        error.sprintf("%s: not a daemon's socket: %s", path, reason.data());
        close(fd);
        return -1;
    }
    return fd;
}
