#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "Master.h"
#include "ManagerFailover.h"
#include "config/ConfigKeywords.h"
#include "config/CvCluster.h"
#include "thread/ProcessMgr.h"
#include "util/Printer.h"
#include "thread/RASModule.h"
#include "util/VersionLine.h"
#include "../cm/base/NotYetBuilt.h"

extern char** environ;

namespace {

CvCluster* cluster() { return CvConfig::this_cluster; }

constexpr int kMaxRestartsPerHour = 120;
constexpr int kDefaultHeartbeat = 300;
constexpr int kDefaultRetries = 6;
constexpr int kDefaultJobAccountingInterval = 300;
constexpr const char* kDefaultPath = "PATH=/bin:/usr/bin:/usr/ucb:/etc:/usr/etc";

// The failover values of one manager kind, logged with its keywords.
Master::FailoverTimes readFailover(const CvCluster& c, const char* heartbeat_line, const char* heartbeat_keyword,
                                   const char* timeout_line, const char* timeout_keyword) {
    const int interval = c.get_failover_heartbeat_interval();
    const int retries = c.get_failover_heartbeat_retries();
    const Master::FailoverTimes t = Master::failoverTimes(interval, retries);
    dprintfx(D_CM, heartbeat_line, t.heartbeat);
    if (interval < 1) {
        dprintfx(D_ALWAYS, "WARNING: Value specified for %s\n", heartbeat_keyword);
        dprintfx(D_ALWAYS, "%8s (%d) is invalid. Default value (%d) will be used.\n\n", " ", interval,
                 kDefaultHeartbeat);
    }
    dprintfx(D_CM, timeout_line, t.timeout);
    if (retries < 1) {
        dprintfx(D_ALWAYS, "WARNING: Value specified for %s (%d) \n", timeout_keyword, retries);
        dprintfx(D_ALWAYS, "%8s is invalid. Default value (%d) will be used.\n\n", " ", t.timeout);
    }
    return t;
}

}  // namespace

Master::FailoverTimes Master::failoverTimes(int interval, int retries) {
    FailoverTimes t;
    t.heartbeat = interval < 1 ? kDefaultHeartbeat : interval;
    t.timeout = (retries < 1 ? kDefaultRetries : retries) * t.heartbeat;
    return t;
}

std::vector<std::string> Master::environmentWithPath(const std::vector<std::string>& env) {
    std::vector<std::string> out = env;
    for (const std::string& e : env)
        if (e.compare(0, 4, "PATH") == 0) return out;
    out.push_back(kDefaultPath);
    return out;
}

// The programs the master runs by argument vector find nothing through
// PATH; the entry is kept for the site start-up file.
void Master::init_environ() {
    dprintfx(D_CM, "Entering Master::init_environ\n");
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.push_back(*e);
    const std::vector<std::string> rebuilt = environmentWithPath(env);
    if (rebuilt.size() != env.size()) putenv(const_cast<char*>(kDefaultPath));
    dprintfx(D_CM, "New environment\n");
    for (char** e = environ; e && *e; ++e) dprintfx(D_CM, "%s\n", *e);
    dprintfx(D_CM, "Leaving Master::init_environ\n");
}

void Master::warnAboutJobPolicies(const CvCluster& c) {
    const int job_limit = c.master_int(CvCluster::CK_JOB_LIMIT_POLICY);
    if (job_limit < 1) {
        dprintfx(D_ALWAYS, "WARNING: Value specified for JOB_LIMIT_POLICY (%d) is invalid\n", job_limit);
        dprintfx(D_ALWAYS, "%8s Default value (POLLING_FREQUENCY*POLLS_PER_UPDATE)\n", " ");
        dprintfx(D_ALWAYS, "%8s will be used\n\n", " ");
    }
    const int accounting = c.master_int(CvCluster::CK_JOB_ACCT_Q_POLICY);
    if (accounting < 1) {
        const string configured(accounting);
        dprintfx(D_ALWAYS, "WARNING: Value specified for JOB_ACCT_Q_POLICY (%s) is invalid\n", configured.data());
        dprintfx(D_ALWAYS, "%8s Default value (%d) will be used\n\n", " ", kDefaultJobAccountingInterval);
    }
}

