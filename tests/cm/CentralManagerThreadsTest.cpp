#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "daemon/cm.h"
#include "config/CvConfig.h"
#include "support/LogCapture.h"
#include "thread/Semaphore.h"
#include "util/FileDesc.h"
#include "support/Sockets.h"

namespace {

TEST(CentralManagerThreadsTest, PoolSizeFromTheSettingOrTheProcessors) {
    const struct {
        const char* setting;
        long processors;
        int size;
    } cases[] = {
        {"32", 4, 32},    {"1", 16, 1},     {"0", 4, 4},    {"-3", 4, 4},  {"many", 4, 4},
        {"12abc", 4, 4},  {"", 4, 4},       {nullptr, 16, 8}, {nullptr, 9, 8}, {nullptr, 8, 8},
        {nullptr, 3, 3},  {nullptr, -1, 1}, {nullptr, 0, 1},  {"99999999999", 2, 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cm::threadPoolSize(c.setting, c.processors), c.size)
            << (c.setting ? c.setting : "unset") << " on " << c.processors;
}

class CentralManagerDaemonTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        printer.setFlags(D_CM | D_LOCKING);
        CvConfig::clear_configuration();
        daemon = new cm;
    }
    void TearDown() override {
        delete daemon;
        Machine::clear_machine_table();
        LogCaptureTest::TearDown();
    }

    cm* daemon = nullptr;
};

// Each listener's report releases one hold of the start-up barrier, so the
// start-up's write request is granted after the third.
TEST_F(CentralManagerDaemonTest, OpenReportsReleaseTheStartUpBarrier) {
    daemon->handleOpenReturn(0);  // outside start-up: nothing to release
    daemon->listening_count = new Semaphore(0, 3, Semaphore::SEM_DEFAULT);
    for (int i = 0; i < 3; ++i) daemon->handleOpenReturn(0);
    EXPECT_EQ(daemon->listening_count->readerCount(), 0);
    EXPECT_EQ(sink.count("Releasing lock on listening_count"), 3);
    daemon->listening_count->p();  // would wait for ever with a hold left
    daemon->listening_count->v();
    daemon->handleOpenReturn(0);  // no hold left: nothing more is released
    EXPECT_EQ(sink.count("Releasing lock on listening_count"), 3);
    delete daemon->listening_count;
    daemon->listening_count = nullptr;
}


// What start-up logged: the allocations of threads before and after the
// barrier's write grant, and the listener reports before it.
struct StartUpLog {
    int allocated_before = 0, allocated_after = 0, opens_reported = 0;
    bool granted = false;
};

StartUpLog readStartUp(const CaptureSink& sink) {
    StartUpLog log;
    for (const std::string& line : sink.lines()) {
        if (line.find("Got listening_count write lock") != std::string::npos) log.granted = true;
        if (line.find("Allocated new thread") != std::string::npos)
            ++(log.granted ? log.allocated_after : log.allocated_before);
        if (!log.granted && line.find("handleOpenReturn") != std::string::npos &&
            line.find("Releasing lock on listening_count") != std::string::npos)
            ++log.opens_reported;
    }
    return log;
}

