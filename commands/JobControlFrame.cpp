#include "JobControlFrame.h"

#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "cmdutil.h"
#include "config/ConfigReader.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "config/CvMCluster.h"
#include "security/SecuritySettings.h"
#include "util/CvGetOpt.h"
#include "util/Printer.h"

void help_prepass(int argc, char** argv, const char* name, void (*usage)(), void (*extended_help)()) {
    CvGetOpt opts(argc, argv, "?Hv");
    int letter = 0;
    while (opts.next(&letter) != -1) {
        if (!opts.known()) continue;
        if (letter == '?') usage(), exit(0);
        if (letter == 'H') extended_help();
        if (letter == 'v') print_version_line(name), exit(0);
    }
}

std::string caller_login() {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[1024];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) != 0 || !found) return "";
    return found->pw_name;
}

bool caller_is_administrator() {
    const CvCluster* cluster = CvConfig::this_cluster;
    const std::string me = caller_login();
    if (!cluster || me.empty()) return false;
    const Vector<string>& admins = cluster->get_administrator_list();
    for (int i = 0; i < admins.size(); ++i)
        if (me == admins[i].data()) return true;
    return false;
}

void refuse_unless_administrator(const char* name) {
    if (caller_is_administrator()) return;
    dprintfx(CMD_MSG, 1, 19, "%1$s: 2512-025 Only the Corvane administrator is permitted to issue this command.\n",
             name);
    exit(1);
}

std::string read_cluster_option(const char* name, const char* value, void (*usage)()) {
    if (!value)
        dprintfx(CMD_MSG, 5, 6, "%1$s: 2512-284 The cluster must be provided for -X for this command.\n", name);
    else if (strcmp(value, "all") == 0 || strcmp(value, "any") == 0)
        dprintfx(CMD_MSG, 1, 138, "%1$s: The reserved word \"%2$s\" is not a valid value for -X for this command.\n",
                 name, value);
    else
        return value;
    usage();
    exit(1);
}

bool isThisMyLocalCluster(const std::string& cluster_name) {
    CvCluster* cluster = CvConfig::this_cluster;
    CvMCluster* local = cluster && cluster->get_multicluster() ? cluster->getMCluster() : nullptr;
    if (!local) return false;
    const bool same = cluster_name == local->name().data();
    local->rel_ref(__PRETTY_FUNCTION__);
    return same;
}

void refuse_remote_cluster(const char* name, const std::string& cluster_name) {
    if (isThisMyLocalCluster(cluster_name)) return;
    dprintfx(D_ALWAYS, "%s: requests to other clusters (-X %s) are not available in this build.\n", name,
             cluster_name.c_str());
    exit(1);
}

void refuse_paxel(const char* name) {
    const CvCluster* cluster = CvConfig::this_cluster;
    if (!cluster || strcasecmp(cluster->get_sec_enablement().data(), "PAXEL") != 0) return;
    dprintfx(D_ALWAYS,
             "%s: SEC_ENABLEMENT = PAXEL is not offered by this build; the request is not sent. Remove the keyword "
             "to use the cluster's own identities.\n",
             name);
    exit(1);
}

bool list_runs_into_job_ids(char** words) {
    for (char** w = words; w && *w; ++w) {
        const char* p = *w;
        bool digits = false, dot = false, other = false;
        for (; *p; ++p) {
            if (*p >= '0' && *p <= '9') digits = true;
            else if (*p == '.' && digits && !dot) dot = true;
            else other = true;
        }
        if (digits && !other && (*w)[strlen(*w) - 1] != '.') return true;
    }
    return false;
}

void refuse_job_ids(const char* name) {
    dprintfx(CMD_MSG, 1, 14, "%1$s: 2512-019 Job ids must not be specified when host or user names are also specified.\n",
             name);
    exit(1);
}
