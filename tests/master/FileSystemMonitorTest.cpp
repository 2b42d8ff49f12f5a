// The file-system monitor over a file-system status the test sets: how the
// directories group into monitors, the hysteresis of each threshold and the
// order of what a threshold does.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FileSystemMonitor.h"
#include "support/Bounds.h"

namespace {

// Records every action in order as one word each.
class RecordingActions : public FsMonitorActions {
public:
    // The lock for `texts` is taken after add() has released it: `mtx` is not recursive, so
    // holding it across add() would deadlock.
    void mail(const std::string& subject, const std::string& text) override {
        add("mail:" + subject);
        std::lock_guard<std::mutex> g(mtx);
        texts.push_back(text);
    }
    void drain(int to_whom) override { add("drain:" + std::to_string(to_whom)); }
    void resume(int to_whom) override { add("resume:" + std::to_string(to_whom)); }
    // Returns the previous setting so that the caller can put logging back; the event records the
    // value asked for, not the old one.
    int enableLogs(int on) override {
        add("logs:" + std::to_string(on));
        const int was = printing;
        printing = on;
        return was;
    }
    void enableSavelogs(int on) override { add("savelogs:" + std::to_string(on)); }
    void enableAccounting(int on) override { add("accounting:" + std::to_string(on)); }
    void enableReservationAccounting(int on) override { add("resaccounting:" + std::to_string(on)); }
    void shutdown() override { add("shutdown"); }

    // Swapping under the lock leaves `events` empty, so a call returns just what happened since
    // the previous take(). `texts` is not emptied.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> g(mtx);
        std::vector<std::string> out;
        out.swap(events);
        return out;
    }
    void add(const std::string& e) {
        std::lock_guard<std::mutex> g(mtx);
        events.push_back(e);
    }
    std::mutex mtx;
    std::vector<std::string> events;
    std::vector<std::string> texts;
    // Logging starts on, so a terminate that switches it on gets 1 back and restores it with 1,
    // which records "logs:1" twice.
    int printing = 1;
};

// File systems by directory; a directory it does not know fails with ENOENT.
struct FakeFileSystems {
    // Guarded by `mtx`, because the interval timer reads from its own thread; a test that changes
    // the map without set() has to take the lock itself.
    std::map<std::string, FsStatus> by_dir;
    std::mutex mtx;
    // Counts failed reads too, since it goes up before the directory is looked up.
    int reads = 0;

    // The lambda holds a pointer to this object, so the object must outlive the monitors built
    // with the reader. For an unknown directory `s` is left untouched.
    FsStatusReader reader() {
        return [this](const std::string& dir, FsStatus& s) {
            std::lock_guard<std::mutex> g(mtx);
            ++reads;
            auto it = by_dir.find(dir);
            if (it == by_dir.end()) return ENOENT;
            s = it->second;
            return 0;
        };
    }
    // Directories passed in one call get the same id and so count as one file system. Calling it
    // again overwrites the entries, which is how a test moves the free space between two checks.
    void set(const std::vector<std::string>& dirs, uint32_t id, int64_t free_bytes, int64_t free_inodes,
             int64_t type = 0xef53) {
        std::lock_guard<std::mutex> g(mtx);
        for (const std::string& d : dirs) {
            FsStatus& s = by_dir[d];
            s.id[0] = id;
            // The second id word differs from the first, so a mail that printed one word twice
            // would show: 0x1a is 26, and 126 is 0x7e.
            s.id[1] = id + 100;
            s.type = type;
            // A block size of 1 makes the number of free blocks equal to the free bytes, so tests
            // can give plain byte counts.
            s.block_size = 1;
            s.free_blocks = free_bytes;
            s.free_inodes = free_inodes;
        }
    }
};

// The LL makes the product 64 bits wide, so multiples such as 6 * kGiB do not overflow an int.
constexpr int64_t kGiB = 1024LL * 1024 * 1024;

// Bounds are a lower and an upper value; with both at -1 a threshold does nothing. A test then
// sets just the bounds it is about, and the others stay out of its event list.
FsMonitorSettings quietSettings() {
    FsMonitorSettings s;
    s.size_notify = {-1, -1};
    s.size_suspend = {-1, -1};
    s.size_terminate = {-1, -1};
    s.inode_notify = {-1, -1};
    s.inode_suspend = {-1, -1};
    s.inode_terminate = {-1, -1};
    return s;
}

