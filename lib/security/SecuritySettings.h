#ifndef CV_SECURITY_SECURITYSETTINGS_H
#define CV_SECURITY_SECURITYSETTINGS_H

#include "util/string.h"

// How peers are authenticated and who counts as the system's own user.
struct SecuritySettings {
    // The MUNGE service's socket; empty means the system's default.
    string munge_socket;
    // The administrator account the daemons run under, besides root; empty
    // means root only.
    string admin_user;
};

// The process-wide settings. The configuration fills them in before any
// connection is served; they are read without a lock afterwards.
SecuritySettings& security_settings();

class CvCluster;
// Takes the settings from the cluster configuration (MUNGE_SOCKET,
// DAEMON_USER); called whenever a configuration comes into force.
void load_security_settings(const CvCluster& cluster);

#endif
