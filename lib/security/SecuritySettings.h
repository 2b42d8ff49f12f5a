#ifndef CV_SECURITY_SECURITYSETTINGS_H
#define CV_SECURITY_SECURITYSETTINGS_H

#include "security/CredentialReceiver.h"
#include "util/string.h"

// How peers are authenticated and who counts as the system's own user.
struct SecuritySettings {
    // The MUNGE service's socket; empty means the system's default.
    string munge_socket;
    // The administrator account the daemons run under, besides root; empty
    // means root only.
    string admin_user;
    // Who this process is to the credentials it receives over TCP: its
    // daemon kind and host. A credential addressed to anyone else is
    // refused; with kind 0 every credential is.
    CredentialReceiver receiver;
};

// The process-wide settings. The configuration fills them in before any
// connection is served; they are read without a lock afterwards.
SecuritySettings& security_settings();

class CvCluster;
// Takes the settings from the cluster configuration (MUNGE_SOCKET,
// DAEMON_USER), and the receiver from the process (its transaction origin,
// this host's official name); called whenever a configuration comes into
// force.
void load_security_settings(const CvCluster& cluster);

#endif
