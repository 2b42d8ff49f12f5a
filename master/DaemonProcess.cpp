/*
 * Starts one daemon of the master as a child process, waits for its death on a thread of its own
 * and starts it again until the restart limit is passed or the master ends it. validate reads the
 * configuration and checks that the daemon can run; startDaemonThread then starts startDaemon,
 * which loops in runDaemon and passes the result to endDaemon. Other threads steer that loop
 * through _runs_here and _pid, both guarded by _lock, while waitForDeath polls _pid and then waits
 * on _event. Lifetime goes by a reference count that begins at zero.
 */
#include "DaemonProcess.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "Master.h"
#include "config/ConfigKeywords.h"
#include "config/CvCluster.h"
#include "process/NetProcess.h"
#include "thread/Thread.h"
#include "util/Printer.h"

namespace {

struct KindKeywords {
    const char* name;
    CvCluster::Keyword program;
    CvCluster::Keyword log;
    CvCluster::Keyword coredump;
};

// Indexed directly by Kind, so the rows must stand in the order of that enum: STARTD_KIND is 2 and
// finds the startd in the third row.
const KindKeywords kKinds[] = {
    {"Corv_negotiator", CvCluster::CK_NEGOTIATOR, CvCluster::CK_NEGOTIATOR_LOG, CvCluster::CK_NEGOTIATOR_COREDUMP_DIR},
    {"Corv_schedd", CvCluster::CK_SCHEDD, CvCluster::CK_SCHEDD_LOG, CvCluster::CK_SCHEDD_COREDUMP_DIR},
    {"Corv_startd", CvCluster::CK_STARTD, CvCluster::CK_STARTD_LOG, CvCluster::CK_STARTD_COREDUMP_DIR},
    {"Corv_kbdd", CvCluster::CK_KBDD, CvCluster::CK_KBDD_LOG, CvCluster::CK_KBDD_COREDUMP_DIR},
    {"Corv_region_mgr", CvCluster::CK_REGION_MGR, CvCluster::CK_REGION_MGR_LOG, CvCluster::CK_REGION_MGR_COREDUMP_DIR},
    {"Corv_resource_mgr", CvCluster::CK_RESOURCE_MGR, CvCluster::CK_RESOURCE_MGR_LOG,
     CvCluster::CK_RESOURCE_MGR_COREDUMP_DIR},
    {"Corv_starter", CvCluster::CK_STARTER, CvCluster::CK_STARTER_LOG, CvCluster::CK_STARTER_COREDUMP_DIR},
};

// How often a wait for a death looks whether the grace time is over.
constexpr int kDeathPollMs = 200;

}  // namespace

// The slot number becomes the Kind by a plain cast, so table slots and Kind values must be
// numbered alike. The new object has a reference count of zero; the caller takes the first
// reference.
DaemonProcess* DaemonProcess::allocateDaemonProcess(int index) {
    if (index < 0 || index >= Master::MAX_DAEMON_COUNT) return nullptr;
    return new DaemonProcess(static_cast<Kind>(index));
}

DaemonProcess::DaemonProcess(Kind kind) : Process(&args_), kind_(kind) {
    _name = kKinds[kind].name;
    // A wait on a daemon that never started returns at once.
    _event.post(0);
}

DaemonProcess::~DaemonProcess() = default;

// The supervision thread reads these while it starts the daemon or judges a
// death, under the daemon lock; a validation of a running daemon (at a
// reconfiguration or a manager start) writes them under it too.
void DaemonProcess::configParms() {
    Master* m = Master::theMaster;
    CvCluster* c = CvConfig::this_cluster;
    const string comm = m ? m->commDirectory() : _comm_directory;
    const KindKeywords& k = kKinds[kind_];
    _lock.p();
    if (m) {
        _comm_directory = comm;
        _restarts_per_hour = m->RestartsPerHour;
        // Only the startd has a drained start; for the other kinds the flag stays 0.
        _start_drained = kind_ == STARTD_KIND ? m->drain_startd : 0;
    }
    // Without a configuration the earlier program, log and core-dump directory stay in force.
    if (c) {
        _executable = c->master_text(k.program);
        // An empty log setting stays empty instead of going through logPath, because validate
        // recognises a missing log by its zero length.
        _log = c->master_text(k.log).length() > 0 ? Master::logPath(c->master_text(k.log)) : string();
        _coredumpdir = c->master_text(k.coredump);
    }
    _lock.v();
}

