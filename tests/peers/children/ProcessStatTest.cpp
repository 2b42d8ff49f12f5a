// /proc/PID/stat as the startd's walks of /proc read it, processes that end
// under the walk included.
#include "ProcessStat.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace {

// A child in a process group of its own that waits to be killed.
pid_t start_waiting_child() {
    const pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        for (;;) pause();
    }
    setpgid(child, child);
    return child;
}

void kill_and_reap(pid_t child) {
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
}

}  // namespace

TEST(ProcessStatTest, AStoppedChildShowsItsStateParentAndGroup) {
    const pid_t child = start_waiting_child();
    ASSERT_GT(child, 0);
    kill(child, SIGSTOP);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
    const std::optional<ProcessStat> stat = read_process_stat(std::to_string(child));
    kill_and_reap(child);
    ASSERT_TRUE(stat.has_value());
    EXPECT_EQ(stat->state, 'T');
    EXPECT_EQ(stat->parent, getpid());
    EXPECT_EQ(stat->group, child);
}

// The walk opened the file while the process lived; it was reaped before the
// read. The read fails with ESRCH: the answer is "gone", nothing thrown.
TEST(ProcessStatTest, AProcessReapedBetweenTheOpenAndTheReadIsGone) {
    const pid_t child = start_waiting_child();
    ASSERT_GT(child, 0);
    const int fd = open(("/proc/" + std::to_string(child) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    kill_and_reap(child);
    EXPECT_FALSE(read_process_stat_from(fd).has_value());
    close(fd);
    EXPECT_FALSE(read_process_stat(std::to_string(child)).has_value());
}