// Start-up runs for the life of the process, so each case runs in a child
// that checks what start-up did and exits with the number of the first
// check that failed. The pool (one thread) and the three listeners are the
// only threads before the barrier lets start-up go on; the two service
// threads and the negotiator come after it. The thread-count timer runs
// every 300000 ms only with its debug category on.
TEST_F(CentralManagerDaemonTest, StartThreadsOpensEveryListenerBeforeTheServiceThreads) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const bool thread_count : {false, true}) {
        SCOPED_TRACE(thread_count ? "thread count on" : "thread count off");
        auto child = [&] {
            setenv("CORV_THREAD_POOL_THREADS", "1", 1);
            char pattern[] = "/tmp/cmthreadsXXXXXX";
            if (!mkdtemp(pattern)) std::_Exit(10);
            const std::string text = std::string("COMM_DIRECTORY = ") + pattern +
                                     "\nCM_STREAM_PORT = " + std::to_string(freePort()) +
                                     "\nCM_COLLECTOR_STREAM_PORT = " + std::to_string(freePort()) +
                                     "\nMASTER_STREAM_PORT = " + std::to_string(freePort()) + "\n";
            ConfigErrors errors;
            if (CvConfig::read_config_text(text.c_str(), "test", errors) != 1) std::_Exit(11);
            printer.setFlags(D_ALWAYS | D_LOCKING | D_THREAD | (thread_count ? static_cast<uint64_t>(D_THREAD_COUNT) : 0));
            daemon->startThreads();
            const StartUpLog log = readStartUp(sink);
            std::system((std::string("rm -rf ") + pattern).c_str());
            if (!log.granted) std::_Exit(1);
            if (log.opens_reported != 3) std::_Exit(2);
            if (log.allocated_before != 4) std::_Exit(3);   // pool and listeners only
            if (log.allocated_after < 3) std::_Exit(4);    // service threads and negotiator
            if (daemon->display_thread_count.interval() != (thread_count ? 300000 : 0)) std::_Exit(5);
            if (std::string(daemon->cmCollectorStreamListenInfo._id.data()) != cm::NegotiatorCollectorService)
                std::_Exit(6);
            std::_Exit(0);
        };
        EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
    }
}

TEST_F(CentralManagerDaemonTest, JobKeysAreHandedOutOnceUntilReturned) {
    const int first = daemon->createJobKey();
    const int second = daemon->createJobKey();
    EXPECT_NE(first, second);
    EXPECT_TRUE(daemon->job_keys.inUse(first));
    daemon->returnJobKey(nullptr, first);
    EXPECT_FALSE(daemon->job_keys.inUse(first));
    daemon->recordJobKey(nullptr, 77);
    EXPECT_TRUE(daemon->job_keys.inUse(77));
}

// The relay runs on its own thread over a pipe; closing the write end ends
// it, after which every line it logged is in the sink.
class LogRelayTest : public CentralManagerDaemonTest {
protected:
    std::vector<std::string> relay(const std::vector<std::string>& writes) {
        FileDesc* ends[2] = {nullptr, nullptr};
        EXPECT_EQ(FileDesc::pipe(ends), 0);
        std::thread relay_thread([&] { daemon->startQzLogRelay(ends[0]); });
        for (const std::string& w : writes) EXPECT_EQ(ends[1]->write(w.data(), w.size()), ssize_t(w.size()));
        delete ends[1];
        relay_thread.join();
        delete ends[0];
        std::vector<std::string> lines;
        for (const std::string& l : sink.lines())
            if (l.find("LOCK") == std::string::npos && l.find("Configuration") == std::string::npos)
                lines.push_back(l);
        return lines;
    }
};

TEST_F(LogRelayTest, LinesAreLoggedAsTheyComplete) {
    const struct {
        std::vector<std::string> writes;
        std::vector<std::string> lines;
    } cases[] = {
        {{"abc\ndef", "\n"}, {"abc\n", "def\n"}},
        {{"one\ntwo\nthree\n"}, {"one\n", "two\n", "three\n"}},
        {{"\n"}, {"\n"}},
        {{"tail without newline"}, {}},
    };
    for (const auto& c : cases) {
        sink.clear();
        EXPECT_EQ(relay(c.writes), c.lines);
    }
}

TEST_F(LogRelayTest, ALineLongerThanTheBufferIsLoggedInPieces) {
    const std::vector<std::string> lines = relay({std::string(10000, 'x') + "\n"});
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], std::string(4095, 'x') + "\n");
    EXPECT_EQ(lines[1], std::string(4095, 'x') + "\n");
    EXPECT_EQ(lines[2], std::string(1810, 'x') + "\n");
}

TEST_F(LogRelayTest, AFailedReadEndsTheRelayWithItsReason) {
    FileDesc closed(-1);
    daemon->startQzLogRelay(&closed);
    EXPECT_TRUE(sink.contains(
        "void cm::startQzLogRelay(FileDesc*): read of control-system API messages failed, errno=9 [Bad file "
        "descriptor]"))
        << sink.text();
}

}  // namespace
