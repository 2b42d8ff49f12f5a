#ifndef CV_SECURITY_SECURITYSETTINGS_H
#define CV_SECURITY_SECURITYSETTINGS_H

#include "security/CredentialReceiver.h"
#include "util/string.h"

#include <string>
#include <vector>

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
    // The machines of the cluster's hosts file this process stands for as
    // well (a startd emulating them): a credential addressed to the
    // receiver's kind on one of them is taken on a connection that reached
    // that machine's address. Empty for every other process.
    std::vector<std::string> emulated_machines;
};

// The process-wide settings. The configuration fills them in before any
// connection is served (config/ClusterSecurity.h); they are read without a
// lock afterwards.
SecuritySettings& security_settings();

#endif
