#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FileSystemMonitor.h"
#include "HeartbeatDatagram.h"
#include "FailoverCommands.h"
#include "ManagerFailover.h"
#include "Master.h"
#include "MasterUserProcess.h"
#include "StartupHandshake.h"
#include "config/ConfigKeywords.h"
#include "config/CvCluster.h"
#include "config/MachineQueue.h"
#include "process/ListenInfo.h"
#include "thread/ProcessMgr.h"
#include "thread/Thread.h"
#include "util/Printer.h"

void RestartTimer::IntervalAction() {
    dprintfx(D_CM, "Entering RestartTimer::IntervalAction \n");
    if (Master::theMaster) Master::theMaster.load()->decrementRestartCounts();
}

void Master::set_sigs() {
    // Children are reaped through the signal thread from now on.
    Process::manager()->init();
    registerSignal(SIGHUP);
    registerSignal(SIGINT);
    registerSignal(SIGQUIT);
    registerSignal(SIGTERM);
    registerSignal(SIGUSR2);
    Thread::ignore_signal(SIGPIPE);
}

void Master::startThreads() {
    write_to_stderr();
    printToTheLogOnly();
    // Standard error is the launcher's no more either, unless -t keeps the
    // messages on the terminal.
    if (!TermLog && reconfig_count == 0) {
        const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null_fd >= 0) {
            dup2(null_fd, 2);
            close(null_fd);
        }
    }
    // The stream port and the Unix socket each report their open once.
    listening_count = new Semaphore(0, 2, Semaphore::SEM_DEFAULT);
    listen_opened_ = 0;
    if (startStreamConnectionThread() < 0 || startUnixConnectionThread() < 0) {
        dprintfx(D_ALWAYS, "Cannot start the master's listener.\n");
        fatal("");
    }
    // Every listener has tried its open when the write hold is granted.
    listening_count->p();
    listening_count->v();
    delete listening_count;
    listening_count = nullptr;
    if (listen_failed_) return;
    // Heartbeats between masters come by datagram.
    if (heartbeat_listener_->start(netprocessDgramPort(), failover_heartbeat_datagram) != 0)
        dprintfx(D_ALWAYS, "Heartbeats of other masters arrive by stream only.\n");
    // The active resource manager's master keeps the active schedd list.
    const bool resd_active = resd_failover_->active();
    if (resd_active) setScheddHostTimer(kScheddHostFirstPeriodMs);
    moveDaemons();
    if (resd_active) theScheddHostTimer.wakeup();
    startFsMonitorAfterDaemons();
}

void Master::handleOpenReturn(int rc) {
    if (listening_count && listening_count->readerCount() > 0) listening_count->v();
    if (rc != 0) {
        listen_failed_ = 1;
        fatal("The master's listener could not be opened.\n");
    }
}

void Master::handleSigterm() {
    dprintfx(D_ALWAYS, "Received SIGTERM, shutting down master...\n");
    sigShutdown();
}

void Master::handleSigquit() {
    dprintfx(D_ALWAYS, "Received SIGQUIT, shutting down master...\n");
    sigShutdown();
}

void Master::shutdownCmd() {
    dprintfx(D_ALWAYS, "Master shutting down now.\n");
    sigShutdown();
}

void Master::sigShutdown() {
    shutting_down_lock.p();
    const bool first = shutting_down == SHUTDOWN_NOT_ACTIVE;
    shutting_down = SHUTDOWN_ACTIVE;
    shutting_down_lock.v();
    if (!first) return;
    const int rc = Thread::start(Thread::default_attrs, startShutdown, this, 1, "master shutdown");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Cannot start new shutdown thread. rc = %d\n", rc);
        std::_Exit(1);
    }
}

void Master::startShutdown(void* self) {
    auto* m = static_cast<Master*>(self);
    m->stopTimers();
    m->modifyTCPreuse();
    m->terminateDaemons();
    m->terminateUserProcesses();
    m->shutdownAll();
}

// The tools are told to end; each tool's thread reports its end. The
// signal goes only to a tool that has not been reaped.
void Master::terminateUserProcesses() {
    user_processes_.forEach([](MasterUserProcess& p) {
        dprintfx(D_ALWAYS, "%s: Sending SIGTERM to pid %lld.\n", p.cmdName().data(), static_cast<long long>(p.id()));
        p.signal(SIGTERM);
    });
}

// Ends the process: nothing of the master runs any more after this.
void Master::shutdownAll() {
    waitForMails();
    wakeUpListenSockets();
    restoreTCPreuse();
    shutting_down_lock.p();
    const int rc = shutdown_rc;
    shutting_down_lock.v();
    dprintfx(D_ALWAYS, "Corv_master exiting with status %d.\n", rc);
    if (rc != 0) startup_handshake::release_failure(rc);
    std::fflush(nullptr);
    std::_Exit(rc);
}

