#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "process/ListenInfo.h"
#include "security/DaemonSocket.h"

namespace {

constexpr uid_t kOtherUser = 65534;  // nobody

class DaemonSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/corv-dsock-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        std::system(("rm -rf " + dir).c_str());
    }

    // A process of another user listening at `path` (made in a directory
    // that user owns), as a user who swapped a daemon's directory would.
    bool otherUserListens(const std::string& path) {
        const std::string sub = path.substr(0, path.rfind('/'));
        chmod(dir.c_str(), 0755);  // the other user reaches its directory
        if (mkdir(sub.c_str(), 0755) != 0 || chown(sub.c_str(), kOtherUser, kOtherUser) != 0) return false;
        // The child says when it listens: the socket's file appears at
        // bind, before a connection can be taken.
        int ready[2];
        if (pipe(ready) != 0) return false;
        child = fork();
        if (child == 0) {
            close(ready[0]);
            if (setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0) _exit(2);
            const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            path.copy(addr.sun_path, sizeof addr.sun_path - 1);
            if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) _exit(3);
            if (write(ready[1], "L", 1) != 1) _exit(4);
            for (;;) pause();
        }
        close(ready[1]);
        pollfd wait_for{ready[0], POLLIN, 0};
        char said = 0;
        const bool listening = poll(&wait_for, 1, 10000) == 1 && read(ready[0], &said, 1) == 1 && said == 'L';
        close(ready[0]);
        if (!listening) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            child = 0;
        }
        return listening;
    }

    std::string dir;
    pid_t child = 0;
};

TEST_F(DaemonSocketTest, ADaemonsOwnSocketIsReached) {
    const std::string path = dir + "/own";
    UnixListenInfo own(path.c_str());
    ASSERT_EQ(own.open(), 0);
    SecuritySettings settings;
    string error;
    const int fd = connect_daemon_socket(path.c_str(), settings, error);
    EXPECT_GE(fd, 0) << error.data();
    if (fd >= 0) close(fd);
    EXPECT_LT(connect_daemon_socket((dir + "/none").c_str(), settings, error), 0);
    EXPECT_NE(std::string(error.data()).find("connect "), std::string::npos) << error.data();
}

// A socket another user listens on at a daemon's path is refused before
// anything is sent, unless that user is the daemons' user.
TEST_F(DaemonSocketTest, ASocketOfAnotherUserIsRefusedBeforeAnythingIsSent) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    const std::string path = dir + "/other/Corv_negotiator_stream";
    ASSERT_TRUE(otherUserListens(path));
    SecuritySettings settings;
    settings.admin_user = "root";
    string error;
    EXPECT_LT(connect_daemon_socket(path.c_str(), settings, error), 0);
    EXPECT_NE(std::string(error.data()).find("not a daemon's socket: the socket belongs to uid 65534"),
              std::string::npos)
        << error.data();

    settings.admin_user = "nobody";
    const int fd = connect_daemon_socket(path.c_str(), settings, error);
    EXPECT_GE(fd, 0) << error.data();
    if (fd >= 0) close(fd);
}

// The daemon's side: a communication directory under a parent that others
// can write (and so swap the directory) is refused, even when the directory
// itself is ours and closed; under a sticky parent it is taken.
TEST_F(DaemonSocketTest, TheDaemonRefusesASocketDirectoryAnotherUserCouldSwap) {
    const struct {
        const char* what;
        mode_t parent_mode;
        int expected;
    } cases[] = {
        {"a parent others can write", 0777, EPERM},
        {"a parent its group can write", 0770, EPERM},
        {"a sticky parent", 01777, 0},
        {"a closed parent", 0755, 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string parent = dir + "/p" + std::to_string(n++);
        ASSERT_EQ(mkdir(parent.c_str(), 0700), 0);
        ASSERT_EQ(chmod(parent.c_str(), c.parent_mode), 0);
        const std::string path = parent + "/comm/Corv_negotiator_stream";  // comm is made by the open
        UnixListenInfo info(path.c_str());
        EXPECT_EQ(info.open(), c.expected);
    }
}

}  // namespace
