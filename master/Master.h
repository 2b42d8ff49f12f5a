#ifndef MASTER_MASTER_H
#define MASTER_MASTER_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ActiveSchedds.h"
#include "DaemonProcess.h"
#include "ScheddListCommands.h"
#include "UserProcessList.h"
#include "process/CvNetProcess.h"
#include "thread/IntervalTimer.h"
#include "thread/Semaphore.h"
#include "util/string.h"

class Master;
class HeartbeatListener;
class MachineQueue;
class ManagerFailover;
struct ManagerNoticeSet;
class NoticeQueues;
struct NoticeCluster;
class CvCluster;
// The master's queues for the notices that name a manager (CMnotifications.cpp).
std::unique_ptr<NoticeQueues> makeNoticeQueues(Master& master);
class Machine;
class CtlParms;
class OutboundTransAction;
class Printer;
class FileSystemIntervalTimer;

// Lowers every supervised daemon's restart count once per period.
class RestartTimer : public IntervalTimer {
public:
    void IntervalAction() override;
};

// The master process object: it starts the daemons that belong on this
// machine, each under its own supervision thread, restarts them within the
// restart limit, mails the administrators and stops or reconfigures them on
// its signals.
class Master : public CvNetProcess {
public:
    enum Shutdown_t { SHUTDOWN_NOT_ACTIVE = 0, SHUTDOWN_ACTIVE = 1 };
    enum daemon_index { CM = 0, SCHEDD = 1, STARTD = 2, KBDD = 3, REGMGR = 4, RESD = 5, MAX_DAEMON_COUNT = 6 };

    explicit Master(int kind = 1);
    ~Master() override;

    // Read by delivery threads of the master's queues (their retry rules).
    static std::atomic<Master*> theMaster;
    static int background;
    static int quietmode;

    int main(int argc, char** argv);

    // ---- the process object's operations ----
    int initialize(int argc, char** argv) override;
    void config() override;
    void init_params() override;
    void set_sigs() override;
    void startThreads() override;
    void handleOpenReturn(int rc) override;
    void handleSighup() override;
    void handleSigint() override;
    void handleSigterm() override;
    void handleSigquit() override;
    void handleSigusr2() override;

    const char* netprocessService() override { return "Corv_master"; }
    int netprocessStreamPort() override;
    int netprocessDgramPort() override;
    // Corv_master_stream in the communication directory: local commands
    // reach the master there, identified by the kernel's peer credentials.
    const char* netprocessUnixPath() override;
    const char* myName() override { return "Corv_master"; }
    const char* myDebugName() override { return "cvnetprocess_debug"; }
    const char* myDCEName() override { return "Corv_master_DCE"; }
    int transactionOrigin() override;
    void form_logfilename(string& out) override;
    string get_debugflags() override;
    long get_max_log_size() override;
    long get_max_logbuffer_size() override;
    int get_trunc_on_open() override;
    void set_dynamic_adapters() override { dynamic_adapters = 1; }
    void clear_dynamic_adapters() override { dynamic_adapters = 0; }
    int get_dynamic_adapters() override { return dynamic_adapters; }

    [[noreturn]] void usage();
    // -c: reads the configuration and reports its errors; ends the process
    // with 0 when it has none, else 1.
    static bool asksForConfigurationCheck(int argc, char** argv);
    [[noreturn]] static void checkConfiguration(const char* program);
    // Ends the process with `rc` through the one shutdown.
    [[noreturn]] void exit(int rc);
    void sigShutdown();
    void shutdownCmd();
    void reconfigCmd();
    void stopTimers();
    // Re-executes the master (MASTER -r) once its daemons have ended.
    void restart_master();
    // Ends the checkpoint and migration tools that run.
    void terminateUserProcesses();
    // The tools that run for job steps (CkptOrder.cpp).
    UserProcessList& userProcesses() { return user_processes_; }