void Master::exit(int rc) {
    shutting_down_lock.p();
    const bool first = shutting_down == SHUTDOWN_NOT_ACTIVE;
    if (first) {
        shutting_down = SHUTDOWN_ACTIVE;
        shutdown_rc = rc;
    }
    shutting_down_lock.v();
    if (!first) {
        dprintfx(D_ALWAYS, "Master::exit() called during shutdown, exiting immediately.\n");
        std::_Exit(1);
    }
    stopTimers();
    terminateDaemons();
    shutdownAll();
    std::_Exit(rc);
}

void Master::stopTimers() {
    theRestartTimer.update_interval(0);
    setScheddHostTimer(0);
    for (ManagerFailover* f : {cm_failover_.get(), resd_failover_.get(), regmgr_failover_.get()}) f->stopTimer();
    std::lock_guard<std::mutex> g(fs_timer_mtx_);
    if (fs_timer) fs_timer->update_interval(0);
}

void Master::handleSigint() {
    dprintfx(D_ALWAYS, "Received SIGINT. Killing and restarting all daemons...\n");
    const int rc = Thread::start(Thread::default_attrs, sigintShutdownRestart, this, 1, "master daemon restart");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Cannot start new shutdown-restart thread. rc = %d\n", rc);
        std::_Exit(1);
    }
}

void Master::sigintShutdownRestart(void* self) {
    auto* m = static_cast<Master*>(self);
    m->modifyTCPreuse();
    m->terminateDaemons();
    m->restoreTCPreuse();
    m->terminateUserProcesses();
    m->moveDaemons();
}

// Every descriptor of the master closes on exec, so the new image binds its
// ports again and inherits nothing of the old one but its standard streams.
void Master::restart_master() {
    shutting_down_lock.p();
    const bool active = shutting_down != SHUTDOWN_NOT_ACTIVE;
    if (!active) shutting_down = SHUTDOWN_ACTIVE;
    shutting_down_lock.v();
    if (active) return;
    stopTimers();
    wakeUpListenSockets();
    waitForListenSockets();
    if (cm_queue_) cm_queue_->shutdown();
    modifyTCPreuse();
    terminateDaemons();
    restoreTCPreuse();
    terminateUserProcesses();
    waitForMails();
    const char* slash = std::strrchr(MasterExec.data(), '/');
    std::string base = slash ? slash + 1 : MasterExec.data();
    char* argv[] = {base.data(), const_cast<char*>("-r"), nullptr};
    dprintfx(D_ALWAYS, "Recycling the master: %s -r\n", MasterExec.data());
    std::fflush(nullptr);
    execv(MasterExec.data(), argv);
    const int err = errno;
    dprintfx(D_ALWAYS, "Error: Exec of \"%s\" on \"%s\" failed - errno = %d. Corvane will be terminated.\n", myName(),
             official_hostname().data(), err);
    shutting_down_lock.p();
    shutting_down = SHUTDOWN_NOT_ACTIVE;
    shutting_down_lock.v();
    sigShutdown();
}

// The reconfiguration runs on a thread of its own, not on the signal
// thread: a daemon it stops is waited for, and the deaths are reported
// through the signal thread.
void Master::handleSighup() {
    dprintfx(D_ALWAYS, "Received SIGHUP. Rereading configuration files...\n");
    const int rc = Thread::start(Thread::default_attrs, reconfigThread, this, 1, "master reconfiguration");
    if (rc < 0) dprintfx(D_ALWAYS, "Cannot start new reconfiguration thread. rc = %d\n", rc);
}

void Master::reconfigThread(void* self) { static_cast<Master*>(self)->reconfigCmd(); }

void Master::reconfigCmd() {
    ++reconfig_count;
    showMessageSaveDir = 1;
    // An active alternate yields its managers before the lists are read
    // again.
    cm_failover_->reconfigure();
    resd_failover_->reconfigure();
    regmgr_failover_->reconfigure();
    unlockConfig();
    lockConfigWrite();
    init_params();
    // Only an active resource manager's master keeps asking for the active
    // schedds after a reconfiguration; an active central manager's stops.
    setScheddHostTimer(resd_failover_->active() ? kScheddHostFirstPeriodMs : 0);
    unlockConfig();
    lockConfigRead();
    afterParams();
    moveDaemons();
    startFsMonitorAfterDaemons();
}

void Master::handleSigusr2() { signalDaemons(SIGUSR2); }