TEST(FileSystemMonitor, DirectoriesGroupByFileSystem) {
    FakeFileSystems fs;
    fs.set({"/log", "/spool", "/exec"}, 1, 10 * kGiB, 1000);
    fs.set({"."}, 2, 10 * kGiB, 1000);
    fs.set({"/reiser/"}, 3, 10 * kGiB, 1000, kReiserMagic);
    RecordingActions actions;

    struct Case {
        const char* what;
        std::vector<std::string> dirs;  // log, savelogs, spool, execute, history, reservation history
        size_t size_monitors, inode_monitors;
    };
    // A readable file system gives one size and one inode monitor. "/log" has id 1 and "." id 2,
    // hence 2 and 2 for the history row; the Reiser type takes one inode monitor away, hence 2 and
    // 1; "/missing" fails with ENOENT and adds neither.
    const Case cases[] = {
        {"log, spool and execute on one file system", {"/log", "", "/spool", "/exec", "", ""}, 1, 1},
        {"a history file without a slash", {"/log", "", "", "", directory_of("history"), ""}, 2, 2},
        {"a Reiser file system has no inode monitor", {"/log", "", "/reiser/", "", "", ""}, 2, 1},
        {"an unreadable directory has no monitor", {"/log", "", "/missing", "", "", ""}, 1, 1},
    };
    for (const Case& c : cases) {
        FsMonitorSettings s = quietSettings();
        for (int i = 0; i < 6; ++i) s.directories[i] = c.dirs[i];
        const FileSystemMonitors monitors = build_fs_monitors(s, actions, fs.reader());
        size_t sizes = 0, inodes = 0;
        // The conditional below yields a reference to one of the two counters, so the increment
        // changes the counter it picked.
        for (const auto& m : monitors) {
            (m->kind() == FileSystemMonitor::SIZE ? sizes : inodes)++;
            // Three thresholds in order: terminate, suspend, notify.
            ASSERT_EQ(m->threshholds().size(), 3u) << c.what;
            // dynamic_cast gives null for another threshold type, so these three checks pin the
            // order and not just the count.
            EXPECT_NE(dynamic_cast<TerminateThreshhold*>(m->threshholds()[0].get()), nullptr) << c.what;
            EXPECT_NE(dynamic_cast<SuspendThreshhold*>(m->threshholds()[1].get()), nullptr) << c.what;
            EXPECT_NE(dynamic_cast<NotifyThreshhold*>(m->threshholds()[2].get()), nullptr) << c.what;
        }
        EXPECT_EQ(sizes, c.size_monitors) << c.what;
        EXPECT_EQ(inodes, c.inode_monitors) << c.what;
        // Size monitors come first.
        ASSERT_FALSE(monitors.empty());
        // The other tests depend on this order: they take monitors[0] as the size monitor.
        EXPECT_EQ(monitors[0]->kind(), FileSystemMonitor::SIZE) << c.what;
    }
    // The trailing slash is kept, and a name without a slash means the current directory.
    EXPECT_EQ(directory_of("/var/hist/history"), "/var/hist/");
    EXPECT_EQ(directory_of("history"), ".");

    // The shared file system's suspend thresholds know all three services.
    FsMonitorSettings s = quietSettings();
    s.directories[0] = "/log";
    s.directories[2] = "/spool";
    s.directories[3] = "/exec";
    const FileSystemMonitors monitors = build_fs_monitors(s, actions, fs.reader());
    for (const auto& m : monitors) {
        // Both the size and the inode monitor carry the full list, in slot order. The parentheses
        // keep the macro from splitting its arguments at the commas inside the braces.
        EXPECT_EQ(m->directories(), (std::vector<std::string>{"/log", "/spool", "/exec"}));
        auto* suspend = dynamic_cast<SuspendThreshhold*>(m->threshholds()[1].get());
        ASSERT_NE(suspend, nullptr);
        // Slot 0 brings in the logs, slot 2 the schedd and slot 3 the startd, so a suspend on this
        // file system concerns all three.
        EXPECT_TRUE(suspend->logs() && suspend->schedd() && suspend->startd());
    }
    // Building reads the file systems but performs no action; actions come from check().
    EXPECT_TRUE(actions.take().empty());
}

