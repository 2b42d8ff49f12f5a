#ifndef CV_PROCESS_CVNETPROCESS_H
#define CV_PROCESS_CVNETPROCESS_H

#include <functional>
#include <memory>
#include <mutex>

#include "process/NetProcess.h"
#include "fwork/RunningDaemon.h"
#include "thread/SemaphoreConfig.h"
#include "thread/ServiceGroup.h"
#include "util/string.h"

class CommandTable;
class ConnectionServer;
class InetListenInfo;
class ListenInfo;
class Step;
class UnixListenInfo;

// The daemon process base: the process-wide configuration lock, the routing
// of signals to the daemon's handlers, and the defaults of the daemon's
// operations. Building one makes it the process object (theCvNetProcess)
// and installs its configuration lock as the process's, so the library
// threads started from then on hold it shared while they run.
class CvNetProcess : public NetProcess, public RunningDaemon {
public:
    explicit CvNetProcess(int kind);
    ~CvNetProcess() override;

    static CvNetProcess* theCvNetProcess;

    // The configuration lock ("Configuration Lock") with its trace; nothing
    // when there is no process object.
    static void lockConfigRead();
    static void lockConfigWrite();
    static void unlockConfig();
    SemaphoreConfig& configLock() { return config_lock_; }

    // From now on `sig` runs its handler (handleSighup, handleSigterm, ...)
    // on the signal thread. Answers 0, or -1 with errno set.
    int registerSignal(int sig);

    // Calls init_params.
    void config() override;
    // The log's flags and size limit from the cluster configuration.
    string get_debugflags() override;
    long get_max_log_size() override;
    // Registers SIGINT, SIGTERM, SIGHUP and SIGUSR2 and ignores SIGPIPE.
    void set_sigs() override;
    // Reads the configuration again when it was read before the last call;
    // the main sequence's reading serves the first call.
    virtual void init_params();

    // SIGTERM and SIGINT end the process through shutdown(); the others do
    // nothing unless the daemon says otherwise.
    virtual void handleSighup() {}
    virtual void handleSigterm() { shutdown(); }
    virtual void handleSigint() { shutdown(); }
    virtual void handleSigquit() {}
    virtual void handleSigtstp() {}
    virtual void handleSigusr1() {}
    virtual void handleSigusr2() {}
    virtual void handleSigcont() {}
    virtual void handleSigpipe() {}

    virtual void regmgrRecovery(string, int) {}
    virtual void cmRecovery(string, int) {}
    virtual int statusUpdateAck(int rc, Step*) { return rc; }
    virtual string getProcessUidName() { return process_uid_name; }
    const string& commDirectory() override;
    virtual void set_reconfig_adapters() {}
    virtual void clear_reconfig_adapters() {}
    virtual void set_dynamic_adapters() {}
    virtual void clear_dynamic_adapters() {}
    virtual int get_reconfig_adapters() { return 0; }
    virtual int get_dynamic_adapters() { return 0; }
    virtual int switchTableIndex() { return 0; }
    virtual bool get_reconfig_adapters_ioctl_only() { return false; }
    virtual void set_reconfig_adapters_ioctl_only(bool) {}

    // Builds the command table (commandTableSize() entries), which the
    // daemon fills before its listeners start.
    int initialize(int argc, char** argv) override;
    virtual int commandTableSize();
    // The table every accepted connection is served through.
    virtual const CommandTable& commandTable() const;
    CommandTable& processCommandTable();

    // Where the daemon listens: its service name, its TCP stream port and
    // the path of its Unix-domain stream socket (null: none).
    virtual const char* netprocessService() { return nullptr; }
    virtual int netprocessStreamPort() { return 0; }
    virtual const char* netprocessUnixPath() { return nullptr; }

    // The names the daemon goes by: its own (the program's name unless the
    // daemon says otherwise), that of its debug settings and the one it
    // authenticates under (its own name unless the daemon says otherwise).
    virtual const char* myName();
    virtual const char* myDebugName() { return ""; }
    virtual const char* myDCEName() { return myName(); }
    // The daemon kind (a CV_RouteDaemon value) that the transactions it
    // sends carry in their route words; none unless the daemon says.
    int transactionOrigin() override { return 0; }
    // The daemon's timer interval in seconds; 0: it has none.
    virtual int default_timer_interval() { return 0; }

    // Start a listener thread: on netprocessStreamPort(), on `info` (which
    // the caller keeps alive until the listener is inactive), or on
    // netprocessUnixPath(). Each thread calls handleOpenReturn with the
    // open's result. Answer the thread start's result; -1 when the daemon
    // has no Unix path, the listener already runs or the listeners have
    // been stopped.
    int startStreamConnectionThread();
    int startStreamConnectionThread(InetListenInfo* info);
    int startUnixConnectionThread();
    // Runs on a listener's thread once its open has returned (0: listening).
    virtual void handleOpenReturn(int result) {}
    // Stop the stream and Unix-domain listeners, then wait for their
    // threads to end. Once stopped, no listener starts any more: a shutdown
    // may stop them while the main thread is still starting them.
    virtual void wakeUpListenSockets();
    virtual void waitForListenSockets();
    // The service group every connection thread and the daemon's workers
    // are started through. stopServices() stops the listeners, then the
    // group (its stop hooks wake the threads: live connections are shut
    // down), and waits for every thread of it to end; a daemon's destructor
    // calls it before it frees anything those threads use, and the base
    // destructor calls it again (it does nothing the second time).
    ServiceGroup& services() { return services_; }
    void stopServices();
    // The listeners started above, or null.
    InetListenInfo* streamListenInfo() const { return stream_listen_info_.get(); }
    UnixListenInfo* unixListenInfo() const { return unix_listen_info_.get(); }

    int kind() const { return kind_; }

protected:
    // LOG_DIRECTORY/`file`, or "" (standard error) without a configuration.
    static string logFileInLogDirectory(const char* file);
    // The options the master starts a daemon with: -f (the daemon stays in
    // the foreground anyway), -c DIR (the communication directory), -C DIR
    // (the core directory, made the working directory), -v (print the
    // version line and end with status 0). Any other argument
    // goes to `own`, which answers whether it took it; an argument nobody
    // takes is logged and answers -1. Answers 0 when every argument was taken.
    int parseDaemonOptions(int argc, char** argv, const std::function<bool(const char*)>& own = nullptr);

    string process_uid_name;
    string comm_directory;

private:
    // Listener and connection threads ask for the directory while the main
    // thread may be the first to take it from the configuration: it is
    // taken once, under this mutex, and not changed after.
    std::mutex comm_directory_mtx_;
    friend class NetProcess;
    static void dispatchSignal(int sig);

    int startListener(ListenInfo& info);
    const ConnectionServer& connectionServer();

    int kind_;
    SemaphoreConfig& config_lock_;
    // Declared before what its threads use, so it is destroyed after it.
    ServiceGroup services_{"daemon services"};
    std::unique_ptr<CommandTable> command_table_;
    std::unique_ptr<ConnectionServer> connection_server_;
    // Guards the listeners, the connection server and listeners_stopped_.
    std::mutex listeners_mtx_;
    std::unique_ptr<InetListenInfo> stream_listen_info_;
    std::unique_ptr<UnixListenInfo> unix_listen_info_;
    bool listeners_stopped_ = false;
    // The configuration the main sequence read is still the one in force.
    bool config_fresh_ = false;
};

#endif
