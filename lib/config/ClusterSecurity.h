#ifndef CV_CONFIG_CLUSTERSECURITY_H
#define CV_CONFIG_CLUSTERSECURITY_H

class CvCluster;

// Takes the security settings (security/SecuritySettings.h) from the cluster
// configuration (MUNGE_SOCKET, DAEMON_USER, the hosts file), and the receiver
// from the process (its transaction origin, this host's official name);
// called whenever a configuration comes into force.
void load_security_settings(const CvCluster& cluster);

#endif
