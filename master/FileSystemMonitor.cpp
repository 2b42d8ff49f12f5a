/*
 * Watches free bytes and free inodes of the file systems that hold the configured directories, and
 * mails, suspends services or shuts down when a value crosses a bound. build_fs_monitors() makes
 * one monitor for each file system and kind, however many directories share it, and attaches its
 * thresholds. The timer then calls check() on each monitor, which reads the file system and hands
 * the value to the thresholds; these reach the outside through FsMonitorActions. A timer can be
 * destroyed on a thread of its own, and a counter under a mutex lets awaitRetired() wait for such
 * timers.
 */
#include "FileSystemMonitor.h"

#include <sys/statfs.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "util/Printer.h"
#include "thread/Thread.h"

// The reader returns 0 or the errno of the failed call, which callers hand to strerror(); on
// failure `status` is left untouched.
FsStatusReader default_fs_status_reader() {
    return [](const std::string& dir, FsStatus& status) {
        struct statfs info;
        if (statfs(dir.c_str(), &info) != 0) return errno;
        int id[2];
        std::memcpy(id, &info.f_fsid, sizeof id);
        status.id[0] = static_cast<uint32_t>(id[0]);
        status.id[1] = static_cast<uint32_t>(id[1]);
        status.type = static_cast<int64_t>(info.f_type);
        status.block_size = static_cast<int64_t>(info.f_bsize);
        status.free_blocks = static_cast<int64_t>(info.f_bfree);
        status.free_inodes = static_cast<int64_t>(info.f_ffree);
        return 0;
    };
}

// The slash is kept so that a file directly under the root gives "/" and not an empty name: "/a/b"
// gives "/a/", "/b" gives "/", "b" gives ".".
std::string directory_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

// ---- thresholds ----

Threshhold::Threshhold(const char* name, const char* unit, int64_t low, int64_t high, FsMonitorActions& actions)
    : _name(name), _unit(unit), _lower_threshhold(low), _upper_threshhold(high), _actions(actions),
      _prev_value(low + 1) {}

// Each action fires once per crossing, and _direction names the one that may come next. With low
// 100 and high 200, falling from 150, the values 90, 150, 95, 210 fire lowAction at 90 and
// highAction at 210; the dip to 95 is quiet because the value had not passed 200. A value equal to
// a bound does not fire. The constructor starts _prev_value at low + 1 so that a first reading
// already below the bound can count as a fall.
void Threshhold::check(int64_t value, const std::string& msg) {
    _current_value = value;
    if (_direction == GOING_DOWN) {
        if (_prev_value >= _lower_threshhold && value < _lower_threshhold) {
            lowAction(msg);
            _direction = GOING_UP;
        }
    } else if (_prev_value <= _upper_threshhold && value > _upper_threshhold) {
        highAction(msg);
        _direction = GOING_DOWN;
    }
    _prev_value = value;
}

// Sizes in the largest binary unit that keeps the number at 1 or more.
std::string Threshhold::formatted(int64_t value) const {
    static const char* const prefixes[] = {"", "K", "M", "G", "T", "P"};
    char text[64];
    if (_unit.empty() || (value < 1024 && value > -1024)) {
        std::snprintf(text, sizeof text, "%" PRId64 "%s%s", value, _unit.empty() ? "" : " ", _unit.c_str());
        return text;
    }
    double scaled = static_cast<double>(value);
    int p = 0;
    // 1536 with the unit B becomes "1.500 KB". The limit of 5 keeps the index inside the six
    // prefixes, so larger numbers stay in P.
    while ((scaled >= 1024 || scaled <= -1024) && p < 5) {
        scaled /= 1024;
        ++p;
    }
    std::snprintf(text, sizeof text, "%.3f %s%s", scaled, prefixes[p], _unit.c_str());
    return text;
}

void Threshhold::tellAdministrator(const std::string& subject, const std::string& text) {
    dprintfx(D_ALWAYS, "%s\n", text.c_str());
    _actions.mail(subject, text);
}

void NotifyThreshhold::lowAction(const std::string& msg) {
    tellAdministrator(_name + " Low",
                      msg + "\n" + _name + " has fallen below the specified lower Notify threshhold of " +
                          formatted(_lower_threshhold) + "\nit is currently at " + formatted(_current_value));
}

void NotifyThreshhold::highAction(const std::string& msg) {
    tellAdministrator("Filesystem Space recovered",
                      msg + "\n" + _name + " has recovered and is now above specified upper Notify threshhold of " +
                          formatted(_upper_threshhold) + "\nit is currently at " + formatted(_current_value));
}

