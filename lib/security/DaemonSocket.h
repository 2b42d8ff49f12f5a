#ifndef CV_SECURITY_DAEMONSOCKET_H
#define CV_SECURITY_DAEMONSOCKET_H

#include "util/string.h"
#include "security/SecuritySettings.h"

// Whether the process at the other end of the connected Unix-domain socket
// `fd` runs as root or as the daemons' user (settings.admin_user), or as
// the caller's own user, from the kernel's peer credentials (SO_PEERCRED). A client checks this before it
// sends anything: whoever put a socket of their own at a daemon's path
// learns nothing from it. Answers false with the reason in `reason`.
bool unix_socket_reaches_daemon(int fd, const SecuritySettings& settings, string& reason);

// Connects to the daemon's Unix socket at `path` and makes that check. The
// descriptor, or -1 with the reason in `error`. Every client of a local
// daemon (cvpeer, the commands) connects through here.
int connect_daemon_socket(const char* path, const SecuritySettings& settings, string& error);

#endif
