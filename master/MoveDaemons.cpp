#include <cstring>

#include "Master.h"
#include "ManagerFailover.h"
#include "config/ConfigKeywords.h"
#include "config/CvCluster.h"
#include "config/CvMachine.h"
#include "config/Machine.h"
#include "util/Printer.h"

namespace {

// How long a daemon has to end after SIGTERM before it is killed.
constexpr int kTerminateGraceMs = 30000;

}  // namespace

void Master::runnableDaemons(std::vector<int>& run) {
    run.assign(MAX_DAEMON_COUNT, 0);
    CvCluster* c = CvConfig::this_cluster;
    if (!c) return;
    const char* fn = __PRETTY_FUNCTION__;
    // A manager runs where its failover is active: on its primary, or on
    // the alternate that took it over.
    if (cm_failover_->active()) {
        run[CM] = 1;
        dprintfx(D_CM, "%s - CM_runs_here = true\n", fn);
    }
    if (resd_failover_->active()) {
        run[RESD] = 1;
        dprintfx(D_CM, "%s - RESD_runs_here = true\n", fn);
    }
    run[REGMGR] = regmgr_failover_->active() ? 1 : 0;
    KeywordValues mine;
    CvConfig::machine_keywords(official_hostname(), mine);
    run[STARTD] = static_cast<int>(mine.number(CvMachine::K_STARTD_RUNS_HERE));
    run[SCHEDD] = static_cast<int>(mine.number(CvMachine::K_SCHEDD_RUNS_HERE));
    run[KBDD] = c->master_int(CvCluster::CK_KBDD_RUNS_HERE);
    dprintfx(D_CM, "%s - Startd_runs_here = %s\n", fn, run[STARTD] ? "true" : "false");
    dprintfx(D_CM, "%s - Schedd_runs_here = %s\n", fn, run[SCHEDD] ? "true" : "false");
    dprintfx(D_CM, "%s - Kbdd_runs_here = %s\n", fn, run[KBDD] ? "true" : "false");
    dprintfx(D_CM, "%s - RegMgr_runs_here = %s\n", fn, run[REGMGR] ? "true" : "false");
}

int Master::validateRunnableDaemons(std::vector<int>& run) {
    runnableDaemons(run);
    int result = 1;
    for (int i = 0; i < MAX_DAEMON_COUNT; ++i) {
        if (!run[i]) continue;
        DaemonProcess* d = DaemonProcess::allocateDaemonProcess(i);
        const int rc = d->validate();
        d->get_ref(__PRETTY_FUNCTION__);
        d->rel_ref(__PRETTY_FUNCTION__);
        if (rc < 0 && result == 1) result = -1;
    }
    return result;
}

int Master::startStopReconfig(std::vector<int>& run, std::vector<DaemonProcess*>& stopped) {
    int result = 1;
    daemon_list_lock.p();
    for (int i = 0; i < MAX_DAEMON_COUNT; ++i) {
        DaemonProcess*& slot = daemon_processes[i];
        int rc = 1;
        if (slot && run[i]) {
            rc = slot->validate();
            if (rc == 1) slot->reconfigDaemon();
        } else if (slot) {
            slot->terminateDaemon();
            stopped.push_back(slot);
            slot = nullptr;
        } else if (run[i]) {
            rc = startInSlot(slot, i);
        }
        if (rc == kNoSupervisionThread)
            result = rc;
        else if (rc < 0 && result == 1)
            result = -1;
    }
    daemon_list_lock.v();
    return result;
}

// Called under daemon_list_lock (write). A daemon whose supervision thread
// cannot start leaves its slot empty; the master cannot end itself here, as
// its exit takes the locks its caller holds.
int Master::startInSlot(DaemonProcess*& slot, int index) {
    DaemonProcess* d = DaemonProcess::allocateDaemonProcess(index);
    d->get_ref(__PRETTY_FUNCTION__);
    const int rc = d->validate();
    if (rc != 1) {
        d->rel_ref(__PRETTY_FUNCTION__);
        return rc;
    }
    slot = d;
    if (d->startDaemonThread() == 0) return 1;
    slot = nullptr;
    d->rel_ref(__PRETTY_FUNCTION__);
    return kNoSupervisionThread;
}

void Master::moveDaemons() {
    std::vector<DaemonProcess*> stopped;
    int result = 1;
    shutting_down_lock.pr();
    if (shutting_down == SHUTDOWN_NOT_ACTIVE) {
        std::vector<int> run;
        runnableDaemons(run);
        result = startStopReconfig(run, stopped);
    }
    shutting_down_lock.v();
    for (DaemonProcess* d : stopped) {
        d->waitForDeath(kTerminateGraceMs);
        d->rel_ref(__PRETTY_FUNCTION__);
    }
    if (result == kNoSupervisionThread) exit(1);
    if (result < 0) {
        dprintfx(D_ALWAYS, "Corvane will be terminated.\n");
        fatal("");
    }
}

void Master::terminateDaemons() {
    std::vector<DaemonProcess*> stopped;
    daemon_list_lock.p();
    for (DaemonProcess*& slot : daemon_processes)
        if (slot) {
            slot->terminateDaemon();
            stopped.push_back(slot);
            slot = nullptr;
        }
    daemon_list_lock.v();
    for (DaemonProcess* d : stopped) {
        d->waitForDeath(kTerminateGraceMs);
        d->rel_ref(__PRETTY_FUNCTION__);
    }
}

void Master::decrementRestartCounts() {
    daemon_list_lock.pr();
    for (DaemonProcess* d : daemon_processes)
        if (d) d->decrementRestartCount();
    daemon_list_lock.v();
}

int Master::daemonPid(daemon_index slot) {
    daemon_list_lock.pr();
    DaemonProcess* d = daemon_processes[slot];
    const int pid = d ? d->pid() : -1;
    daemon_list_lock.v();
    return pid;
}

void Master::signalDaemons(int sig) {
    daemon_list_lock.pr();
    for (DaemonProcess* d : daemon_processes)
        if (d) d->signalDaemon(sig);
    daemon_list_lock.v();
}

// A manager this machine takes over: started when its slot is empty and it
// validates (nothing more is said when it does not), told to reread its
// configuration when it runs already; never a second process for a slot.
void Master::startManager(daemon_index slot) {
    int rc = 1;
    shutting_down_lock.pr();
    if (shutting_down == SHUTDOWN_NOT_ACTIVE) {
        daemon_list_lock.p();
        DaemonProcess*& d = daemon_processes[slot];
        if (!d)
            rc = startInSlot(d, slot);
        else if (d->validate() == 1)
            d->reconfigDaemon();
        daemon_list_lock.v();
    }
    shutting_down_lock.v();
    if (rc == kNoSupervisionThread) exit(1);
}

// Ends the manager of `slot` and returns once it has died; an empty slot
// returns at once.
void Master::stopManager(daemon_index slot) {
    daemon_list_lock.p();
    DaemonProcess* d = daemon_processes[slot];
    daemon_processes[slot] = nullptr;
    if (d) d->terminateDaemon();
    daemon_list_lock.v();
    if (!d) return;
    d->waitForDeath(kTerminateGraceMs);
    d->rel_ref(__PRETTY_FUNCTION__);
}

void Master::startCentralManager() { startManager(CM); }
void Master::stopCentralManager() { stopManager(CM); }
void Master::startRegionalManager() { startManager(REGMGR); }
void Master::stopRegionalManager() { stopManager(REGMGR); }
void Master::startResourceManager() { startManager(RESD); }
void Master::stopResourceManager() { stopManager(RESD); }