    // ---- configuration (MasterParams.cpp) ----
    void init_environ();
    // `env` with a PATH entry: unchanged when an entry begins with "PATH",
    // else with DefaultPath appended.
    static std::vector<std::string> environmentWithPath(const std::vector<std::string>& env);
    // The heartbeat interval and time-out (seconds) of a failover from the
    // configured interval and retries.
    struct FailoverTimes {
        int heartbeat;
        int timeout;
    };
    static FailoverTimes failoverTimes(int interval, int retries);
    // Warns of a job limit or accounting interval below 1; the values stay
    // as they were given.
    static void warnAboutJobPolicies(const CvCluster& c);
    // On the first reading of a normal start the severe messages reach
    // whoever started the master: a printer to standard error stands in
    // front of the log until the start-up verification is done.
    void printSevereMessagesToStandardError();
    void printToTheLogOnly();
    // The communication directory once it passed its check; a directory the
    // daemons cannot use is reported to the administrators and ends the master.
    const string& commDirectory() override;
    // Why `dir` cannot be the communication directory, or "" when it can.
    static std::string commDirectoryProblem(const char* dir, int& err);
    // The kernel's TIME-WAIT recycling, switched on while daemons are ended
    // when CV_ENABLE_TCP_REUSE is "yes".
    void modifyTCPreuse();
    void restoreTCPreuse();
    static const char* tcp_reuse_path;
    std::atomic<bool> tcp_reuse_setting_modified{false};

    // ---- start-up verification (Verification.cpp) ----
    void write_to_stderr();
    void give_startup_errors(const char* service, int port);
    // -V and -E: the versions of the master, its daemons and the commands;
    // ends the process.
    [[noreturn]] void versionListing();
    // The first line of each version file; true when both were read and
    // differ.
    static bool installedVersionsDiffer(const char* scheduler_file, const char* resmgr_file, std::string& scheduler,
                                        std::string& resmgr);
    static const char* scheduler_version_file;
    static const char* resmgr_version_file;
    static const char* resmgr_full_bin;
    // True when a TCP port of this machine is taken.
    static bool daemon_running(int port);

    // ---- the daemons (MoveDaemons.cpp) ----
    void runnableDaemons(std::vector<int>& run);
    int validateRunnableDaemons(std::vector<int>& run);
    int startStopReconfig(std::vector<int>& run, std::vector<DaemonProcess*>& stopped);
    void moveDaemons();
    void terminateDaemons();
    void decrementRestartCounts();
    // One manager at a time, as a failover takes it over or gives it up.
    void startCentralManager();
    void stopCentralManager();
    void startRegionalManager();
    void stopRegionalManager();
    void startResourceManager();
    void stopResourceManager();
    // The pid of the daemon in `slot`, or -1 (tests and the control relay).
    int daemonPid(daemon_index slot);
    // Sends `sig` to every supervised daemon that runs.
    void signalDaemons(int sig);

    // ---- mail (MasterMail.cpp) ----
    void obituary(int status, const string& name, const string& program, const string& log);
    void mail_exceeded_restarts_per_hour(const char* name);
    void mail_to_admin(const char* subject, const char* message, int lines);
    // The same mail on a thread of its own, for callers that hold the
    // configuration lock or a failover's lock: the end of the mail program
    // is reported through the signal thread, which needs the lock shared.
    // The shutdown waits for it.
    void mail_to_admin_in_background(const char* subject, const char* message, int lines = 0);
    // The recipient list: each administrator followed by a blank; empty
    // when there is none.
    static string adminRecipients();
    // Runs the mail submission program with `text` (headers and body),
    // bounded in time.
    static void sendMail(const string& text);
    // The same on a thread of its own; the shutdown waits for it.
    static void sendMailInBackground(const string& text);
    static void waitForMails();

    // ---- the administrative control relay (ControlRelay.cpp) ----
    // Destinations of the drain and resume orders.
    enum { TO_SCHEDD = 1, TO_STARTD = 4, TO_BOTH = 5 };
    void sendDrainCommand(int to_whom);
    void sendResumeCommand(int to_whom);
    void sendFlushCommand();
    void sendSuspendCommand();
    void sendDumplogsCommand();
    void sendDumplocksCommand();
    void sendAcctEventCommand(CtlParms* request);
    void sendDrainClassCommand(int to_whom, CtlParms* request);
    void sendResumeClassCommand(int to_whom, CtlParms* request);
    void enableAccounting(int on);
    void enableReservationAccounting(int on);
    void enableSavelogs(int on);
    // The master's own printing before the call: 1 printing, 0 not.
    int enableLogs(int on);
    // A daemon could not write its saved logs: mailed once per reading of
    // the configuration.
    void savelogFailure();
    // A control request's recycle and reconfiguration run on threads of
    // their own, as the signals' do.
    void recycleByRequest();
    void reconfigByRequest();
    // Passes a machine's protocol reset on to the supervised daemons.
    void reset_protocol(const string& machine, int version);
    // Queues `t` to the central manager (whatever the daemon table holds).
    void queueNegotiator(OutboundTransAction* t);

