/*
 * Gives a daemon its process-wide frame: a registered process object through which static code
 * reaches the configuration lock and the signal handlers, and listeners whose connections run on
 * one service group. initialize sizes the command table, the daemon fills it, and the first
 * listener start builds the single connection server over it. Shutdown runs one way: the stored
 * listeners are woken and waited for, then the group is stopped and joined, and no listener starts
 * again.
 */
#include "process/CvNetProcess.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "fwork/AllCommands.h"
#include "process/CommandTable.h"
#include "process/ConnectionServer.h"
#include "process/ListenInfo.h"
#include "security/SecuritySettings.h"
#include "thread/ConfigLock.h"
#include "thread/LockTrace.h"
#include "thread/Thread.h"
#include "util/PeerText.h"
#include "util/Printer.h"
#include "util/VersionLine.h"

CvNetProcess* CvNetProcess::theCvNetProcess = nullptr;

namespace {

// Empty when the uid has no entry or its record does not fit the buffer. The name points into buf,
// so it is copied out before returning.
string userNameOf(uid_t uid) {
    char buf[1024];
    passwd pw;
    passwd* found = nullptr;
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found) return string(found->pw_name);
    return string();
}

}  // namespace

CvNetProcess::CvNetProcess(int kind)
    : kind_(kind), config_lock_(process_config_lock()), command_table_(std::make_unique<CommandTable>()) {
    theCvNetProcess = this;
    RunningDaemon::current = this;
    process_uid_name = userNameOf(my_euid);
    set_config_lock(&config_lock_);
}

CvNetProcess::~CvNetProcess() {
    // The listener and connection threads use the server and the table.
    stopServices();
    if (config_lock() == &config_lock_) set_config_lock(nullptr);
    // Cleared only while they still point here: a process object built later has put itself in
    // both and must stay registered.
    if (theCvNetProcess == this) theCvNetProcess = nullptr;
    if (RunningDaemon::current == this) RunningDaemon::current = nullptr;
}

void CvNetProcess::lockConfigRead() {
    if (theCvNetProcess) LOCK_TRACE(lockConfigurationRead, &theCvNetProcess->config_lock_);
}

void CvNetProcess::lockConfigWrite() {
    if (theCvNetProcess) LOCK_TRACE(lockConfigurationWrite, &theCvNetProcess->config_lock_);
}

void CvNetProcess::unlockConfig() {
    if (theCvNetProcess) LOCK_TRACE(unlockConfiguration, &theCvNetProcess->config_lock_);
}

// Runs on the signal thread.
void CvNetProcess::dispatchSignal(int sig) {
    CvNetProcess* p = theCvNetProcess;
    if (!p) return;
    // Takes the same signals as registerSignal; one added there but not here would reach the
    // default and be dropped.
    switch (sig) {
        case SIGHUP: p->handleSighup(); break;
        case SIGTERM: p->handleSigterm(); break;
        case SIGINT: p->handleSigint(); break;
        case SIGQUIT: p->handleSigquit(); break;
        case SIGTSTP: p->handleSigtstp(); break;
        case SIGUSR1: p->handleSigusr1(); break;
        case SIGUSR2: p->handleSigusr2(); break;
        case SIGCONT: p->handleSigcont(); break;
        case SIGPIPE: p->handleSigpipe(); break;
        default: break;
    }
}

int CvNetProcess::registerSignal(int sig) {
    switch (sig) {
        case SIGHUP: case SIGTERM: case SIGINT: case SIGQUIT: case SIGTSTP:
        case SIGUSR1: case SIGUSR2: case SIGCONT: case SIGPIPE:
            return Thread::register_signal_handler(sig, &CvNetProcess::dispatchSignal);
        default:
            errno = EINVAL;
            return -1;
    }
}

void CvNetProcess::set_sigs() {
    registerSignal(SIGINT);
    registerSignal(SIGTERM);
    registerSignal(SIGHUP);
    registerSignal(SIGUSR2);
    // With SIGPIPE ignored, a write to a connection the peer closed fails with EPIPE instead of
    // ending the process.
    Thread::ignore_signal(SIGPIPE);
}

