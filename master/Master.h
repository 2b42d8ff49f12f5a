#ifndef MASTER_MASTER_H
#define MASTER_MASTER_H

#include <mutex>
#include <vector>

#include "DaemonProcess.h"
#include "fwork/CvNetProcess.h"
#include "thread/IntervalTimer.h"
#include "thread/Semaphore.h"
#include "util/string.h"

class Master;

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

    static Master* theMaster;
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
    const char* netprocessUnixPath() override { return nullptr; }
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
    // Ends the process with `rc` through the one shutdown.
    [[noreturn]] void exit(int rc);
    void sigShutdown();
    void shutdownCmd();
    void reconfigCmd();
    void stopTimers();

    // ---- start-up verification (Verification.cpp) ----
    void write_to_stderr();
    void give_startup_errors(const char* service, int port);
    // True when a TCP port of this machine is taken.
    static bool daemon_running(int port);

    // ---- the daemons (MoveDaemons.cpp) ----
    void runnableDaemons(std::vector<int>& run);
    int validateRunnableDaemons(std::vector<int>& run);
    int startStopReconfig(std::vector<int>& run, std::vector<DaemonProcess*>& stopped);
    void moveDaemons();
    void terminateDaemons();
    void decrementRestartCounts();
    // The pid of the daemon in `slot`, or -1 (tests and the control relay).
    int daemonPid(daemon_index slot);
    // Sends `sig` to every supervised daemon that runs.
    void signalDaemons(int sig);

    // ---- mail (MasterMail.cpp) ----
    void obituary(int status, const string& name, const string& program, const string& log);
    void mail_exceeded_restarts_per_hour(const char* name);
    void mail_to_admin(const char* subject, const char* message, int lines);
    // The recipient list: each administrator followed by a blank; empty
    // when there is none.
    static string adminRecipients();
    // Runs the mail submission program with `text` (headers and body).
    static void sendMail(const string& text);

    // ---- the site start-up file ----
    void run_corvrc();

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
    int showMessageSaveDir = 1;
    string MasterExec;
    string MasterLog;
    string CorvBin;
    string Last_known_CM;
    string core_dump_option;  // the argument of -C
    bool tcp_reuse_env_var_set = false;

    // The restart timer's period as init_params derives it.
    static int restartIntervalFor(int restarts_per_hour);
    // The restart limit as init_params caps it.
    static int cappedRestartsPerHour(int configured);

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
    static void startShutdown(void* master);
    static void sigintShutdownRestart(void* master);
    static void reconfigThread(void* master);
    void shutdownAll();
    int fatal(const char* first, const char* second = nullptr);
    DaemonProcess* slotDaemon(int slot) { return daemon_processes[slot]; }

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
};

#endif
