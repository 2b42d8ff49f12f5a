/*
 * Gathers what a tool is started with: the account, the program directory, and an environment
 * built from the JobUser that jobUserOf fills.
 */
#include "ToolUser.h"

#include <pwd.h>

#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "job/Credential.h"

bool jobUserOf(const Credential& credential, JobUser& user) {
    if (credential.uname().length() == 0) return false;
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    // An unknown user can give a result of 0 with found still null, so both are tested.
    if (getpwnam_r(credential.uname().data(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
    if (found->pw_uid == 0 || found->pw_uid != credential.uid()) return false;
    // Written only after every check, so a false answer leaves user unchanged.
    user.uid = found->pw_uid;
    user.gid = found->pw_gid;
    user.name = found->pw_name;
    user.home = found->pw_dir ? found->pw_dir : "/";
    return true;
}

std::string toolDirectory() {
    CvCluster* c = CvConfig::this_cluster;
    if (!c) return "";
    const std::string starter = c->master_text(CvCluster::CK_STARTER).data();
    const size_t slash = starter.rfind('/');
    if (starter.empty() || starter[0] != '/' || slash == std::string::npos) return "";
    // "/a/b/starter" gives "/a/b"; "/starter" gives "/", because an empty result means there is no
    // directory.
    return slash == 0 ? "/" : starter.substr(0, slash);
}

std::vector<std::string> toolEnvironment(const JobUser& user) {
    return {"PATH=/usr/bin:/bin", "HOME=" + user.home, "USER=" + user.name, "LOGNAME=" + user.name};
}

std::string joinedWords(const std::vector<std::string>& words) {
    std::string s;
    for (const std::string& w : words) s += (s.empty() ? "" : " ") + w;
    return s;
}
