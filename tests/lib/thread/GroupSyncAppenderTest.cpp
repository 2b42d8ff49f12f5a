// The group sync of an append-only file: many threads appending at once each
// find their line whole in the file, once, and are answered only after a
// sync that covered it; concurrent appends share syncs; a failure reaches
// every caller it concerns.
#include "thread/GroupSyncAppender.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/Bounds.h"

namespace {

constexpr int kThreads = 32, kLinesPerThread = 20;

// A line of its own for each append, some longer than a page, so that a
// write split in parts or two writes mixed would show in the file.
std::string line_of(int thread, int n) {
    std::string text = "thread " + std::to_string(thread) + " line " + std::to_string(n) + " ";
    text.append(static_cast<size_t>((thread * 131 + n * 977) % 9000), static_cast<char>('a' + thread % 26));
    return text + "\n";
}

std::string read_all(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The sync step the appender is given (its writers call it at once): it
// syncs the file for real, then takes note of every line the file held
// whole when the sync began; it can also hold the first syncs until every
// appending thread has called `append`.
class WatchedSync {
public:
    int sync(int fd) {
        {
            std::unique_lock<std::mutex> hold(mtx_);
            if (syncs_ == 0 && gate_ > 0)
                gate_open_ = entered_.wait_for(hold, test_support::scaledBound(std::chrono::seconds(20)),
                                               [&] { return callers_ >= gate_; });
        }
        struct stat before;
        if (fstat(fd, &before) != 0 || fsync(fd) != 0) return -1;
        std::lock_guard<std::mutex> hold(mtx_);
        ++syncs_;
        // The appender's descriptor is open for writing only.
        const std::string text = read_all("/proc/self/fd/" + std::to_string(fd)).substr(0, before.st_size);
        const size_t whole = text.rfind('\n') + 1;   // another writer's line may have been under way
        if (whole <= synced_bytes_) return 0;
        std::istringstream in(text.substr(synced_bytes_, whole - synced_bytes_));
        synced_bytes_ = whole;
        for (std::string line; std::getline(in, line);) synced_.insert(line + "\n");
        return 0;
    }
    // The first syncs wait for `callers` calls of `append`.
    void holdFirstSyncsFor(int callers) { gate_ = callers; }
    void calling() {
        std::lock_guard<std::mutex> hold(mtx_);
        ++callers_;
        entered_.notify_all();
    }
    bool synced(const std::string& line) {
        std::lock_guard<std::mutex> hold(mtx_);
        return synced_.count(line) > 0;
    }
    int syncs() {
        std::lock_guard<std::mutex> hold(mtx_);
        return syncs_;
    }
    bool gateOpened() const { return gate_ == 0 || gate_open_; }

private:
    std::mutex mtx_;
    std::condition_variable entered_;
    int gate_ = 0, callers_ = 0, syncs_ = 0;
    bool gate_open_ = false;
    size_t synced_bytes_ = 0;  // the bytes of whole lines synced
    std::set<std::string> synced_;
};

class GroupSyncAppenderTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/corv-groupsync.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        path = dir + "/records";
    }
    void TearDown() override {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }

    // Every thread appends its lines one after the other; answers whether
    // each append succeeded and its line was synced when it was answered.
    void appendAtOnce(GroupSyncAppender& appender, WatchedSync& watch) {
        std::atomic<int> failed{0}, answered_early{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int n = 0; n < kLinesPerThread; ++n) {
                    const std::string line = line_of(t, n);
                    std::string error;
                    watch.calling();
                    if (!appender.append(line, error)) {
                        ADD_FAILURE() << error;
                        ++failed;
                    } else if (!watch.synced(line)) {
                        ++answered_early;
                    }
                }
            });
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(failed.load(), 0);
        EXPECT_EQ(answered_early.load(), 0) << "appends answered before the sync of their line";
    }

    std::string dir, path;
};