// Entered holding the configuration lock shared: parameters are applied
// under the exclusive hold, and the shared hold is taken back after.
void CvNetProcess::config() {
    // The shared hold goes first, since waiting for the exclusive one while keeping it would block
    // on itself. Another thread may take the lock in between, so nothing read from the
    // configuration before config() can be relied on after it.
    unlockConfig();
    lockConfigWrite();
    init_params();
    unlockConfig();
    lockConfigRead();
}

void CvNetProcess::init_params() {
    // The flag spares one reading: a call that finds it set clears it and returns, and the next
    // call loads the file.
    if (config_fresh_) {
        config_fresh_ = false;
        return;
    }
    string path = CvConfig::config_file_path();
    ConfigErrors errors;
    if (!CvConfig::load_configuration(path, errors)) {
        dprintfx(D_ALWAYS, "%s: The configuration %s was not read again; the one in force stays.\n%s",
                 "virtual void CvNetProcess::init_params()", path.data(), errors.text().data());
        return;
    }
    if (Printer* printer = Printer::defPrinter()) printer->setFlags(parseDebugFlags(get_debugflags().data()));
}

const char* CvNetProcess::myName() { return dprintf_command(); }

const string& CvNetProcess::commDirectory() {
    std::lock_guard<std::mutex> hold(comm_directory_mtx_);
    // A directory set by -c is already non-empty here and so wins over the configured one.
    if (comm_directory.length() == 0 && CvConfig::this_cluster)
        comm_directory = CvConfig::this_cluster->get_comm_directory();
    return comm_directory;
}

int CvNetProcess::initialize(int argc, char** argv) {
    const int size = commandTableSize();
    // A table of the right size is kept with its entries. Replacing it invalidates references from
    // processCommandTable() and the one the connection server holds, so this must come before
    // either is taken.
    if (size != command_table_->size()) command_table_ = std::make_unique<CommandTable>(size);
    return NetProcess::initialize(argc, argv);
}

int CvNetProcess::commandTableSize() { return CV_COMMAND_COUNT; }

const CommandTable& CvNetProcess::commandTable() const { return *command_table_; }

CommandTable& CvNetProcess::processCommandTable() { return *command_table_; }

// The caps are read once, with the configuration the first listener starts
// under; a reconfiguration does not change them.
const ConnectionServer& CvNetProcess::connectionServer() {
    // The limits are loaded before the server is built, because its caps start from them. The
    // start methods hold listeners_mtx_ here, which keeps two starts from building two servers.
    if (!connection_server_ && CvConfig::this_cluster)
        load_connection_limits(CvConfig::this_cluster->get_max_connections(),
                               CvConfig::this_cluster->get_max_connections_per_peer());
    if (!connection_server_)
        connection_server_ = std::make_unique<ConnectionServer>(commandTable(), security_settings(), this, &services_);
    return *connection_server_;
}

// The base class's listener calls: a daemon's destructor may call this
// after its own listeners are gone.
void CvNetProcess::stopServices() {
    CvNetProcess::wakeUpListenSockets();
    CvNetProcess::waitForListenSockets();
    // The stored listeners have ended by now, so they cannot hand the group a new connection while
    // it stops.
    services_.stop();
    services_.join();
}

int CvNetProcess::startListener(ListenInfo& info) {
    // The callback runs on the listener's thread and uses this object, which therefore has to
    // outlive that thread.
    return start_listener_thread(info, connectionServer(), [this](int result) { handleOpenReturn(result); });
}

int CvNetProcess::startStreamConnectionThread() {
    std::lock_guard<std::mutex> hold(listeners_mtx_);
    // Storing a new listener destroys the old one, so the start is refused while the old one's
    // thread still uses it.
    if (listeners_stopped_ || (stream_listen_info_ && stream_listen_info_->isActive())) return -1;
    stream_listen_info_ = std::make_unique<InetListenInfo>(nullptr, netprocessStreamPort());
    return startListener(*stream_listen_info_);
}

