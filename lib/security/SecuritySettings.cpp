#include "security/SecuritySettings.h"

#include "config/ConfigKeywords.h"
#include "config/CvCluster.h"
#include "fwork/CvNetProcess.h"

SecuritySettings& security_settings() {
    static SecuritySettings settings;
    return settings;
}

void load_security_settings(const CvCluster& cluster) {
    SecuritySettings& settings = security_settings();
    settings.munge_socket = cluster.get_munge_socket();
    settings.admin_user = cluster.get_daemon_user();
    CvNetProcess* process = CvNetProcess::theCvNetProcess;
    settings.receiver.kind = process ? process->transactionOrigin() : 0;
    settings.receiver.host = official_hostname();
}