TEST_F(GroupSyncAppenderTest, AppendsAtOnceLeaveEveryLineWholeOnceAndAnswerEachAfterItsSync) {
    WatchedSync watch;
    {
        GroupSyncAppender appender(path, 0644, [&](int fd) { return watch.sync(fd); });
        appendAtOnce(appender, watch);
    }
    std::map<std::string, int> expected;
    for (int t = 0; t < kThreads; ++t)
        for (int n = 0; n < kLinesPerThread; ++n) expected[line_of(t, n)] = 0;
    std::istringstream in(read_all(path));
    for (std::string line; std::getline(in, line);) {
        auto it = expected.find(line + "\n");
        if (it == expected.end())
            ADD_FAILURE() << "a line that no append wrote whole: " << line.substr(0, 60);
        else
            ++it->second;
    }
    for (const auto& [line, seen] : expected) EXPECT_EQ(seen, 1) << line.substr(0, 30);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// The first syncs wait until every thread called `append`: the lines that
// came meanwhile share the syncs that follow, far fewer than the lines.
TEST_F(GroupSyncAppenderTest, ConcurrentAppendsShareSyncs) {
    WatchedSync watch;
    watch.holdFirstSyncsFor(kThreads);
    {
        GroupSyncAppender appender(path, 0644, [&](int fd) { return watch.sync(fd); });
        appendAtOnce(appender, watch);
    }
    EXPECT_TRUE(watch.gateOpened());
    EXPECT_LT(watch.syncs(), kThreads * kLinesPerThread);
}

// A file that cannot be opened fails each line of the batch; a failed sync
// fails every line it should have carried to the disk, none succeeds.
TEST_F(GroupSyncAppenderTest, AFailureIsTheAnswerOfEveryLineItConcerns) {
    struct Case {
        const char* what;
        bool missing_directory;
        int sync_errno;
        const char* error_begins;
    };
    const Case cases[] = {
        {"the file cannot be opened", true, 0, "cannot open "},
        {"the sync fails", false, EIO, "cannot sync "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string target = c.missing_directory ? dir + "/missing/records" : path;
        std::atomic<int> syncs{0};
        GroupSyncAppender appender(target, 0644, [&](int fd) {
            ++syncs;
            if (c.sync_errno == 0) return fsync(fd);
            errno = c.sync_errno;
            return -1;
        });
        std::vector<std::thread> threads;
        std::atomic<int> succeeded{0}, failed_right{0};
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                std::string error;
                if (appender.append(line_of(t, 0), error))
                    ++succeeded;
                else if (error.rfind(std::string(c.error_begins) + target + ": ", 0) == 0)
                    ++failed_right;
                else
                    ADD_FAILURE() << error;
            });
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(succeeded.load(), 0);
        EXPECT_EQ(failed_right.load(), 8);
        if (c.sync_errno) {
            EXPECT_GT(syncs.load(), 0);
        }
    }
}

// What a killed writer left at the file's end, the part of a line with no
// line end, is cut off by the next appender of the file before its first
// line, which then starts a line of its own; whole lines stay as they were.
TEST_F(GroupSyncAppenderTest, ThePartOfALineAKilledWriterLeftIsCutOffBeforeTheNextLine) {
    const std::string long_part(5000, 'p');   // longer than the reader's block
    struct Case {
        const char* what;
        bool exists;
        std::string before, after;
    };
    const Case cases[] = {
        {"no file", false, "", "next\n"},
        {"an empty file", true, "", "next\n"},
        {"whole lines", true, "a\nb\n", "a\nb\nnext\n"},
        {"part of a line after whole lines", true, "a\nb\n1\t", "a\nb\nnext\n"},
        {"a part with no whole line before it", true, "1\tstep", "next\n"},
        {"a part longer than a block", true, "a\n" + long_part, "a\nnext\n"},
        {"whole lines longer than a block, then a part", true, long_part + "\n" + long_part + "\nx",
         long_part + "\n" + long_part + "\nnext\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(path.c_str());
        if (c.exists) {
            std::ofstream out(path);
            out << c.before;
        }
        {
            GroupSyncAppender appender(path, 0644);
            std::string error;
            ASSERT_TRUE(appender.append("next\n", error)) << error;
        }
        EXPECT_EQ(read_all(path), c.after);
    }
}

}  // namespace