// One monitor's checks over a sequence of free-space values: what each
// check did.
TEST(FileSystemMonitor, ThresholdsActOnceEachWayAndInOrder) {
    struct Step {
        int64_t free_bytes;
        std::vector<std::string> events;
    };
    struct Case {
        const char* what;
        FsMonitorSettings::Bounds notify, suspend, terminate;
        std::vector<Step> steps;
    };
    const int64_t MB = 1024 * 1024;
    // The first case, with bounds 10 and 20 MB, shows the hysteresis: 5 MB mails, 4, 15 and 9 MB
    // stay silent because the space has not yet risen above 20, 25 MB mails the recovery, and the
    // next fall to 5 MB mails again. In the full-width case, 6 GiB cut to 32 bits would be 2 GiB,
    // below the lower bound of 3 GiB, and would mail at the first step.
    const Case cases[] = {
        {"notify: one mail down, none while low or between the bounds, one mail up",
         {10 * MB, 20 * MB},
         {-1, -1},
         {-1, -1},
         {{30 * MB, {}},
          {5 * MB, {"mail:File System Size Low"}},
          {4 * MB, {}},
          {15 * MB, {}},
          {9 * MB, {}},
          {25 * MB, {"mail:Filesystem Space recovered"}},
          {15 * MB, {}},
          {5 * MB, {"mail:File System Size Low"}}}},
        {"already below at the first check fires at once",
         {10 * MB, 20 * MB},
         {-1, -1},
         {-1, -1},
         {{1 * MB, {"mail:File System Size Low"}}, {2 * MB, {}}}},
        {"values above 2 GiB compare at full width",
         {3 * kGiB, 5 * kGiB},
         {-1, -1},
         {-1, -1},
         {{6 * kGiB, {}},
          {2 * kGiB + 1, {"mail:File System Size Low"}},
          {8 * kGiB, {"mail:Filesystem Space recovered"}}}},
        {"suspend drains schedd then startd, mails, then stops logs; resume undoes it in the same order",
         {-1, -1},
         {10 * MB, 20 * MB},
         {-1, -1},
         {{30 * MB, {}},
          {5 * MB, {"drain:1", "drain:4", "mail:Corvane suspended", "logs:0"}},
          {25 * MB, {"resume:1", "resume:4", "mail:Corvane resumed", "logs:1"}}}},
        {"terminate logs its reason with logging on, restores it, mails and shuts down",
         {-1, -1},
         {-1, -1},
         {10 * MB, 20 * MB},
         {{30 * MB, {}}, {5 * MB, {"logs:1", "logs:1", "mail:Corvane terminated", "shutdown"}}}},
    };
    for (const Case& c : cases) {
        // Thresholds remember which side they are on, so a case starts with its own file system,
        // recorder and monitors.
        FakeFileSystems fs;
        fs.set({"/log"}, 1, c.steps[0].free_bytes, 1000);
        RecordingActions actions;
        FsMonitorSettings s = quietSettings();
        // One directory in the log, spool and execute slots makes a suspend act on the logs, the
        // schedd and the startd at once.
        s.directories[0] = "/log";
        s.directories[2] = "/log";
        s.directories[3] = "/log";
        s.size_notify = c.notify;
        s.size_suspend = c.suspend;
        s.size_terminate = c.terminate;
        FileSystemMonitors monitors = build_fs_monitors(s, actions, fs.reader());
        // One file system gives a size and an inode monitor; the inode bounds stay at -1, and the
        // inode monitor is never checked here.
        ASSERT_EQ(monitors.size(), 2u) << c.what;
        FileSystemMonitor& size = *monitors[0];
        for (size_t i = 0; i < c.steps.size(); ++i) {
            fs.set({"/log"}, 1, c.steps[i].free_bytes, 1000);
            size.check();
            // take() empties the recorder, so a step is compared with the events of its own check
            // alone.
            EXPECT_EQ(actions.take(), c.steps[i].events) << c.what << ", check " << i;
        }
    }
}