    // ---- the file-system monitor (MasterFsMonitor.cpp) ----
    // (Re)builds the monitors and their timer from the configuration.
    void start_fs_monitor();
    // The current timer, or null.
    FileSystemIntervalTimer* fsTimer();
    // After each reading, once the daemons of the reading are in the table:
    // a file system below its suspend bound at the first check drains
    // them. Not under the reading's exclusive hold, as a check may mail.
    void startFsMonitorAfterDaemons();

    // ---- the site start-up file ----
    void run_corvrc();
    // After each reading of the parameters: the communication directory's
    // check, the site start-up file, the notice to the central manager.
    void afterParams();

    // ---- options and state read by the daemons ----
    int NotFlag = 0;
    int TermLog = 0;
    int FullVersion = 0;
    int Master_Recycle = 0;
    int drain_startd = 0;
    int StartupError = 0;
    int reconfig_count = 0;
    int PublishObituaries = 0;
    int RestartsPerHour = 0;
    int RestartInterval = 0;
    int Lines = 0;
    int CM_state = 0;
    int RESD_state = 0;
    int RegMgr_state = 0;
    int MachineType = 0;
    int Machine_Authenticate = 0;
    int CM_heartbeat = 0, CM_timeout = 0, cmrInterval = 0;
    int RESD_heartbeat = 0, RESD_timeout = 0, resdrInterval = 0;
    int RegMgr_heartbeat = 0, RegMgr_timeout = 0, regmgrrInterval = 0;
    std::atomic<int> showMessageSaveDir{1};
    string MasterExec;
    string MasterLog;
    string CorvBin;
    string CorvResmgrBin;
    string Last_known_CM;
    string Last_known_RESD;
    string Last_known_RegMgr;
    string core_dump_option;  // the argument of -C
    std::atomic<bool> tcp_reuse_env_var_set{false};

    // The restart timer's period as init_params derives it.
    static int restartIntervalFor(int restarts_per_hour);
    // The restart limit as init_params caps it.
    static int cappedRestartsPerHour(int configured);

    // ---- notices that name the central manager (CMnotifications.cpp) ----
    // The central manager of this machine came up: every machine and the
    // local daemons learn its name.
    void sendCMnotifications();
    void sendLocalCMnotifications();
    // This master's part in passing on a notice naming `central_manager`,
    // as the active resource manager or region manager.
    void forwardCMnotifications(const string& central_manager);
    // A notice that names the central manager from another master.
    void cm_notify(const string& central_manager);
    void changeLastKnownCM(const string& central_manager);
    string lastKnownCM();
    bool shuttingDown();

    // ---- notices that name the resource and region managers (CMnotifications.cpp) ----
    // The resource manager of this machine came up: the alternates, the
    // local daemons and the regions learn its name.
    void sendRESDnotifications();
    void sendLocalRESDnotifications();
    // This master's part as the active region manager in passing on a notice
    // naming `resource_manager`.
    void forwardRESDnotifications(const string& resource_manager);
    // The region manager of this machine came up: its region learns its name.
    void sendRegMgrnotifications();
    void sendLocalRegMgrnotifications();
    // The last known manager of daemon table slot CM, RESD or REGMGR.
    void changeLastKnown(daemon_index slot, const string& manager);
    string lastKnown(daemon_index slot);
    // Queues `t` to the region manager of this machine.
    void queueRegionalManager(OutboundTransAction* t);

    // ---- the active schedd list (ScheddList.cpp) ----
    // Queues `t` to the resource manager of this machine.
    void queueResourceManager(OutboundTransAction* t);
    void setActiveSchedds(const std::vector<std::string>& hosts);
    std::vector<std::string> getActivePublicSchedds();
    // The schedd-host timer's period, milliseconds (0 stops it); every
    // setting starts the doubling again.
    void setScheddHostTimer(int ms);
    int scheddHostPeriod() { return theScheddHostTimer.interval(); }

