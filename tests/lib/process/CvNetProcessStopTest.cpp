#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "process/CvNetProcess.h"
#include "process/ListenInfo.h"
#include "support/Sockets.h"

namespace {

// A daemon whose listeners take a free port and a socket in a private
// directory.
class StoppableDaemon : public CvNetProcess {
public:
    explicit StoppableDaemon(std::string unix_path) : CvNetProcess(1), unix_path_(std::move(unix_path)) {}
    const char* netprocessUnixPath() override { return unix_path_.c_str(); }

    // Starts the stream, extra and Unix listeners; answers how many started.
    int startAll(InetListenInfo& extra) {
        return (startStreamConnectionThread() >= 0) + (startStreamConnectionThread(&extra) >= 0) +
               (startUnixConnectionThread() >= 0);
    }
    bool anyActive(InetListenInfo& extra) {
        return (streamListenInfo() && streamListenInfo()->isActive()) ||
               (unixListenInfo() && unixListenInfo()->isActive()) || extra.isActive();
    }

private:
    std::string unix_path_;
};

class CvNetProcessStopTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/cvstopXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

    // Stops the daemon's listeners and the extra one, as a daemon's
    // shutdown does.
    static void stop(StoppableDaemon& d, InetListenInfo& extra) {
        d.wakeUpListenSockets();
        if (extra.isActive()) extra.wakeUp();
        d.waitForListenSockets();
        extra.waitTillInactive();
    }

    std::string dir;
};

TEST_F(CvNetProcessStopTest, NoListenerStartsOnceTheListenersWereStopped) {
    StoppableDaemon d(dir + "/sock");
    InetListenInfo extra(nullptr, 0);
    d.wakeUpListenSockets();
    EXPECT_EQ(d.startAll(extra), 0);
    EXPECT_EQ(d.streamListenInfo(), nullptr);
    EXPECT_EQ(d.unixListenInfo(), nullptr);
    EXPECT_FALSE(extra.isActive());
    d.waitForListenSockets();
}

// A shutdown on another thread while the main thread is still starting the
// listeners: whatever started is stopped, and the waits end.
TEST_F(CvNetProcessStopTest, AStopDuringTheStartsLeavesNoListenerRunning) {
    for (int round = 0; round < 20; ++round) {
        StoppableDaemon d(dir + "/sock" + std::to_string(round));
        InetListenInfo extra(nullptr, 0);
        std::thread starter([&] { d.startAll(extra); });
        stop(d, extra);
        starter.join();
        // A listener started before the stop was woken by it.
        d.waitForListenSockets();
        extra.waitTillInactive();
        EXPECT_FALSE(d.anyActive(extra)) << round;
    }
}

// A daemon whose Unix listener reports its open.
class OpenReportingDaemon : public StoppableDaemon {
public:
    using StoppableDaemon::StoppableDaemon;
    void handleOpenReturn(int result) override { opened.set_value(result); }
    std::promise<int> opened;
};


// The connection threads use the daemon's server and command table: the
// process object's end shuts its live connections down and waits for their
// threads, so a silent peer finds its connection closed once the object is
// gone, not a minute later from a thread that outlived it.
TEST_F(CvNetProcessStopTest, TheProcessObjectsEndEndsItsConnectionThreadsFirst) {
    auto d = std::make_unique<OpenReportingDaemon>(dir + "/sock");
    ASSERT_GE(d->startUnixConnectionThread(), 0);
    ASSERT_EQ(d->opened.get_future().get(), 0);
    const int silent = connect_unix(dir + "/sock");
    ASSERT_GE(silent, 0);
    while (d->services().live() == 0) std::this_thread::yield();   // accepted and being served
    d.reset();
    pollfd p{silent, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 0), 1) << "a connection thread outlived the process object";
    char c;
    EXPECT_EQ(read(silent, &c, 1), 0);
    close(silent);
}

}  // namespace
