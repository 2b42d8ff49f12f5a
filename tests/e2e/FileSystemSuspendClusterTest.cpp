// The master's file-system monitor against its real schedd and startd: the
// spool and execute directories lie on a small file system of their own
// that the test fills past the suspend bound and empties again. Filled, the
// master drains both daemons and cvstatus shows the machine drained; once
// space returns, the monitor's next check resumes them and a job runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/ClusterFixture.h"

namespace {

constexpr long long kMiB = 1024 * 1024;
// The file system's size and the suspend bounds, in free bytes.
constexpr long long kFileSystemSize = 64 * kMiB;
constexpr long long kSuspendLow = 16 * kMiB;
constexpr long long kSuspendHigh = 32 * kMiB;

class FileSystemSuspendCluster : public e2e::ClusterFixture {
protected:
    void SetUp() override {
        std::ostringstream extra;
        // The monitor checks every minute; the schedd and the startd report
        // every 2 seconds.
        extra << "MACHINE_UPDATE_INTERVAL = 2\nMIN_CM_CYCLE_DELAY = 1\nMAX_CM_CYCLE_DELAY = 2\nFS_INTERVAL = 1\n"
              << "FS_SUSPEND_LOW = " << kSuspendLow << "\nFS_SUSPEND_HIGH = " << kSuspendHigh << "\n";
        SetUpCluster(1, extra.str());
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(user.made) << "useradd failed";
        home = dir + "/" + user.name;
        mkdir(home.c_str(), 0755);
        std::system(("chown " + user.name + ": " + home).c_str());

        small = dir + "/small";
        mkdir(small.c_str(), 0755);
        const std::string options = "size=" + std::to_string(kFileSystemSize) + ",mode=0755";
        if (mount("tmpfs", small.c_str(), "tmpfs", 0, options.c_str()) != 0)
            GTEST_SKIP() << "cannot mount a tmpfs on " << small << ": " << strerror(errno);
        mounted = true;
        moveDirectoriesTo(small);
    }

    void TearDown() override {
        // Lazily: the daemons may still hold files there until they end.
        if (mounted) umount2(small.c_str(), MNT_DETACH);
        ClusterFixture::TearDown();
    }

    // The schedd's spool and the startd's execute directory on `path`.
    void moveDirectoriesTo(const std::string& path) {
        std::istringstream in(peer_test::readAll(config()));
        std::ostringstream out;
        for (std::string line; std::getline(in, line);)
            if (line.rfind("SPOOL_DIRECTORY", 0) != 0 && line.rfind("EXECUTE_DIRECTORY", 0) != 0) out << line << "\n";
        out << "SPOOL_DIRECTORY = " << path << "\nEXECUTE_DIRECTORY = " << path << "\n";
        std::ofstream(config()) << out.str();
    }

    // Fills the small file system until `free_bytes` are left.
    void fillLeaving(long long free_bytes) {
        struct statvfs s {};
        ASSERT_EQ(statvfs(small.c_str(), &s), 0);
        const long long now_free = static_cast<long long>(s.f_bfree) * static_cast<long long>(s.f_bsize);
        ASSERT_GT(now_free, free_bytes);
        const int fd = open(filler().c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        ASSERT_GE(fd, 0) << strerror(errno);
        const int rc = posix_fallocate(fd, 0, static_cast<off_t>(now_free - free_bytes));
        close(fd);
        ASSERT_EQ(rc, 0) << strerror(rc);
    }
    std::string filler() const { return small + "/filler"; }

    // The Schedd and Startd columns of this machine in cvstatus's machine
    // listing (Name, Schedd, InQ, Act, Startd, ...), as "SCHEDD STARTD".
    std::string machineStates() {
        const std::vector<std::string> w = machineRow(user.name);
        return w.empty() ? "" : w[1] + " " + w[4];
    }

    e2e::Output submit(const std::string& name) {
        const std::string path = home + "/" + name + ".cmd";
        std::ofstream(path) << "#!/bin/sh\n#@ job_name = " << name << "\n#@ initialdir = " << home
                            << "\n" << e2e::kJobLimit << "#@ output = " << name << ".out\n#@ error = " << name
                            << ".err\n#@ queue\necho ran\n";
        std::system(("chown " + user.name + ": " + path).c_str());
        return command(user.name, "cvsubmit", name + ".cmd", home);
    }

    std::string mails() { return peer_test::readAll(dir + "/mail.txt"); }

    peer_test::TestUser user;
    std::string home;
    std::string small;
    bool mounted = false;
};

TEST_F(FileSystemSuspendCluster, TheSuspendBoundDrainsTheScheddAndStartdAndTheRecoveryResumesThem) {
    // Below the suspend bound before the master starts: its first check
    // drains both daemons.
    fillLeaving(kSuspendLow / 2);
    if (HasFatalFailure()) return;
    startMaster();
    ASSERT_FALSE(HasFatalFailure());
    // The listing abbreviates "Drained".
    ASSERT_TRUE(waitUntil([&] { return machineStates() == "Drned Drned"; })) << machineStates() << logs();
    // The mail goes on a thread of its own.
    EXPECT_TRUE(waitUntil([&] { return countIn(dir + "/mail.txt", "Subject: Corvane suspended") == 1; })) << mails();
    EXPECT_NE(mails().find("\nSchedd is being drained\nStartd is being drained"), std::string::npos) << mails();
    // Drained, the schedd takes no job.
    const e2e::Output refused = submit("refused");
    EXPECT_NE(refused.status, 0) << refused.text;
    EXPECT_NE(refused.text.find("the schedd is drained and accepts no new jobs"), std::string::npos) << refused.text;
    EXPECT_EQ(machineStates(), "Drned Drned");

    // Space returns: the next check, within the interval, resumes both.
    ASSERT_EQ(unlink(filler().c_str()), 0);
    ASSERT_TRUE(waitUntil([&] { return machineStates() == "Avail Idle"; })) << machineStates() << logs();
    EXPECT_TRUE(waitUntil([&] { return countIn(dir + "/mail.txt", "Subject: Corvane resumed") == 1; })) << mails();
    EXPECT_NE(mails().find("\nSchedd is being resumed\nStartd is being resumed"), std::string::npos) << mails();
    EXPECT_EQ(countIn(dir + "/mail.txt", "Subject: Corvane suspended"), 1) << mails();

    const e2e::Output accepted = submit("runs");
    ASSERT_GT(submittedJob(accepted), 0) << accepted.text;
    ASSERT_TRUE(waitUntil([&] { return peer_test::readAll(home + "/runs.out") == "ran\n"; }))
        << command(user.name, "cvq", "").text << logs();
}

}  // namespace
