// The master's file-system monitor: built from the configuration after each
// reading, its thresholds act through the master's relay and mail.
#include "util/Printer.h"
#include "thread/Thread.h"
#include "config/ConfigKeywords.h"
#include "config/CvCluster.h"
#include "FileSystemMonitor.h"
#include "Master.h"

namespace {

// The master's side of the thresholds' actions. The mail goes through the
// master's mail path, bounded in time, on a thread that holds none of the
// master's locks.
class MasterFsActions : public FsMonitorActions {
public:
    // The master pointer is loaded once into a local, so the null test and the call use the same
    // value; with no master the mail is dropped. The c_str() pointers need to last only for this
    // call, because the subject and text are formatted into a string of the mail's own before its
    // thread starts.
    void mail(const std::string& subject, const std::string& text) override {
        if (Master* m = Master::theMaster) m->mail_to_admin_in_background(subject.c_str(), text.c_str());
    }
    // The destination passes through unchanged as one of Master's TO_ values: 1 for the schedd, 4
    // for the startd, and 5, their sum, for both.
    void drain(int to_whom) override {
        if (Master* m = Master::theMaster) m->sendDrainCommand(to_whom);
    }
    void resume(int to_whom) override {
        if (Master* m = Master::theMaster) m->sendResumeCommand(to_whom);
    }
    // The answer is the printing state before the call; without a master it is 1, as if printing
    // had been on.
    int enableLogs(int on) override { return Master::theMaster ? Master::theMaster.load()->enableLogs(on) : 1; }
    void enableSavelogs(int on) override {
        if (Master* m = Master::theMaster) m->enableSavelogs(on);
    }
    void enableAccounting(int on) override {
        if (Master* m = Master::theMaster) m->enableAccounting(on);
    }
    void enableReservationAccounting(int on) override {
        if (Master* m = Master::theMaster) m->enableReservationAccounting(on);
    }
    void shutdown() override {
        if (Master* m = Master::theMaster) m->sigShutdown();
    }
};

// Holds no state and finds the master at each call, so one object serves every timer that is
// built.
MasterFsActions g_actions;

// The order matters: low first, then high. The two values are taken as configured, with no check
// that low lies below high.
FsMonitorSettings::Bounds bounds(const CvCluster& c, CvCluster::Keyword low, CvCluster::Keyword high) {
    return {c.master_number(low), c.master_number(high)};
}

}  // namespace

// The lock covers only the reading of the pointer. A later start_fs_monitor can retire the timer
// behind it, so fetch it anew rather than keep it.
FileSystemIntervalTimer* Master::fsTimer() {
    std::lock_guard<std::mutex> g(fs_timer_mtx_);
    return fs_timer;
}

void Master::startFsMonitorAfterDaemons() {
    // Once a shutdown has begun no new timer is built, and one that exists is left as it is.
    if (!shuttingDown()) start_fs_monitor();
}