    // The failover of the manager of daemon table slot CM, RESD or REGMGR;
    // null for any other slot.
    ManagerFailover* failover(daemon_index slot);

    // The local central manager's notices recorded (CMnotify).
    int cm_notify_count() {
        std::lock_guard<std::mutex> g(notify_mtx_);
        return cm_notify_count_;
    }
    void recordCMnotify(const string& host);

    // The full path of a log named by a keyword: a name without "/" lives in
    // the log directory.
    static string logPath(const string& name);

private:
    friend class DaemonProcess;
    friend class ManagerFailover;
    static void startShutdown(void* master);
    static void sigintShutdownRestart(void* master);
    static void reconfigThread(void* master);
    void shutdownAll();
    // Runs `program -v`, its output on the master's, and waits for it.
    static void runVersionOf(const string& program);
    // Tells the central manager that neither a startd nor a schedd runs here.
    void sendDaemonsRunsHere(int startd_runs, int schedd_runs);
    // The text of a mail to the administrators; false when there is none.
    bool adminMail(const char* subject, const char* message, int lines, string& text);
    // The failover lists and roles of the three managers, and the RAS file
    // a master that takes part in a failover records its take-overs in.
    void cmr_init();
    void setUpRAS();
    // The cluster as the notices travel it, read from the configuration.
    std::shared_ptr<const NoticeCluster> noticeCluster();
    void startManager(daemon_index slot);
    // What startInSlot answers when the daemon's supervision thread could
    // not start.
    static constexpr int kNoSupervisionThread = -2;
    // Validates and starts the daemon of table slot `index` into `slot`:
    // 1 started, -1 not valid, kNoSupervisionThread.
    int startInSlot(DaemonProcess*& slot, int index);
    void stopManager(daemon_index slot);
    // True (and the shutdown started) when the configuration asks for a
    // security mechanism this build does not have.
    bool securityNotSupported(const CvCluster& c);
    int fatal(const char* first, const char* second = nullptr);
    DaemonProcess* slotDaemon(int slot) { return daemon_processes[slot]; }

    // Queues `make()` on the startd's or the schedd's queue of this machine
    // when `slot` holds a daemon; called under daemon_list_lock.
    template <class Make>
    void queueLocal(daemon_index slot, Make make);
    // A daemon of `slot` runs under the master; called under daemon_list_lock.
    bool supervises(daemon_index slot);
    static void recycleThread(void* master);
    // The default printer while the master's own logging is switched off.
    FileSystemIntervalTimer* fs_timer = nullptr;
    std::mutex fs_timer_mtx_;
    std::mutex logs_mtx_;

    int dynamic_adapters = 0;
    int listen_opened_ = 0;
    int listen_failed_ = 0;
    int cm_notify_count_ = 0;
    std::mutex notify_mtx_;

    Semaphore shutting_down_lock{1, 0};
    Shutdown_t shutting_down = SHUTDOWN_NOT_ACTIVE;
    int shutdown_rc = 0;
    Semaphore daemon_list_lock{1, 0};
    DaemonProcess* daemon_processes[MAX_DAEMON_COUNT] = {};
    Semaphore* listening_count = nullptr;
    RestartTimer theRestartTimer;
    ActiveScheddList active_schedds_;
    ScheddHostTimer theScheddHostTimer{*this};
    std::unique_ptr<MachineQueue> resd_queue_;
    std::mutex resd_queue_mtx_;
    std::unique_ptr<MachineQueue> cm_queue_;
    std::mutex cm_queue_mtx_;
    string comm_checked_;
    string unix_stream_path_;
    std::unique_ptr<NoticeQueues> notice_queues_;
    std::unique_ptr<ManagerNoticeSet> notices_;
    std::unique_ptr<MachineQueue> regmgr_queue_;
    std::mutex regmgr_queue_mtx_;
    UserProcessList user_processes_;
    // Last, so that their timers and the listener end before anything they
    // use goes.
    std::unique_ptr<ManagerFailover> cm_failover_;
    std::unique_ptr<ManagerFailover> resd_failover_;
    std::unique_ptr<ManagerFailover> regmgr_failover_;
    std::unique_ptr<HeartbeatListener> heartbeat_listener_;
};

#endif