// Drains or resumes Schedd and Startd at once, but for the logs, savelogs and accounting it only
// writes the lines; switchServices() does those after the mail. A service takes part only if its
// flag was set, which watch() does for the file system that holds its directory.
std::string SuspendThreshhold::orderServices(bool suspend) {
    std::string lines;
    if (_logs) lines += suspend ? "\nCorvane logs are being stopped" : "\nCorvane logs are being resumed";
    if (_savelogs) lines += suspend ? "\nCorvane savelogs are being stopped" : "\nCorvane savelogs are being resumed";
    if (_schedd) {
        lines += suspend ? "\nSchedd is being drained" : "\nSchedd is being resumed";
        suspend ? _actions.drain(1) : _actions.resume(1);
    }
    if (_startd) {
        lines += suspend ? "\nStartd is being drained" : "\nStartd is being resumed";
        suspend ? _actions.drain(4) : _actions.resume(4);
    }
    if (_history) lines += suspend ? "\nAccounting is being turned off" : "\nAccounting is being turned on";
    if (_reservation_history)
        lines +=
            suspend ? "\nReservation accounting is being turned off" : "\nReservation accounting is being turned on";
    return lines;
}

void SuspendThreshhold::switchServices(int on) {
    if (_logs) _actions.enableLogs(on);
    if (_savelogs) _actions.enableSavelogs(on);
    if (_history) _actions.enableAccounting(on);
    if (_reservation_history) _actions.enableReservationAccounting(on);
}

void SuspendThreshhold::lowAction(const std::string& msg) {
    std::string text = msg + "\n" + _name + " has fallen below the specified lower Suspend threshhold of " +
                       formatted(_lower_threshhold) + "\nit is currently at " + formatted(_current_value);
    text += orderServices(true);
    tellAdministrator("Corvane suspended", text);
    // Comes last so that the message above is logged before the logs are switched off.
    switchServices(0);
}

void SuspendThreshhold::highAction(const std::string& msg) {
    std::string text = msg + "\n" + _name + " has risen above the upper Suspend threshhold of " +
                       formatted(_upper_threshhold) + "\nit is currently at " + formatted(_current_value);
    text += orderServices(false);
    tellAdministrator("Corvane resumed", text);
    switchServices(1);
}

// The reason is logged even while the logs are switched off.
void TerminateThreshhold::lowAction(const std::string& msg) {
    const std::string text = "Corvane is being terminated because " + msg + "\n" + _name +
                             " has fallen below the specified lower Terminate threshhold of " +
                             formatted(_lower_threshhold) + "\nit is currently at " + formatted(_current_value);
    const int was_printing = _actions.enableLogs(1);
    dprintfx(D_ALWAYS, "%s\n", text.c_str());
    _actions.enableLogs(was_printing);
    _actions.mail("Corvane terminated", text);
    _actions.shutdown();
}

// ---- monitors ----

FileSystemMonitor::FileSystemMonitor(Kind kind, const std::string& dir, const FsStatusReader& reader)
    : kind_(kind), reader_(reader) {
    _directories.push_back(dir);
}

// Returns null when the directory cannot be read or has no inode limit to watch, otherwise a
// monitor owned by `list`: an existing one for the same file system with the directory added, or a
// new one without thresholds. The caller has to attach those to a new one.
FileSystemMonitor* FileSystemMonitor::create(Kind kind, const std::string& dir, FileSystemMonitors& list,
                                             const FsStatusReader& reader) {
    const char* fn = kind == SIZE ? "FileSystemSizeMonitor::create" : "FileSystemInodeMonitor::create";
    const char* class_name = kind == SIZE ? "FileSystemSizeMonitor" : "FileSystemInodeMonitor";
    FsStatus status;
    if (const int err = reader(dir, status)) {
        dprintfx(D_ALWAYS, "%s: statfs failed trying to locate a %s for %s.\nError was %s\n", fn, class_name,
                 dir.c_str(), std::strerror(err));
        return nullptr;
    }
    if (kind == INODES && status.type == kReiserMagic) {
        dprintfx(D_ALWAYS,
                 "Inode monitoring will not be performed on %s because it is a Reiser Filesystem which does not "
                 "limit the number of inodes.\n",
                 dir.c_str());
        return nullptr;
    }
    if (kind == SIZE)
        dprintfx(D_CM, "%s: FileSystem id for %s is %x-%x\n", fn, dir.c_str(), status.id[0], status.id[1]);
    else
        dprintfx(D_CM, "%s: FileSystem id for %s is %x-%x.  Type is %x\n", fn, dir.c_str(), status.id[0], status.id[1],
                 static_cast<unsigned>(status.type));
    for (auto& m : list)
        if (m->sameFileSystem(status)) {
            m->addDir(dir);
            return m.get();
        }
    dprintfx(D_CM, "%s: creating new %s\n", fn, class_name);
    auto monitor = std::make_unique<FileSystemMonitor>(kind, dir, reader);
    monitor->_fs_info = status;
    list.push_back(std::move(monitor));
    return list.back().get();
}