void Master::start_fs_monitor() {
    const char* fn = __PRETTY_FUNCTION__;
    CvCluster* c = CvConfig::this_cluster;
    // This return comes before the old timer is touched, so without a cluster the earlier
    // monitoring goes on.
    if (!c) {
        dprintfx(D_ALWAYS, "%s: Filesystem monitor cannot be started because cluster does not exist\n", fn);
        return;
    }
    // The old timer may be in the middle of a check that waits for what the
    // caller holds: it is stopped and deleted on a thread of its own.
    {
        std::lock_guard<std::mutex> g(fs_timer_mtx_);
        // When retire does not take the timer, its interval is set to 0 instead. Either way the
        // pointer is cleared, and fsTimer() answers null until the new timer is stored.
        if (fs_timer && !FileSystemIntervalTimer::retire(fs_timer)) fs_timer->update_interval(0);
        fs_timer = nullptr;
    }
    const int minutes = c->master_int(CvCluster::CK_FS_INTERVAL);
    // Tested after the old timer is gone, so a reading that sets the interval to 0 switches
    // running monitoring off.
    if (minutes < 1) {
        dprintfx(D_CM, "%s: Filesystem monitor interval is %d minutes so no monitoring will occur.\n", fn, minutes);
        return;
    }
    // The vector starts empty and is indexed by daemon slot below (SCHEDD is 1, STARTD is 2), so
    // runnableDaemons has to size it as well as fill it.
    std::vector<int> run;
    runnableDaemons(run);
    FsMonitorSettings s;
    // The position in directories tells what is watched: 0 log, 1 saved logs, 2 spool, 3 execute,
    // 4 history, 5 reservation history. A skipped entry keeps its initial value, and the later
    // ones do not move up.
    s.directories[0] = c->get_log_directory().data();
    const std::string savelogs = c->master_text(CvCluster::CK_SAVELOGS).data();
    if (c->get_save_logs() && !savelogs.empty())
        s.directories[1] = savelogs;
    else
        dprintfx(D_CM, "savelogs is empty -- will not monitor\n");
    if (run[SCHEDD])
        s.directories[2] = c->get_spool_directory().data();
    else
        dprintfx(D_CM, "Schedd not running here -- will not monitor spool\n");
    if (run[STARTD])
        s.directories[3] = c->get_execute_directory().data();
    else
        dprintfx(D_CM, "Startd not running here -- will not monitor execute directory\n");
    // Both conditions count: with A_ON set but no schedd to run here, entry 4 stays unset. The
    // setting names a file, so its directory is what gets watched.
    if (run[SCHEDD] && c->accounting_has("A_ON"))
        s.directories[4] = directory_of(c->get_history_file().data());
    else
        dprintfx(D_CM, "Accounting not enabled here -- will not monitor history file\n");
    if (run[SCHEDD] && c->accounting_has("A_RES"))
        s.directories[5] = directory_of(c->get_reservation_history_file().data());
    else
        dprintfx(D_CM, "Reservation accounting not enabled here -- will not monitor reservation history file\n");
    s.size_notify = bounds(*c, CvCluster::CK_FS_NOTIFY_LOW, CvCluster::CK_FS_NOTIFY_HIGH);
    s.size_suspend = bounds(*c, CvCluster::CK_FS_SUSPEND_LOW, CvCluster::CK_FS_SUSPEND_HIGH);
    s.size_terminate = bounds(*c, CvCluster::CK_FS_TERMINATE_LOW, CvCluster::CK_FS_TERMINATE_HIGH);
    s.inode_notify = bounds(*c, CvCluster::CK_INODE_NOTIFY_LOW, CvCluster::CK_INODE_NOTIFY_HIGH);
    s.inode_suspend = bounds(*c, CvCluster::CK_INODE_SUSPEND_LOW, CvCluster::CK_INODE_SUSPEND_HIGH);
    s.inode_terminate = bounds(*c, CvCluster::CK_INODE_TERMINATE_LOW, CvCluster::CK_INODE_TERMINATE_HIGH);
    dprintfx(D_CM,
             "%s: interval %d minutes; size notify (%ld, %ld) suspend (%ld, %ld) terminate (%ld, %ld); inode notify "
             "(%ld, %ld) suspend (%ld, %ld) terminate (%ld, %ld)\n",
             fn, minutes, s.size_notify.low, s.size_notify.high, s.size_suspend.low, s.size_suspend.high,
             s.size_terminate.low, s.size_terminate.high, s.inode_notify.low, s.inode_notify.high, s.inode_suspend.low,
             s.inode_suspend.high, s.inode_terminate.low, s.inode_terminate.high);
    // Built before the lock is taken, so fsTimer() callers do not wait for the construction and
    // see either null or a complete timer.
    auto* timer = new FileSystemIntervalTimer(build_fs_monitors(s, g_actions, default_fs_status_reader()), minutes);
    std::lock_guard<std::mutex> g(fs_timer_mtx_);
    fs_timer = timer;
}
