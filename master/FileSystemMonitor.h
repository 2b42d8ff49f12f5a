#ifndef MASTER_FILESYSTEMMONITOR_H
#define MASTER_FILESYSTEMMONITOR_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "thread/IntervalTimer.h"

// What the master does for the file-system monitor's thresholds: mail the
// administrators, drain and resume the local schedd (1) and startd (4),
// switch logging, saved logs and accounting off and on, shut down.
class FsMonitorActions {
public:
    virtual ~FsMonitorActions() = default;
    virtual void mail(const std::string& subject, const std::string& text) = 0;
    virtual void drain(int to_whom) = 0;
    virtual void resume(int to_whom) = 0;
    // The printing state before the call (1 printing).
    virtual int enableLogs(int on) = 0;
    virtual void enableSavelogs(int on) = 0;
    virtual void enableAccounting(int on) = 0;
    virtual void enableReservationAccounting(int on) = 0;
    virtual void shutdown() = 0;
};

// The status of the file system of a directory, as the monitor uses it.
struct FsStatus {
    uint32_t id[2] = {0, 0};
    int64_t type = 0;
    int64_t block_size = 0;
    int64_t free_blocks = 0;  // including those reserved for the superuser
    int64_t free_inodes = 0;
};

// Reads the status of `dir`; 0, or the errno value. The default reads
// statfs(2).
using FsStatusReader = std::function<int(const std::string& dir, FsStatus& status)>;
FsStatusReader default_fs_status_reader();

// The file-system magic number of the Reiser file system, which does not
// limit its inodes.
constexpr int64_t kReiserMagic = 0x52654973;

// One (low, high) pair with hysteresis: the low action runs when the value
// falls below the low bound, the high action when it has risen above the
// high bound again.
class Threshhold {
public:
    enum Direction_t { GOING_UP = 0, GOING_DOWN = 1 };

    Threshhold(const char* name, const char* unit, int64_t low, int64_t high, FsMonitorActions& actions);
    virtual ~Threshhold() = default;

    void check(int64_t value, const std::string& msg);

    // Which local services lie on the threshold's file system (only the
    // suspend threshold acts on them).
    virtual void setLogs(int) {}
    virtual void setSavelogs(int) {}
    virtual void setSchedd(int) {}
    virtual void setStartd(int) {}
    virtual void setHistory(int) {}
    virtual void setReservationHistory(int) {}
    virtual void lowAction(const std::string&) {}
    virtual void highAction(const std::string&) {}

    Direction_t direction() const { return _direction; }
    int64_t lower() const { return _lower_threshhold; }
    int64_t upper() const { return _upper_threshhold; }

protected:
    // "NAME has ... LOW/HIGH\nit is currently at NOW" pieces, formatted.
    std::string formatted(int64_t value) const;
    void tellAdministrator(const std::string& subject, const std::string& text);

    std::string _name;
    std::string _unit;
    int64_t _current_value = 0;
    int64_t _lower_threshhold;
    int64_t _upper_threshhold;
    FsMonitorActions& _actions;
    int64_t _prev_value;
    Direction_t _direction = GOING_DOWN;
};

class NotifyThreshhold : public Threshhold {
public:
    using Threshhold::Threshhold;
    void lowAction(const std::string& msg) override;
    void highAction(const std::string& msg) override;
};

class SuspendThreshhold : public Threshhold {
public:
    using Threshhold::Threshhold;
    void setLogs(int v) override { _logs = v & 1; }
    void setSavelogs(int v) override { _savelogs = v & 1; }
    void setSchedd(int v) override { _schedd = v & 1; }
    void setStartd(int v) override { _startd = v & 1; }
    void setHistory(int v) override { _history = v & 1; }
    void setReservationHistory(int v) override { _reservation_history = v & 1; }
    void lowAction(const std::string& msg) override;
    void highAction(const std::string& msg) override;