// Stops at the first failure, in the order program name, execute permission, log. It rereads the
// configuration first, so the answer holds for the values the next spawn will use.
int DaemonProcess::validate() {
    configParms();
    string message;
    if (_executable.length() == 0) {
        message.sprintf("%s not specified in config file.", _name.data());
        dprintfx(D_ALWAYS, "%s\n", message.data());
        return -1;
    }
    if (access(_executable.data(), X_OK) != 0) {
        // Saved at once, since the formatting and logging below may change errno.
        const int err = errno;
        message.sprintf("%s=%s: cannot execute.", _name.data(), _executable.data());
        dprintfx(D_ALWAYS, "%s accessx rc = %d, errno = %d\n", message.data(), -1, err);
        return -1;
    }
    if (_log.length() == 0) {
        message.sprintf("%s log not specified in config file.", _name.data());
        dprintfx(D_ALWAYS, "%s\n", message.data());
        return -1;
    }
    if (kind_ != STARTD_KIND) return 1;
    // The startd runs jobs through its starter, which must be there too.
    DaemonProcess starter(STARTER_KIND);
    // This goes one level deep: the starter is not of STARTD_KIND, so its own validate returns
    // before this point.
    return starter.validate();
}

// The place of -C depends on the kind. With core directory /tmp and communication directory /c, a
// drained startd gets "Corv_startd -f -d -C /tmp -c /c", while a schedd gets "Corv_schedd -f -c /c
// -C /tmp".
std::vector<std::string> DaemonProcess::argumentVector() const {
    std::vector<std::string> v{_name.data(), "-f"};
    auto core = [&] {
        if (_coredumpdir.length() > 0) {
            v.push_back("-C");
            v.push_back(_coredumpdir.data());
        }
    };
    if (kind_ == STARTD_KIND) {
        if (_start_drained) v.push_back("-d");
        core();
        v.push_back("-c");
        v.push_back(_comm_directory.data());
    } else {
        v.push_back("-c");
        v.push_back(_comm_directory.data());
        core();
    }
    return v;
}

// The children get no environment of the master's but the configuration's
// path, so that the daemons of a cluster named by CORV_CONFIG read the same
// configuration as their master.
std::vector<std::string> DaemonProcess::childEnvironment() {
    std::vector<std::string> env;
    if (const char* config = std::getenv("CORV_CONFIG"); config && *config)
        env.push_back(std::string("CORV_CONFIG=") + config);
    return env;
}

// runDaemon calls this with _lock held, so configParms cannot change the strings while they are
// used. The texts and pointer arrays are members because args_ keeps bare pointers into them.
int DaemonProcess::spawnDaemon() {
    argv_text_ = argumentVector();
    env_text_ = childEnvironment();
    argv_ptrs_.clear();
    // Pointers are taken only after the text vector is complete; a later push_back could move the
    // strings and leave them dangling.
    for (auto& a : argv_text_) argv_ptrs_.push_back(a.data());
    argv_ptrs_.push_back(nullptr);
    env_ptrs_.clear();
    for (auto& e : env_text_) env_ptrs_.push_back(e.data());
    env_ptrs_.push_back(nullptr);
    // Standard input, output and error are /dev/null; nothing else of the
    // master's reaches the child.
    if (!null_fd_) {
        // Opened once and kept for later restarts. If the open fails, null_fd_ stays empty, the
        // three entries below are null, and the next spawn tries again.
        const int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (fd >= 0) null_fd_ = std::make_unique<FileDesc>(fd);
    }
    for (FileDesc*& f : fds_) f = null_fd_.get();
    args_ = ProcessArgs{};
    // The event that runDaemon waits on for the child's death.
    args_._sync_event = &_event;
    args_._descriptor_count = 3;
    args_._descriptor_array = fds_;
    args_._command = _executable.data();
    args_._arg_array = argv_ptrs_.data();
    args_._env_array = env_ptrs_.data();
    // A signal the master sends while the daemon's program loads waits for
    // the daemon's signal thread.
    held_signals_ = NetProcess::handledSignals();
    args_._held_signals = &held_signals_;
    const int pid = spawn();
    if (pid < 0) {
        // _spawn_rc is negated for the message: -2 is shown as errno 2.
        char buf[128];
        dprintfx(D_ALWAYS, "Error: exec of %s process failed, errno = %d (%s).\n", _name.data(), -args_._spawn_rc,
                 strerror_r(-args_._spawn_rc, buf, sizeof buf));
    }
    return pid;
}

