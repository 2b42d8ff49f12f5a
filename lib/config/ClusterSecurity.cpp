/*
 * Copies the cluster's security values into the shared settings object, replacing what an earlier
 * configuration put there, and then installs the hosts file for name lookups.
 */
#include "config/ClusterSecurity.h"

#include "config/CvCluster.h"
#include "fwork/RunningDaemon.h"
#include "security/SecuritySettings.h"
#include "util/HostsFile.h"
#include "util/OfficialHostname.h"
#include "util/Printer.h"

void load_security_settings(const CvCluster& cluster) {
    SecuritySettings& settings = security_settings();
    settings.munge_socket = cluster.get_munge_socket();
    settings.admin_user = cluster.get_daemon_user();
    RunningDaemon* daemon = RunningDaemon::current;
    // Outside a daemon there is no transaction origin, and the kind is 0.
    settings.receiver.kind = daemon ? daemon->transactionOrigin() : 0;
    settings.receiver.host = official_hostname();
    // Peer checks resolve names through the cluster's hosts file as well.
    const std::string why = set_hosts_file(cluster.get_hosts_file().data());
    // A hosts file that can't be used is logged, not fatal.
    if (!why.empty()) dprintfx(D_ALWAYS, "%s; host names go to the system's resolver only.\n", why.c_str());
}
