#ifndef MASTER_DAEMONPROCESS_H
#define MASTER_DAEMONPROCESS_H

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "thread/Event.h"
#include "thread/Process.h"
#include "thread/Semaphore.h"
#include "util/FileDesc.h"
#include "util/string.h"

// The result of one daemon's supervision.
enum daemon_term_rc {
    MASTER_DIRECTED_TERMINATION = 0,
    INSUFFICIENT_MEMORY = 1,
    RESTARTS_EXCEEDED = 2,
    UNSPECIFIED_TERMINATION = 3,
};

// One supervised daemon: a child process started as root by argument
// vector, watched by its own supervision thread, restarted within the
// restart limit. Reference-counted: the table, the supervision thread and a
// validation each hold one reference.
class DaemonProcess : public Process {
public:
    enum Kind { CM_KIND = 0, SCHEDD_KIND, STARTD_KIND, KBDD_KIND, REGMGR_KIND, RESD_KIND, STARTER_KIND };

    // A new object of the kind of table slot `index`, or null.
    static DaemonProcess* allocateDaemonProcess(int index);
    explicit DaemonProcess(Kind kind);
    ~DaemonProcess() override;

    // Reads the daemon's program, log and core-dump directory again.
    virtual void configParms();
    // 1 when the daemon can be started, -1 when not (logged).
    virtual int validate();
    // Starts the child; negative when none was started.
    int spawnDaemon();
    // The argument vector spawnDaemon starts the child with.
    std::vector<std::string> argumentVector() const;
    // The environment of the child: only CORV_CONFIG when it is set.
    static std::vector<std::string> childEnvironment();

    // Starts the supervision thread (nothing with -n). Answers -1 when the
    // thread could not be started: the caller, which holds the master's
    // locks, gives up the daemon and ends the master once it let them go.
    int startDaemonThread();
    static void startDaemon(void* self);
    daemon_term_rc runDaemon();
    void endDaemon(daemon_term_rc rc);
    void reconfigDaemon();
    void terminateDaemon();
    void decrementRestartCount();
    // Sends `sig` when a child runs (under the daemon lock).
    void signalDaemon(int sig);
    // Waits for the death of the child (at once when none runs); after
    // `grace_ms` a child that is still there is killed with SIGKILL.
    void waitForDeath(int grace_ms);

    int get_ref(const char* label);
    int rel_ref(const char* label);
    int display_ref();

    const string& name() const { return _name; }
    const string& executable() const { return _executable; }
    const string& log() const { return _log; }
    int pid();
    int restarts();

protected:
    Kind kind_;
    string _name;
    string _executable;
    string _log;
    string _coredumpdir{"/tmp"};
    std::mutex ref_lock;
    int ref_count = 0;
    Semaphore _lock{1, 0};
    Event _event;
    string _comm_directory;
    int _restarts_per_hour = 0;
    int _runs_here = 1;
    int _restarts = 0;
    int _start_drained = 0;
    int _pid = -1;

private:
    ProcessArgs args_;
    std::vector<std::string> argv_text_;
    std::vector<std::string> env_text_;
    std::vector<char*> argv_ptrs_;
    std::vector<char*> env_ptrs_;
    std::unique_ptr<FileDesc> null_fd_;
    FileDesc* fds_[3] = {};
    sigset_t held_signals_{};
};

#endif
