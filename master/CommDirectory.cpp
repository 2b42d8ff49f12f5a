#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Master.h"
#include "config/ConfigKeywords.h"
#include "config/CvCluster.h"
#include "util/Directory.h"
#include "util/Printer.h"
#include "util/TrustedDirectory.h"

// The daemons listen in the communication directory and refuse one that
// anybody but root or their own user could replace. The master applies the
// same rule, and makes the directory when it is missing as the daemons do,
// so that a directory they would refuse is reported before any of them is
// started. Answers "" when the directory can be used.
std::string Master::commDirectoryProblem(const char* dir, int& err) {
    err = 0;
    if (!dir || !*dir) {
        err = ENOENT;
        return "no directory is named";
    }
    if (make_directories(dir, 0755) != 0 || access(dir, R_OK | W_OK | X_OK) != 0) {
        err = errno;
        return std::strerror(err);
    }
    string reason;
    if (!trusted_directory(dir, geteuid(), reason)) {
        err = EPERM;
        return reason.data();
    }
    return std::string();
}

const string& Master::commDirectory() {
    if (comm_checked_.length() > 0) return comm_checked_;
    CvCluster* c = CvConfig::this_cluster;
    if (!c) return comm_checked_;
    const string dir = c->get_comm_directory();
    int err = 0;
    const std::string problem = commDirectoryProblem(dir.data(), err);
    if (problem.empty()) {
        comm_checked_ = dir;
        comm_directory = dir;
        return comm_checked_;
    }
    const char* host = official_hostname().data();
    string first;
    if (err == EPERM)
        first.sprintf("The communication directory %s specified by the COMM configuration keyword cannot be used "
                      "safely by the daemons: %s\n",
                      dir.data(), problem.c_str());
    else
        first.sprintf("Access is not permitted for all users to the communication directory %s specified by the COMM "
                      "configuration keyword. errno=%d [%s]\n",
                      dir.data(), err, problem.c_str());
    string second;
    second.sprintf("Corvane daemons cannot run on %s with this communication directory access problem.\n", host);
    string third;
    third.sprintf("The \"COMM\" keyword in the configuration file must be changed on %s\n", host);
    dprintfx(D_ALWAYS, "%s", first.data());
    dprintfx(D_ALWAYS, "%s", second.data());
    dprintfx(D_ALWAYS, "%s", third.data());
    string body = first;
    body += "\n";
    body += second;
    body += "\n";
    body += third;
    dprintfx(D_ALWAYS, "Reporting communication directory access problem to administrators.\n");
    mail_to_admin("Corvane Problem", body.data(), 0);
    exit(1);
}
