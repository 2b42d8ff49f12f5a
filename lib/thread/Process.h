#ifndef CV_THREAD_PROCESS_H
#define CV_THREAD_PROCESS_H

#include <signal.h>
#include <sys/types.h>

#include <vector>

#include "util/string.h"

class FileDesc;
class ProcessMgr;
class SynchronizationEvent;

enum SpawnTypeBit_t {
    SPAWN_DEFAULT = 0,
    // Start the child under _uid and _gid (and the groups of _user, or only
    // _gid when _user is empty).
    SPAWN_SET_IDS = 0x1,
};

// What a Process is started with. The child gets descriptor i from
// _descriptor_array[i] for i below _descriptor_count (a null entry leaves
// descriptor i closed); every other descriptor is closed in the child. The
// vectors end with a null pointer; a null _env_array keeps the caller's
// environment. The arrays are the caller's and must stay valid during spawn.
struct ProcessArgs {
    int _spawn_type = SPAWN_DEFAULT;
    // 0 once started; the negated error number when the start failed.
    int _spawn_rc = 0;
    // Posted when the child has ended.
    SynchronizationEvent* _sync_event = nullptr;
    int _descriptor_count = 0;
    FileDesc** _descriptor_array = nullptr;
    const char* _command = nullptr;
    char* const* _arg_array = nullptr;
    char* const* _env_array = nullptr;
    uid_t _uid = 0;
    gid_t _gid = 0;
    string _user;
    // Signals that stay blocked in the child through its exec (every other
    // one is unblocked); null for none. A daemon that takes its signals on a
    // signal thread is started so, so that one sent while its program loads
    // waits for that thread instead of taking its default action.
    const sigset_t* _held_signals = nullptr;
};

// A child process started by argument vector, never through a shell. Its
// end is reported exactly once: the wait status is stored, terminated() runs,
// then the synchronisation event is posted (after which the process object
// is no longer touched, so its owner may delete it).
class Process {
public:
    explicit Process(ProcessArgs* args) : args_(args) {}
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    // A process that is still running is no longer reported.
    virtual ~Process();

    // Starts the child. Answers its process id, or -1 when it could not be
    // started (init_failure has run and the spawn code holds the reason).
    int spawn();

    ProcessArgs* args() const { return args_; }
    pid_t id() const { return pid_; }
    // The wait status once ended (the manager's initial_code before).
    int waitStatus() const;
    bool hasEnded() const;
    // Sends `sig` to the child while it has not been reaped: a pid that was
    // reaped (and could belong to another process by now) is never
    // signalled. 0 when sent, else -1 with errno set (ESRCH once ended).
    int signal(int sig);

    // The manager every process is started through.
    static ProcessMgr* manager();
    static void setManager(ProcessMgr* m);
    // Reaps every ended child and reports it; the SIGCHLD handler.
    static void handle(int sig);

protected:
    // Runs in the child: replaces the image with _command and _arg_array
    // (no shell, no path search). Returns only when the exec failed.
    virtual void execIt();
    virtual void init_failure() {}
    virtual void terminated() {}

private:
    friend class ProcessMgr;

    // Run in the child after fork: only async-signal-safe calls, on what
    // startChild prepared.
    [[noreturn]] void runChild();
    [[noreturn]] void failInChild(int err);
    void mapDescriptorsInChild();
    int setIdsInChild();
    // Forks the child (under the manager's lock); finishStart then waits
    // for its exec (outside it) and registers it.
    int startChild();
    int finishStart(pid_t pid);
    bool prepareChild();
    int awaitExec(pid_t pid);
    void registerRunning();
    void reportEnd(int status);
    void failStart(int err);

    ProcessArgs* args_;
    pid_t pid_ = -1;
    int status_ = 0;
    bool ended_ = false;
    bool registered_ = false;
    // Ends being reported on the signal thread; the destructor waits for
    // them, so the object is not freed under the report.
    int reporting_ = 0;
    // Prepared for the child before fork, so that it allocates nothing.
    int child_report_fd_ = -1;
    int report_read_fd_ = -1;
    std::vector<gid_t> child_groups_;
    std::vector<int> child_fds_;
};

#endif