    bool logs() const { return _logs; }
    bool schedd() const { return _schedd; }
    bool startd() const { return _startd; }

private:
    // Drains or resumes the services and gives the lines that say so; the
    // switches come after the mail.
    std::string orderServices(bool suspend);
    void switchServices(int on);

    bool _logs = false, _savelogs = false, _schedd = false, _startd = false, _history = false,
         _reservation_history = false;
};

class TerminateThreshhold : public Threshhold {
public:
    using Threshhold::Threshhold;
    void lowAction(const std::string& msg) override;
};

// One watched file system: the directories on it and its thresholds.
class FileSystemMonitor {
public:
    enum Kind { SIZE, INODES };

    FileSystemMonitor(Kind kind, const std::string& dir, const FsStatusReader& reader);

    // The monitor of `list` that watches the file system of `dir` (with
    // `dir` added), a new one appended to `list`, or null when the status
    // cannot be read or (inodes) the file system does not limit them.
    static FileSystemMonitor* create(Kind kind, const std::string& dir,
                                     std::vector<std::unique_ptr<FileSystemMonitor>>& list,
                                     const FsStatusReader& reader);

    void addDir(const std::string& dir);
    void addThreshhold(std::unique_ptr<Threshhold> t);
    // Re-reads the status of the first directory; 0 or the errno value.
    int refresh();
    void check();
    bool sameFileSystem(const FsStatus& other) const {
        return _fs_info.id[0] == other.id[0] && _fs_info.id[1] == other.id[1];
    }

    void setLogs(int v);
    void setSavelogs(int v);
    void setSchedd(int v);
    void setStartd(int v);
    void setHistory(int v);
    void setReservationHistory(int v);

    Kind kind() const { return kind_; }
    const std::vector<std::string>& directories() const { return _directories; }
    const std::vector<std::unique_ptr<Threshhold>>& threshholds() const { return _threshholds; }
    const char* thresholdName() const { return kind_ == SIZE ? "File System Size" : "Available Inodes"; }
    const char* unit() const { return kind_ == SIZE ? "B" : ""; }

private:
    Kind kind_;
    FsStatusReader reader_;
    std::vector<std::string> _directories;
    std::vector<std::unique_ptr<Threshhold>> _threshholds;
    std::string _msg;
    FsStatus _fs_info;
};

using FileSystemMonitors = std::vector<std::unique_ptr<FileSystemMonitor>>;

// What the monitor watches, read from the configuration.
struct FsMonitorSettings {
    struct Bounds {
        int64_t low, high;
    };
    // The six directories (log, saved logs, spool, execute, history,
    // reservation history); an empty one is not watched.
    std::string directories[6];
    Bounds size_notify, size_suspend, size_terminate;
    Bounds inode_notify, inode_suspend, inode_terminate;
};

// Builds the monitors: one size and one inode monitor per file system of
// the directories (the size monitors first), each with a terminate, a
// suspend and a notify threshold, whose suspend thresholds know the
// services on their file system.
FileSystemMonitors build_fs_monitors(const FsMonitorSettings& settings, FsMonitorActions& actions,
                                     const FsStatusReader& reader);

// The directory of a file: its path up to and including the last "/", or
// "." without one.
std::string directory_of(const std::string& path);

// Checks the monitors at once and then every interval.
class FileSystemIntervalTimer : public IntervalTimer {
public:
    FileSystemIntervalTimer(FileSystemMonitors monitors, int minutes);
    ~FileSystemIntervalTimer() override;

    void IntervalAction() override { work(); }
    void work();
    const FileSystemMonitors& monitors() const { return _monitors; }
    int intervalMs() const { return _interval; }
    // Stops the timer, waits until its check is over and deletes it.
    static void destroy(void* timer);
    // The same on a thread of its own, for a caller that holds what the
    // timer's check may wait for; false when no thread could be started.
    static bool retire(FileSystemIntervalTimer* timer);
    // Waits until every retired timer is gone: whoever owns what their
    // checks use (the printers, the master) lets it go only after this.
    static void awaitRetired();

private:
    int _interval;
    FileSystemMonitors _monitors;
};

#endif
