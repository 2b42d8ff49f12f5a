#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "Master.h"
#include "config/ConfigKeywords.h"
#include "config/CvCluster.h"
#include "util/Printer.h"

namespace {

CvCluster* cluster() { return CvConfig::this_cluster; }

constexpr int kMaxRestartsPerHour = 120;

}  // namespace

int Master::cappedRestartsPerHour(int configured) {
    return configured > kMaxRestartsPerHour ? kMaxRestartsPerHour : configured;
}

int Master::restartIntervalFor(int restarts_per_hour) {
    return restarts_per_hour > 0 ? 3600000 / restarts_per_hour : 32767;
}

void Master::config() {
    dprintfx(D_CM, "Entering Master::config\n");
    CvNetProcess::config();
    dprintfx(D_CM, "Leaving Master::config\n");
}

// A fault the master cannot run with: logged, and the one shutdown starts
// with a failure status, so the launching command learns of it.
int Master::fatal(const char* first, const char* second) {
    dprintfx(D_ALWAYS, "%s", first);
    if (second) dprintfx(D_ALWAYS, "%s", second);
    shutting_down_lock.p();
    if (shutting_down == SHUTDOWN_NOT_ACTIVE) shutdown_rc = 1;
    shutting_down_lock.v();
    sigShutdown();
    return -1;
}

void Master::init_params() {
    CvNetProcess::init_params();
    CvCluster* c = cluster();
    if (!c) {
        fatal("The configuration holds no cluster.\n");
        return;
    }
    if (!FullVersion) {
        const char* malloctype = std::getenv("MALLOCTYPE");
        const char* cv_malloctype = std::getenv("CV_MALLOCTYPE");
        if (malloctype && *malloctype && !(cv_malloctype && std::strcmp(malloctype, cv_malloctype) == 0)) {
            dprintfx(D_ALWAYS, "MALLOCTYPE = %s\n", malloctype);
            fatal("Corvane daemons cannot be run with environment variable MALLOCTYPE set. Corvane has NOT been "
                  "started.\n");
            return;
        }
    }
    if (const char* reuse = std::getenv("CV_ENABLE_TCP_REUSE"); reuse && strcasecmp(reuse, "yes") == 0)
        tcp_reuse_env_var_set = true;

    MasterExec = c->master_text(CvCluster::CK_MASTER);
    if (MasterExec.length() == 0) {
        fatal("MASTER not specified in config file.\n", "Corvane will be terminated\n");
        return;
    }
    dprintfx(D_CM, "CONFIG - Master::init_params - Master_executable = %s\n", MasterExec.data());
    if (access(MasterExec.data(), X_OK) != 0) {
        const int err = errno;
        string line;
        line.sprintf("MASTER=%s: cannot execute, accessx rc = %d, errno = %d\n", MasterExec.data(), -1, err);
        fatal(line.data(), "Corvane will be terminated\n");
        return;
    }
    MasterLog = logPath(c->master_text(CvCluster::CK_MASTER_LOG));
    if (c->master_text(CvCluster::CK_MASTER_LOG).length() == 0) {
        fatal("MASTER_LOG not specified in config file.\n", "Corvane will be terminated\n");
        return;
    }
    dprintfx(D_CM, "CONFIG - Master::init_params - Master_log = %s\n", MasterLog.data());
    const Vector<string>& admins = c->get_administrator_list();
    if (admins.size() == 0 || admins[0].length() == 0) {
        fatal("CORV_ADMIN not specified in config file\n", "Corvane will be terminated\n");
        return;
    }
    for (int i = 0; i < admins.size() && admins[i].length() > 0; ++i)
        dprintfx(D_CM, "%s is a Corvane administrator \n", admins[i].data());
    CorvBin = c->get_bin();
    if (CorvBin.length() > 0)
        dprintfx(D_CM, "CONFIG - Master::init_params - CorvBin = %s\n", CorvBin.data());
    else
        dprintfx(D_ALWAYS, "BIN not specified in config file; function may be lost.\n");

    // No failover role in this build: this machine takes no part.
    MachineType = 0;
    PublishObituaries = c->master_int(CvCluster::CK_PUBLISH_OBITUARIES);
    Lines = c->master_int(CvCluster::CK_OBITUARY_LOG_LENGTH);
    RestartsPerHour = c->get_restarts_per_hour();
    dprintfx(D_CM, "CONFIG - Master::init_params - PublishObituaries = %d\n", PublishObituaries);
    dprintfx(D_CM, "CONFIG - Master::init_params - Lines = %d\n", Lines);
    dprintfx(D_CM, "CONFIG - Master::init_params - RestartsPerHour = %d\n", RestartsPerHour);
    if (RestartsPerHour > kMaxRestartsPerHour) {
        RestartsPerHour = kMaxRestartsPerHour;
        dprintfx(D_CM, "Reduced RESTARTS_PER_HOUR to %d\n", RestartsPerHour);
    }
    RestartInterval = restartIntervalFor(RestartsPerHour);
    theRestartTimer.update_interval(RestartInterval);
    run_corvrc();
    dprintfx(D_CM, "Leaving Master::init_params\n");
}

// The site's start-up file runs with the administrator's ids, never as
// root: the administrator's account must not become root through it.
void Master::run_corvrc() {
    CvCluster* c = cluster();
    if (!c || c->get_administrator_list().size() == 0) return;
    const passwd* pw = getpwnam(c->get_administrator_list()[0].data());
    if (!pw || !pw->pw_dir) return;
    string path;
    path.sprintf("%s/%s", pw->pw_dir, ".cvrc");
    struct stat st;
    if (stat(path.data(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    if (uid == 0) {
        dprintfx(D_ALWAYS, "%s is not run: the administrator's ids are root's.\n", path.data());
        return;
    }
    ProcessArgs args;
    char* argv[] = {const_cast<char*>(path.data()), nullptr};
    char* envp[] = {nullptr};
    args._spawn_type = SPAWN_SET_IDS;
    args._uid = uid;
    args._gid = gid;
    args._user = c->get_administrator_list()[0];
    args._command = path.data();
    args._arg_array = argv;
    args._env_array = envp;
    Event done;
    args._sync_event = &done;
    Process p(&args);
    if (p.spawn() >= 0) done.wait();
}