TEST(FileSystemMonitor, TheMailSaysWhatHappened) {
    FakeFileSystems fs;
    fs.set({"/log"}, 0x1a, 30 * 1024 * 1024, 1000);
    RecordingActions actions;
    FsMonitorSettings s = quietSettings();
    s.directories[0] = "/log";
    // The spool slot stays unset, so the mail must speak of the startd and not of the schedd.
    s.directories[3] = "/log";
    s.size_suspend = {10 * 1024 * 1024, 20 * 1024 * 1024};
    FileSystemMonitors monitors = build_fs_monitors(s, actions, fs.reader());
    fs.set({"/log"}, 0x1a, 5 * 1024 * 1024, 1000);
    monitors[0]->check();
    // Stops the test before texts[0] is read from an empty vector.
    ASSERT_EQ(actions.texts.size(), 1u);
    const std::string& text = actions.texts[0];
    // rfind with position 0 matches at the start only, so this is a prefix test; the threshold
    // value that follows is left open. "/log" fills two slots but is listed once.
    EXPECT_EQ(text.rfind("Filesystem ID = 1a 7e\nDirectory(ies) =/log\nFile System Size has fallen below the "
                         "specified lower Suspend threshhold of ",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("\nCorvane logs are being stopped\nStartd is being drained"), std::string::npos) << text;
    EXPECT_EQ(text.find("Schedd"), std::string::npos) << text;
}

// A status that cannot be read at a check skips the monitor and keeps its
// state: the fall is seen at the next readable check, once.
TEST(FileSystemMonitor, AnUnreadableCheckKeepsTheState) {
    FakeFileSystems fs;
    fs.set({"/log"}, 1, 100, 1000);
    RecordingActions actions;
    FsMonitorSettings s = quietSettings();
    s.directories[0] = "/log";
    s.size_notify = {50, 80};
    FileSystemMonitors monitors = build_fs_monitors(s, actions, fs.reader());
    monitors[0]->check();
    {
        // The block ends the lock before check(), whose reader takes the same mutex.
        std::lock_guard<std::mutex> g(fs.mtx);
        fs.by_dir.erase("/log");
    }
    monitors[0]->check();
    EXPECT_TRUE(actions.take().empty());
    // 10 is below the lower bound of 50. The two checks that follow must produce one mail between
    // them.
    fs.set({"/log"}, 1, 10, 1000);
    monitors[0]->check();
    monitors[0]->check();
    EXPECT_EQ(actions.take(), std::vector<std::string>{"mail:File System Size Low"});
}

// The timer checks at once when it is built, then once per interval.
TEST(FileSystemIntervalTimer, ChecksAtOnceThenEveryInterval) {
    FakeFileSystems fs;
    fs.set({"/log"}, 1, 100, 1000);
    RecordingActions actions;
    FsMonitorSettings s = quietSettings();
    s.directories[0] = "/log";
    auto* timer = new FileSystemIntervalTimer(build_fs_monitors(s, actions, fs.reader()), 5);
    // Five minutes are 5 * 60 * 1000 = 300000 ms.
    EXPECT_EQ(timer->intervalMs(), 300000);
    EXPECT_EQ(timer->interval(), 300000);
    int reads_after_build = 0;
    {
        // The timer's thread may read at the same time, so the counter is copied under the lock.
        std::lock_guard<std::mutex> g(fs.mtx);
        reads_after_build = fs.reads;
    }
    // Building read each directory once per monitor kind; the first check
    // read each monitor once more.
    EXPECT_EQ(reads_after_build, 4);
    // The period, shortened, runs the checks on the timer's thread.
    timer->update_interval(10);
    // The deadline turns a timer that never fires into a failure instead of an endless loop.
    const auto deadline = std::chrono::steady_clock::now() + test_support::scaledBound(std::chrono::seconds(10));
    for (;;) {
        {
            // Four more reads are two rounds over the two monitors, so the timer has to repeat and
            // not just fire once. The lock ends before the sleep; otherwise the timer's reader
            // would be held up.
            std::lock_guard<std::mutex> g(fs.mtx);
            if (fs.reads >= reads_after_build + 4) break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the timer did not check";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FileSystemIntervalTimer::destroy(timer);
}

}  // namespace