int DaemonProcess::startDaemonThread() {
    Master* m = Master::theMaster;
    // With -n no reference is taken and no thread starts, yet the answer is 0, as this is not a
    // failure.
    if (m && m->NotFlag) {
        dprintfx(D_ALWAYS, "NOT Starting \"%s\" because the -n option was specified.\n", _executable.data());
        return 0;
    }
    // Taken before the thread starts, because the thread may finish and drop its reference before
    // start returns here.
    get_ref(__PRETTY_FUNCTION__);
    const int rc = Thread::start(Thread::default_attrs, startDaemon, this, _name.data());
    if (rc >= 0) return 0;
    dprintfx(D_ALWAYS, "Cannot start new %s thread. rc = %d\n", _name.data(), rc);
    // Gives back the reference meant for the thread. It comes after the log line, since it may
    // delete the object if no one else holds one.
    rel_ref(__PRETTY_FUNCTION__);
    return -1;
}

void DaemonProcess::startDaemon(void* self) {
    auto* d = static_cast<DaemonProcess*>(self);
    // The thread began holding the configuration lock; it takes it only
    // around the mails.
    CvNetProcess::unlockConfig();
    // Runs without the configuration lock, as it lasts as long as the daemon is supervised and
    // would otherwise block whoever wants to write the configuration.
    const daemon_term_rc rc = d->runDaemon();
    CvNetProcess::lockConfigRead();
    if (rc == RESTARTS_EXCEEDED && Master::theMaster)
        Master::theMaster.load()->mail_exceeded_restarts_per_hour(d->_name.data());
    d->endDaemon(rc);
    CvNetProcess::unlockConfig();
    // Must be the last use of d: this may be the final reference.
    d->rel_ref(__PRETTY_FUNCTION__);
}

// Holds _lock except while it waits for the child and while it mails. Each break leaves the loop
// with the lock held, which the single release after the loop relies on.
daemon_term_rc DaemonProcess::runDaemon() {
    dprintfx(D_ALWAYS, "Entering %s\n", _name.data());
    daemon_term_rc result = MASTER_DIRECTED_TERMINATION;
    _lock.p();
    while (true) {
        // terminateDaemon may have run before the first start. The event is posted so that
        // waitForDeath does not hang.
        if (!_runs_here) {
            _event.post(0);
            result = MASTER_DIRECTED_TERMINATION;
            break;
        }
        // Reset before the spawn; done afterwards, it could wipe out the death of a child that
        // ends at once.
        _event.reset();
        const int pid = spawnDaemon();
        if (pid < 0) {
            dprintfx(D_ALWAYS, "Cannot spawn new %s Process\n", _name.data());
            _event.post(0);
            result = INSUFFICIENT_MEMORY;
            break;
        }
        _pid = pid;
        dprintfx(D_ALWAYS, "%s started, pid = %d\n", _name.data(), pid);
        // Released for the wait, otherwise signalDaemon, reconfigDaemon and terminateDaemon would
        // block for the child's whole life.
        _lock.v();
        _event.wait();
        const int status = waitStatus();
        // Judged under the lock, but the mail goes out without it.
        _lock.p();
        // Only an unrequested death with no restart on the count is mailed, so a daemon that keeps
        // dying does not send a mail each time. Program and log are copied because configParms may
        // rewrite them once the lock is free.
        const bool first_death = _runs_here && _restarts == 0;
        const string program = _executable;
        const string log = _log;
        _lock.v();
        // The low seven bits of a wait status hold the signal: 9 means killed by SIGKILL, which is
        // not mailed, and 256 means exit status 1 with no signal.
        if (first_death && (status & 0x7f) != SIGKILL && Master::theMaster) {
            CvNetProcess::lockConfigRead();
            Master::theMaster.load()->obituary(status, _name, program, log);
            CvNetProcess::unlockConfig();
        }
        _lock.p();
        _pid = -1;
        // Read again, since terminateDaemon may have come while the mail went out.
        if (!_runs_here) {
            result = MASTER_DIRECTED_TERMINATION;
            break;
        }
        const char* host = official_hostname().data();
        if ((status & 0x7f) != 0)
            dprintfx(D_ALWAYS, "\"%s\" on \"%s\" died due to signal %d, attempting to restart\n", _name.data(), host,
                     status & 0x7f);
        else
            dprintfx(D_ALWAYS, "\"%s (configured as %s)\" on \"%s\" exited with status %d, attempting to restart.\n",
                     _name.data(), _executable.data(), host, (status >> 8) & 0xff);
        ++_restarts;
        // With a limit of 2, the first two deaths lead to restarts and the third ends the
        // supervision; with 0 the first death does.
        if (_restarts > _restarts_per_hour) {
            result = RESTARTS_EXCEEDED;
            break;
        }
    }
    _lock.v();
    dprintfx(D_ALWAYS, "Leaving %s\n", _name.data());
    return result;
}

