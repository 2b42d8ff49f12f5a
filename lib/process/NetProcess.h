#ifndef CV_PROCESS_NETPROCESS_H
#define CV_PROCESS_NETPROCESS_H

#include <signal.h>
#include <sys/types.h>

#include "thread/Event.h"
#include "util/string.h"

// A daemon process: one object per program, which the main sequence drives
// through its virtual operations. The daemon derives from CvNetProcess,
// builds its object in main and calls main(argc, argv) on it.
class NetProcess {
public:
    NetProcess();
    NetProcess(const NetProcess&) = delete;
    NetProcess& operator=(const NetProcess&) = delete;
    virtual ~NetProcess();

    // The main sequence, in this order: raise the descriptor limit; block
    // the signals the process handles (before any thread starts); read the
    // configuration; open the
    // log (form_logfilename, get_debugflags, get_max_log_size,
    // get_max_logbuffer_size, get_trunc_on_open); initialize with the
    // command line; init_cm, init_resd, init_cm_recovery; config, entered
    // holding the configuration lock shared; set_sigs; startThreads; then
    // wait until shutdown(). It answers 0 only on that normal end; a
    // start-up that fails ends the process with status 1.
    int main(int argc, char** argv);

    // Ends the main sequence's wait: main returns 0.
    virtual void shutdown();

    virtual int initialize(int argc, char** argv);
    virtual int init_cm() { return 0; }
    virtual int init_resd() { return 0; }
    virtual void init_cm_recovery() {}
    virtual void config() = 0;
    virtual void set_sigs() = 0;
    virtual void startThreads() {}

    // The log: an empty name keeps logging on standard error.
    virtual void form_logfilename(string& name) { name = ""; }
    virtual string get_debugflags() { return string(); }
    virtual long get_max_log_size() { return 0; }
    virtual long get_max_logbuffer_size() { return 0; }
    virtual int get_trunc_on_open() { return 0; }

    virtual void listen() {}
    virtual int netprocessDgramPort() { return 0; }
    virtual const char* netprocessUnixDgramPath() { return nullptr; }
    virtual void setMyEffectiveUid(uid_t uid) { my_uid = my_euid = uid; }

    int argc() const { return argc_; }
    char** argv() const { return argv_; }
    uid_t myUid() const { return my_uid; }
    uid_t myEffectiveUid() const { return my_euid; }
    // The log buffer size the log was opened with.
    long logBufferSize() const { return log_buffer_size_; }

    static NetProcess* theNetProcess;

    // Raises the soft limit on open descriptors to the hard limit, so that
    // the connection caps, not the system's default of 1,024, decide how
    // many peers are served. Answers the soft limit in force afterwards
    // (-1 when it cannot be read); a raise the system refuses is logged.
    static long raiseDescriptorLimit();
    // Blocks, on the calling thread, the signals a daemon takes on its
    // signal thread; threads started afterwards inherit the block. A daemon
    // calls it before anything of its start-up, so that such a signal waits
    // for the signal thread instead of taking its default action.
    static void blockHandledSignals();
    // Those signals (SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2,
    // SIGTSTP, SIGCONT).
    static sigset_t handledSignals();

protected:
    uid_t my_uid;
    uid_t my_euid;

    // Ends a start that cannot go on: logs `what`, frees what the
    // configuration made and exits with status 1. Only before any thread
    // of the daemon runs.
    [[noreturn]] static void failStart(const char* what);
    // Ends a start with `status` the same way, without a message.
    [[noreturn]] static void endStart(int status);

private:
    void readConfiguration();
    void openLog();
    void unblockUnhandledSignals();

    int argc_ = 0;
    char** argv_ = nullptr;
    long log_buffer_size_ = 0;
    Event shutdown_event_;
};

#endif
