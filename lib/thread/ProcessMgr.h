#ifndef CV_THREAD_PROCESSMGR_H
#define CV_THREAD_PROCESSMGR_H

#include <mutex>

class Process;

// Starts child processes and reports their ends. The process has one
// manager (Process::manager); a program may install its own kind.
//
// Defaults: init runs once and has Process::handle reap children on SIGCHLD
// (through the signal thread); lock calls init; lock_in_destructor, unlock
// and ready do nothing; initial_code is the status a process reports before
// it has ended (0); spawn starts the process, fork makes the child, post
// tells the process's synchronisation event that the process has ended.
class ProcessMgr {
public:
    ProcessMgr() = default;
    ProcessMgr(const ProcessMgr&) = delete;
    ProcessMgr& operator=(const ProcessMgr&) = delete;
    virtual ~ProcessMgr() = default;

    virtual void init();
    virtual void lock() { init(); }
    virtual void lock_in_destructor() {}
    virtual void unlock() {}
    virtual void ready() {}
    virtual int initial_code() { return 0; }
    // Forks the child: answers its process id, or -1 when it could not be
    // made (the process's spawn code says why). Whether it started (its
    // exec) Process::spawn learns after this manager's lock is released.
    virtual int spawn(Process* p);
    // In the parent the child's id (or -1); in the child it does not return.
    virtual int fork(Process* p);
    virtual void post(Process* p);

protected:
    int did_init = 0;   // under init_mtx

private:
    std::mutex init_mtx;
};

#endif