int Master::cappedRestartsPerHour(int configured) {
    return configured > kMaxRestartsPerHour ? kMaxRestartsPerHour : configured;
}

int Master::restartIntervalFor(int restarts_per_hour) {
    return restarts_per_hour > 0 ? 3600000 / restarts_per_hour : 32767;
}

void Master::config() {
    dprintfx(D_CM, "Entering Master::config\n");
    // The thread that reports the ends of the programs the master runs
    // starts now, before the reading of the parameters holds the
    // configuration lock exclusively.
    Process::manager()->init();
    init_environ();
    CvNetProcess::config();
    afterParams();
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
    printSevereMessagesToStandardError();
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
        const char* ldr = std::getenv("LDR_CNTRL");
        if (ldr && (strcasecmp(ldr, "large_page_data=y") == 0 || strcasecmp(ldr, "large_page_data=m") == 0)) {
            dprintfx(D_ALWAYS, "LDR_CNTRL = %s\n", ldr);
            fatal("Corvane daemons cannot be run with large pages enabled.\n You must disable large pages in your "
                  "environment before starting Corvane.  Corvane has NOT been started.\n");
            return;
        }
    }
    if (const char* reuse = std::getenv("CV_ENABLE_TCP_REUSE"); reuse && strcasecmp(reuse, "yes") == 0)
        tcp_reuse_env_var_set = true;

    if (securityNotSupported(*c)) return;
    const string daemon_user = c->get_daemon_user();
    if (daemon_user.length() > 0 && !getpwnam(daemon_user.data())) {
        string line;
        line.sprintf("%s: 2512-712 Corvane daemons cannot be run while CorvUserid \"%s\" is not in /etc/passwd "
                     "file.\n",
                     myName(), daemon_user.data());
        fatal(line.data(), "Corvane will be terminated.\n");
        return;
    }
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
    Machine_Authenticate = c->get_machine_authenticate();
    dprintfx(D_CM, "CONFIG - Master::init_params - Machine_Authenticate = %d\n", Machine_Authenticate);
    KeywordValues mine;
    if (CvConfig::machine_keywords(official_hostname(), mine)) {
        dprintfx(D_CM, "%s is on the cluster machine list\n", official_hostname().data());
    } else if (Machine_Authenticate) {
        fatal("Corvane cannot continue; this host not in machine list\n");
        return;
    }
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

    cmr_init();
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
    warnAboutJobPolicies(*c);

    std::vector<int> run;
    runnableDaemons(run);
    const FailoverTimes cm = readFailover(*c, "CONFIG - Master::init_params - CM_heartbeat = %d\n",
                                          "CENTRAL_MANAGER_HEARTBEAT_INTERVAL",
                                          "CONFIG - Master::init_params - CM_timeout = %d\n", "CENTRAL_MANAGER_TIMEOUT");
    CM_heartbeat = cm.heartbeat;
    CM_timeout = cm.timeout;
    cmrInterval = cm_failover_->period();
    const FailoverTimes resd = readFailover(
        *c, "CONFIG - Master::init_params - RESD_heartbeat = %d\n", "RESOURCE_MANAGER_HEARTBEAT_INTERVAL",
        "CONFIG - Master::init_params - RESD_timeout = %d\n", "RESOURCE_MANAGER_TIMEOUT");
    RESD_heartbeat = resd.heartbeat;
    RESD_timeout = resd.timeout;
    resdrInterval = resd_failover_->period();
    const FailoverTimes regmgr = readFailover(
        *c, "CONFIG - Master::init_params - REGMGR_heartbeat = %d\n", "FAILOVER_HEARTBEAT_INTERVAL",
        "CONFIG - Master::init_params - REGMGR_timeout = %d\n", "FAILOVER_HEARTBEAT_RETRIES");
    RegMgr_heartbeat = regmgr.heartbeat;
    RegMgr_timeout = regmgr.timeout;
    regmgrrInterval = regmgr_failover_->period();
    dprintfx(D_CM, "Leaving Master::init_params\n");
}