void FileSystemMonitor::addDir(const std::string& dir) {
    for (const std::string& d : _directories)
        if (d == dir) return;
    _directories.push_back(dir);
}

void FileSystemMonitor::addThreshhold(std::unique_ptr<Threshhold> t) { _threshholds.push_back(std::move(t)); }

// One directory is enough, since all of them lie on the same file system.
int FileSystemMonitor::refresh() { return _directories.empty() ? 0 : reader_(_directories[0], _fs_info); }

void FileSystemMonitor::check() {
    // A failed reading leaves the thresholds alone, so it is not taken for a file system with
    // nothing free.
    if (const int err = refresh()) {
        dprintfx(D_ALWAYS, "%s: statfs failed trying to check a FileSystemMonitor for %s.\nError was %s\n",
                 __PRETTY_FUNCTION__, _directories[0].c_str(), std::strerror(err));
        return;
    }
    // Built at the first successful check and reused, so directories have to be added before that;
    // build_fs_monitors() finishes before the timer is given the monitors.
    if (_msg.empty()) {
        char id[32];
        std::snprintf(id, sizeof id, "%x %x", _fs_info.id[0], _fs_info.id[1]);
        _msg = std::string("Filesystem ID = ") + id + "\nDirectory(ies) =";
        for (size_t i = 0; i < _directories.size(); ++i) _msg += (i ? ", " : "") + _directories[i];
    }
    // 64 bits: a file system's free bytes pass 2 GiB easily.
    const int64_t value = kind_ == SIZE ? _fs_info.block_size * _fs_info.free_blocks : _fs_info.free_inodes;
    dprintfx(D_CM,
             kind_ == SIZE ? "%s: FileSystemMonitor for %s is %" PRId64 " bytes\n"
                           : "%s: FileSystemMonitor for %s is %" PRId64 "\n",
             __PRETTY_FUNCTION__, _msg.c_str(), value);
    // Thresholds run in the order they were attached: terminate, suspend, notify.
    for (auto& t : _threshholds) t->check(value, _msg);
}

// Each generated setter passes its flag on to the thresholds attached so far, so one attached
// later would miss it.
#define FOR_EVERY_THRESHHOLD(setter)               \
    void FileSystemMonitor::setter(int v) {        \
        for (auto& t : _threshholds) t->setter(v); \
    }
FOR_EVERY_THRESHHOLD(setLogs)
FOR_EVERY_THRESHHOLD(setSavelogs)
FOR_EVERY_THRESHHOLD(setSchedd)
FOR_EVERY_THRESHHOLD(setStartd)
FOR_EVERY_THRESHHOLD(setHistory)
FOR_EVERY_THRESHHOLD(setReservationHistory)
#undef FOR_EVERY_THRESHHOLD

// ---- building ----