// A daemon lost for any reason but the master's own order brings the whole master down.
void DaemonProcess::endDaemon(daemon_term_rc rc) {
    if (rc != MASTER_DIRECTED_TERMINATION && Master::theMaster) Master::theMaster.load()->sigShutdown();
}

void DaemonProcess::signalDaemon(int sig) {
    _lock.p();
    // The test matters: _pid is -1 when no child runs, and kill with -1 addresses every process
    // the master may signal.
    if (_pid > 0) ::kill(_pid, sig);
    _lock.v();
}

void DaemonProcess::reconfigDaemon() {
    _lock.p();
    if (_pid > 0) {
        dprintfx(D_CM, "Sending SIGHUP to %s, pid = %d\n", _name.data(), _pid);
        ::kill(_pid, SIGHUP);
    }
    _lock.v();
}

// Clears the flag and signals under one hold of the lock, so runDaemon cannot start a new child in
// between. It does not wait; waitForDeath does that.
void DaemonProcess::terminateDaemon() {
    _lock.p();
    _runs_here = 0;
    if (_pid > 0) ::kill(_pid, SIGTERM);
    _lock.v();
}

// A daemon that ignores SIGTERM would hold the master's shutdown for ever:
// after the grace time it is killed.
void DaemonProcess::waitForDeath(int grace_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
    while (true) {
        _lock.p();
        const int pid = _pid;
        _lock.v();
        if (pid <= 0) break;
        // Looked at once per poll, so the kill can come up to about 200 ms late: a grace of 500 ms
        // ends near 600. A grace of 0 kills in the first pass.
        if (std::chrono::steady_clock::now() >= deadline) {
            dprintfx(D_ALWAYS, "%s (pid %d) did not end after SIGTERM; sending SIGKILL.\n", _name.data(), pid);
            ::kill(pid, SIGKILL);
            break;
        }
        usleep(kDeathPollMs * 1000);
    }
    _event.wait();
}

void DaemonProcess::decrementRestartCount() {
    _lock.p();
    // Stops at zero, so time without deaths earns no restarts beyond the limit.
    if (_restarts > 0) --_restarts;
    _lock.v();
}

int DaemonProcess::pid() {
    _lock.p();
    const int p = _pid;
    _lock.v();
    return p;
}

int DaemonProcess::restarts() {
    _lock.p();
    const int r = _restarts;
    _lock.v();
    return r;
}

int DaemonProcess::get_ref(const char* label) {
    std::lock_guard<std::mutex> g(ref_lock);
    ++ref_count;
    dprintfx(D_REFCOUNT, "%s : %s reference count incremented to %d\n", label ? label : "", _name.data(), ref_count);
    return ref_count;
}

int DaemonProcess::rel_ref(const char* label) {
    int count;
    {
        // Logged under the lock: once it is given up another holder may
        // delete the object.
        std::lock_guard<std::mutex> g(ref_lock);
        // More releases than references is a programming error, and the process ends rather than
        // delete twice.
        if (ref_count <= 0) abort();
        count = --ref_count;
        dprintfx(D_REFCOUNT, "%s : %s reference count decremented to %d\n", label ? label : "", _name.data(), count);
    }
    // Done after the guard's scope, because ref_lock is a member and must not be destroyed while
    // locked. The answer comes from the local copy, as the object may be gone.
    if (count == 0) delete this;
    return count;
}

int DaemonProcess::display_ref() {
    std::lock_guard<std::mutex> g(ref_lock);
    return ref_count;
}
