/*
 * Carries out a start and an end for Process: spawn leads to Process::startChild, which calls back
 * into fork, and Process::reportEnd calls post once the end is recorded.
 */
#include "thread/ProcessMgr.h"

#include <csignal>
#include <cstring>

#include <unistd.h>

#include "thread/Process.h"
#include "thread/SynchronizationEvent.h"
#include "thread/Thread.h"
#include "util/Printer.h"

void ProcessMgr::init() {
    std::lock_guard<std::mutex> g(init_mtx);
    if (did_init) return;
    did_init = 1;
    if (Thread::register_signal_handler(SIGCHLD, &Process::handle) != 0) {
        char buf[128];
        dprintfx(D_ALWAYS, "%s: Unable to handle SIGCHLD: %s\n", "virtual void ProcessMgr::init()",
                 strerror_r(errno, buf, sizeof buf));
    }
}

int ProcessMgr::spawn(Process* p) { return p->startChild(); }

int ProcessMgr::fork(Process* p) {
    pid_t pid = ::fork();
    // runChild execs or exits, so only the parent reaches the return.
    if (pid == 0) p->runChild();
    return pid;
}

void ProcessMgr::post(Process* p) {
    if (SynchronizationEvent* ev = p->args()->_sync_event) ev->post_ready();
}