// What the reading of the parameters runs programs for (the mail about the
// communication directory, the site start-up file) comes after it, under the
// shared hold of the configuration lock: the ends of those programs are
// reported through the signal thread, which takes the shared hold before it
// reports a signal, so it could not while the reading holds the lock
// exclusively.
void Master::afterParams() {
    shutting_down_lock.pr();
    const bool stopping = shutting_down != SHUTDOWN_NOT_ACTIVE;
    shutting_down_lock.v();
    if (stopping || !cluster()) return;
    // Checked once, with the administrators known, before any daemon code
    // asks for it: a directory the daemons cannot use ends the master here.
    commDirectory();
    run_corvrc();
    std::vector<int> run;
    runnableDaemons(run);
    if (!run[STARTD] && !run[SCHEDD]) {
        dprintfx(D_CM, "Startd and Schedd are both configured to FALSE, updating Central Manager. \n");
        sendDaemonsRunsHere(run[STARTD], run[SCHEDD]);
    }
}

// Each failover reads its list and finds this machine's role; the role bits
// and states are the master's from then on.
void Master::cmr_init() {
    MachineType = 0;
    cm_failover_->init();
    resd_failover_->init();
    regmgr_failover_->init();
    CM_state = cm_failover_->state();
    RESD_state = resd_failover_->state();
    RegMgr_state = regmgr_failover_->state();
    MachineType = cm_failover_->machineType() | resd_failover_->machineType() | regmgr_failover_->machineType();
    // Until a notice names another, the primary is the central manager the
    // local daemons are told of.
    changeLastKnownCM(cm_failover_->lastKnown().c_str());
    if (CM_state || RESD_state || RegMgr_state) setUpRAS();
}

// MASTER.RAS in the RAS directory (an empty one means the log directory);
// made once.
void Master::setUpRAS() {
    CvCluster* c = cluster();
    if (!c || RASModule::getDefRASModule()) return;
    string path = c->get_ras_directory();
    if (path.length() == 0) path = c->get_log_directory();
    path += "/MASTER.RAS";
    RASModule::setDefRASModule(new RASModule(path.data(), 10, 1000, "/usr/bin/cvrasmrg", "python", "w"));
    if (RASModule* ras = RASModule::getDefRASModule()) ras->setEnable(true);
}

// The security mechanisms this build does not have stop the master.
bool Master::securityNotSupported(const CvCluster& c) {
    const char* mechanism = nullptr;
    const string& named = c.get_sec_enablement();
    if (c.get_dce_enablement() || strcasecmp(named.data(), "DCE") == 0) mechanism = "DCE";
    else if (strcasecmp(named.data(), "PAXEL") == 0) mechanism = "PAXEL";
    if (!mechanism) return false;
    string line;
    line.sprintf("%s: 2512-047 Version %s of Corvane for Linux does not support %s security.\n", myName(), release_level(),
                 mechanism);
    fatal(line.data(), "Corvane will be terminated.\n");
    return true;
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
    // The file runs with the master's search path and the administrator's
    // home, and nothing else of the master's environment.
    const char* master_path = getenv("PATH");
    string path_var, home_var;
    path_var.sprintf("PATH=%s", master_path && *master_path ? master_path : "/usr/bin:/bin");
    home_var.sprintf("HOME=%s", pw->pw_dir);
    char* envp[] = {const_cast<char*>(path_var.data()), const_cast<char*>(home_var.data()), nullptr};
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