namespace {

using Setter = void (FileSystemMonitor::*)(int);
// The order must match settings.directories, as build_fs_monitors() uses one index for both.
constexpr Setter kSetters[6] = {&FileSystemMonitor::setLogs,    &FileSystemMonitor::setSavelogs,
                                &FileSystemMonitor::setSchedd,  &FileSystemMonitor::setStartd,
                                &FileSystemMonitor::setHistory, &FileSystemMonitor::setReservationHistory};

void addThreshholds(FileSystemMonitor& m, const FsMonitorSettings& s, FsMonitorActions& actions) {
    const bool size = m.kind() == FileSystemMonitor::SIZE;
    const FsMonitorSettings::Bounds& terminate = size ? s.size_terminate : s.inode_terminate;
    const FsMonitorSettings::Bounds& suspend = size ? s.size_suspend : s.inode_suspend;
    const FsMonitorSettings::Bounds& notify = size ? s.size_notify : s.inode_notify;
    m.addThreshhold(
        std::make_unique<TerminateThreshhold>(m.thresholdName(), m.unit(), terminate.low, terminate.high, actions));
    m.addThreshhold(
        std::make_unique<SuspendThreshhold>(m.thresholdName(), m.unit(), suspend.low, suspend.high, actions));
    m.addThreshhold(std::make_unique<NotifyThreshhold>(m.thresholdName(), m.unit(), notify.low, notify.high, actions));
}

void watch(FileSystemMonitor::Kind kind, const std::string& dir, Setter setter, FileSystemMonitors& list,
           const FsMonitorSettings& s, FsMonitorActions& actions, const FsStatusReader& reader) {
    dprintfx(D_CM, "Initializing %s monitor for %s\n", kind == FileSystemMonitor::SIZE ? "size" : "inode", dir.c_str());
    // create() does not tell a found monitor from a new one; the growth of the list does.
    const size_t before = list.size();
    FileSystemMonitor* m = FileSystemMonitor::create(kind, dir, list, reader);
    if (!m) return;
    if (list.size() == before) {
        dprintfx(D_CM, "Found an existing monitor for %s\n", dir.c_str());
    } else {
        dprintfx(D_CM, "Created a new monitor for %s\n", dir.c_str());
        // Only a new monitor gets thresholds, or a shared file system would be acted on twice.
        // They must be there before the setter below is called.
        addThreshholds(*m, s, actions);
    }
    (m->*setter)(1);
}

}  // namespace

FileSystemMonitors build_fs_monitors(const FsMonitorSettings& settings, FsMonitorActions& actions,
                                     const FsStatusReader& reader) {
    // Two lists are needed because create() matches by file system alone: in a shared list, the
    // inode call would be given the size monitor made just before.
    FileSystemMonitors sizes, inodes;
    for (int i = 0; i < 6; ++i) {
        const std::string& dir = settings.directories[i];
        if (dir.empty()) continue;
        watch(FileSystemMonitor::SIZE, dir, kSetters[i], sizes, settings, actions, reader);
        watch(FileSystemMonitor::INODES, dir, kSetters[i], inodes, settings, actions, reader);
    }
    for (auto& m : inodes) sizes.push_back(std::move(m));
    return sizes;
}

// ---- the timer ----

FileSystemIntervalTimer::FileSystemIntervalTimer(FileSystemMonitors monitors, int minutes)
    : _interval(minutes * 60000), _monitors(std::move(monitors)) {
    // The first check runs inside the constructor, so actions can be called before it returns. An
    // interval of 5 minutes is 5 * 60000 = 300000 milliseconds.
    work();
    update_interval(_interval);
}

FileSystemIntervalTimer::~FileSystemIntervalTimer() { stop(); }

void FileSystemIntervalTimer::work() {
    // Control is given up for the checks, since statfs() can block, and taken back only if the
    // caller held it. The actions called by the thresholds therefore run without it.
    const bool had_control = Thread::hasControl();
    if (had_control) Thread::loseControl();
    for (auto& m : _monitors) m->check();
    if (had_control) Thread::gainControl();
}

void FileSystemIntervalTimer::destroy(void* timer) {
    auto* t = static_cast<FileSystemIntervalTimer*>(timer);
    t->stop();
    delete t;
}

namespace {

std::mutex g_retired_mtx;
std::condition_variable g_retired_gone;
int g_retired = 0;

void destroy_retired(void* timer) {
    // The count drops only after the timer is gone, so awaitRetired() cannot return while one is
    // still being destroyed.
    FileSystemIntervalTimer::destroy(timer);
    std::lock_guard<std::mutex> hold(g_retired_mtx);
    --g_retired;
    g_retired_gone.notify_all();
}

}  // namespace

bool FileSystemIntervalTimer::retire(FileSystemIntervalTimer* timer) {
    {
        std::lock_guard<std::mutex> hold(g_retired_mtx);
        // Counted before the thread starts; otherwise awaitRetired() could see 0 while the timer
        // is still waiting for its thread.
        ++g_retired;
    }
    if (Thread::start(Thread::default_attrs, destroy_retired, timer, Thread::START_WITHOUT_CONFIG_HOLD,
                      "FileSystemIntervalTimer::destroy") >= 0)
        return true;
    // No thread took the timer, so the count is undone and the timer still belongs to the caller.
    std::lock_guard<std::mutex> hold(g_retired_mtx);
    --g_retired;
    g_retired_gone.notify_all();
    return false;
}

void FileSystemIntervalTimer::awaitRetired() {
    std::unique_lock<std::mutex> hold(g_retired_mtx);
    // Returns at once when none is pending; otherwise it waits without a limit.
    g_retired_gone.wait(hold, [] { return g_retired == 0; });
}