int CvNetProcess::startStreamConnectionThread(InetListenInfo* info) {
    std::lock_guard<std::mutex> hold(listeners_mtx_);
    // This listener stays the caller's and is not stored: wakeUpListenSockets and
    // waitForListenSockets do not reach it.
    if (listeners_stopped_ || !info || info->isActive()) return -1;
    return startListener(*info);
}

int CvNetProcess::startUnixConnectionThread() {
    const char* path = netprocessUnixPath();
    std::lock_guard<std::mutex> hold(listeners_mtx_);
    if (listeners_stopped_ || !path || !*path || (unix_listen_info_ && unix_listen_info_->isActive())) return -1;
    unix_listen_info_ = std::make_unique<UnixListenInfo>(path);
    return startListener(*unix_listen_info_);
}

void CvNetProcess::wakeUpListenSockets() {
    std::lock_guard<std::mutex> hold(listeners_mtx_);
    listeners_stopped_ = true;
    // A wake-up left in an idle listener would stop its next start at once.
    if (stream_listen_info_ && stream_listen_info_->isActive()) stream_listen_info_->wakeUp();
    if (unix_listen_info_ && unix_listen_info_->isActive()) unix_listen_info_->wakeUp();
}

// The listeners are not replaced once stopped, so the wait needs no hold.
void CvNetProcess::waitForListenSockets() {
    // Call wakeUpListenSockets first: its listeners_stopped_ keeps these pointers from being
    // replaced once the mutex is released. Holding the mutex through the wait would block every
    // start and wake-up until the threads ended.
    listeners_mtx_.lock();
    InetListenInfo* stream = stream_listen_info_.get();
    UnixListenInfo* unix_socket = unix_listen_info_.get();
    listeners_mtx_.unlock();
    if (stream) stream->waitTillInactive();
    if (unix_socket) unix_socket->waitTillInactive();
}

string CvNetProcess::get_debugflags() {
    return CvConfig::this_cluster ? CvConfig::this_cluster->get_debugflags() : string();
}

long CvNetProcess::get_max_log_size() {
    return CvConfig::this_cluster ? CvConfig::this_cluster->get_max_log_size() : 0;
}

string CvNetProcess::logFileInLogDirectory(const char* file) {
    if (!CvConfig::this_cluster) return string();
    // A log directory of /var/log and the file MasterLog give /var/log/MasterLog.
    string name = CvConfig::this_cluster->get_log_directory();
    name += "/";
    name += file;
    return name;
}

int CvNetProcess::parseDaemonOptions(int argc, char** argv, const std::function<bool(const char*)>& own) {
    for (int i = 1; i < argc; ++i) {
        // With -f -c /tmp/a -x, the directory becomes /tmp/a, its index is skipped, and -x goes to
        // own. A -c or -C in last place has no value, so it goes to own too.
        const bool has_value = i + 1 < argc;
        if (std::strcmp(argv[i], "-f") == 0) continue;
        if (std::strcmp(argv[i], "-v") == 0) {
            // The master's version listing runs every daemon with -v.
            print_version_line(stdout, myName());
            endStart(0);
        }
        if (std::strcmp(argv[i], "-c") == 0 && has_value) {
            comm_directory = argv[++i];
        } else if (std::strcmp(argv[i], "-C") == 0 && has_value) {
            // A failed change is only logged; parsing goes on in the old working directory.
            if (chdir(argv[++i]) != 0)
                dprintfx(D_ALWAYS, "%s: cannot change to the core directory %s: %s\n", myName(),
                         peer_text(argv[i]).data(), strerror(errno));
        } else if (!own || !own(argv[i])) {
            dprintfx(D_ALWAYS, "%s: unknown argument \"%s\".\n", myName(), peer_text(argv[i]).data());
            return -1;
        }
    }
    return 0;
}
