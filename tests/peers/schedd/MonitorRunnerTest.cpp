// The monitor runner on its own: a forked runner on one end of a socket
// pair, the test as the schedd on the other. Packets it cannot check are
// taken for nothing; runs it must not make are answered with the reason;
// the runs of one job go one after the other.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "MonitorRunner.h"
#include "MonitorWire.h"
#include "peers/DaemonFixture.h"
#include "support/ForkAlone.h"

namespace {

// Encoding the decoded run again and comparing the bytes checks the fields in one go; the cases
// after it each break one thing in that same good packet.
TEST(MonitorWireTest, PacketsThatDoNotCheckOutAreRefused) {
    MonitorRun run;
    run.id = 7;
    run.job = 3;
    run.uid = 1000;
    run.user = "u";
    run.program = "/bin/true";
    run.directory = "/";
    run.timeout_seconds = 5;
    run.args = {"h.3.0", "Running", "0"};
    run.environment = {"CORV_MONITOR_ARG=h:1:4:t"};
    const std::string good = run.encode();
    MonitorRun back;
    ASSERT_TRUE(back.decode(good));
    EXPECT_EQ(back.encode(), good);

    // Replaces one NUL-ended field of the good packet, counted from 0, and leaves the others as
    // they are. with(2, "-1") copies two fields unchanged, then puts -1 where the uid 1000 stood.
    auto with = [&](int field, const std::string& value) {
        std::string out, rest = good;
        for (int i = 0; i < field; ++i) {
            const size_t end = rest.find('\0');
            out += rest.substr(0, end + 1);
            rest = rest.substr(end + 1);
        }
        return out + value + '\0' + rest.substr(rest.find('\0') + 1);
    };
    const struct {
        const char* what;
        // A std::string, because the packets hold NUL bytes at which a C string would end.
        std::string packet;
    } cases[] = {
        {"cut short", good.substr(0, good.size() - 1)},
        {"trailing bytes", good + "x" + '\0'},
        {"negative uid", with(2, "-1")},
        {"uid not a number", with(2, "10x")},
        {"no time-out", with(6, "0")},
        {"time-out over a day", with(6, "86401")},
        {"argument count beyond the packet", with(7, "1000000")},
        {"negative argument count", with(7, "-1")},
        {"empty", ""},
    };
    for (const auto& c : cases) EXPECT_FALSE(MonitorRun().decode(c.packet)) << c.what;

    MonitorOutcome outcome;
    outcome.id = 7;
    outcome.kind = MonitorOutcome::KILLED;
    outcome.status = 9;
    MonitorOutcome got;
    ASSERT_TRUE(got.decode(outcome.encode()));
    EXPECT_EQ(got.kind, MonitorOutcome::KILLED);
    EXPECT_FALSE(MonitorOutcome().decode(std::string("7\0") + "5\0" + "0\0" + '\0'));
}

// Forks a real runner for each test and talks to it over the socket pair: send() hands it a run,
// next() waits for one outcome. An outcome is matched to its run by the id alone.
class MonitorRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!user.made) GTEST_SKIP() << "needs root and useradd to make a test user";
        char pattern[] = "/tmp/monrunXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        // mkdtemp leaves the directory to its owner only; the programs run as the test user and
        // must enter it and create files there.
        chmod(dir.c_str(), 0777);
        int pair[2];
        // SOCK_SEQPACKET keeps packet boundaries, so one recv gives one whole outcome.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        runner = test_support::forkAlone();
        ASSERT_GE(runner, 0);
        if (runner == 0) {
            // Without this the runner would itself hold the test's end open, never see it closed,
            // and the waitpid in TearDown would hang.
            close(pair[0]);
            // _exit keeps the child from returning into the test program and running its exit
            // handlers.
            _exit(MonitorRunner(pair[1]).run());
        }
        close(pair[1]);
        sock = pair[0];
    }
    // Also runs after SetUp skipped or failed halfway, hence the check on each member before it is
    // used.
    void TearDown() override {
        if (sock >= 0) close(sock);
        if (runner > 0) {
            // the runner ends once the schedd's end is closed and nothing runs
            int status = 0;
            EXPECT_EQ(waitpid(runner, &status, 0), runner);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        if (!dir.empty()) (void)!std::system(("rm -rf " + dir).c_str());
    }

    MonitorRun runOf(long id, long job, const std::string& program, std::vector<std::string> args = {}) {
        MonitorRun r;
        r.id = id;
        r.job = job;
        r.uid = user.uid;
        r.user = user.name;
        r.program = program;
        r.directory = dir;
        r.timeout_seconds = 30;
        r.args = std::move(args);
        return r;
    }
    // A failed ASSERT leaves only this helper, not the test that called it.
    void send(const MonitorRun& r) {
        const std::string p = r.encode();
        ASSERT_EQ(::send(sock, p.data(), p.size(), 0), static_cast<ssize_t>(p.size()));
    }
    // The next outcome, within 30 s.
    MonitorOutcome next() {
        MonitorOutcome out;
        // An id of -1 stands for no outcome: nothing came in time, the runner closed its end, or
        // the packet did not decode. It is set again below because a failed decode may have
        // changed it.
        out.id = -1;
        pollfd p{sock, POLLIN, 0};
        if (poll(&p, 1, 30000) != 1) return out;
        std::string buffer(kMonitorPacketLimit, '\0');
        const ssize_t n = recv(sock, buffer.data(), buffer.size(), 0);
        if (n <= 0 || !out.decode(buffer.substr(0, static_cast<size_t>(n)))) out.id = -1;
        return out;
    }
    std::string script(const std::string& name, const std::string& body) {
        const std::string path = dir + "/" + name;
        // The temporary stream is closed at the end of this statement, so the script is complete
        // before anything runs it.
        std::ofstream(path) << "#!/bin/sh\n" << body;
        chmod(path.c_str(), 0755);
        return path;
    }

    peer_test::TestUser user;
    std::string dir;
    pid_t runner = -1;
    int sock = -1;
};

TEST_F(MonitorRunnerTest, RunsItMustNotMakeAreAnsweredWithTheReason) {
    MonitorRun as_root = runOf(1, 1, "/bin/true");
    as_root.uid = 0;
    as_root.user = "root";
    // Keeps the test user's uid under the name root, so the mismatch of name and uid is what gets
    // refused, not the uid 0 of the case before.
    MonitorRun wrong_name = runOf(2, 2, "/bin/true");
    wrong_name.user = "root";
    const struct {
        MonitorRun run;
        const char* reason;
    } cases[] = {
        {as_root, "monitor programs never run as root"},
        {wrong_name, "the user root is not uid"},
        {runOf(3, 3, "bin/true"), "the program is not an absolute path"},
        {runOf(4, 4, dir + "/missing"), "cannot start it: No such file or directory"},
    };
    for (const auto& c : cases) {
        send(c.run);
        const MonitorOutcome out = next();
        EXPECT_EQ(out.id, c.run.id);
        EXPECT_EQ(out.kind, MonitorOutcome::NOT_STARTED) << c.reason;
        // Compares only the start of the reason, so a case need not spell out what follows, such
        // as a uid that differs between machines.
        EXPECT_EQ(out.reason.rfind(c.reason, 0), 0u) << out.reason;
    }
    // a packet it cannot read names no run: nothing is answered for it,
    // and the runner goes on
    ASSERT_EQ(::send(sock, "junk", 4, 0), 4);
    // Had the junk been answered, that answer would arrive first and the id would not be 5.
    send(runOf(5, 5, "/bin/true"));
    const MonitorOutcome out = next();
    EXPECT_EQ(out.id, 5);
    EXPECT_EQ(out.kind, MonitorOutcome::ENDED);
    EXPECT_EQ(out.status, 0);
}

// The second run of a job starts only once the first ended; another job's
// run does not wait for it.
TEST_F(MonitorRunnerTest, RunsOfOneJobGoOneAfterTheOther) {
    // The first script waits for a gate that only the other job's script opens. A runner that made
    // all runs one by one would leave it waiting until its time-out; one that ran both runs of job
    // 10 together would let "second" be written before "first".
    const std::string gate = dir + "/gate", order = dir + "/order";
    const std::string first = script("first", "while [ ! -e " + gate + " ]; do sleep 0.05; done\necho first >> " +
                                                  order + "\n");
    const std::string second = script("second", "echo second >> " + order + "\n");
    const std::string other = script("other", "echo other >> " + order + "\ntouch " + gate + "\n");
    send(runOf(1, 10, first));
    send(runOf(2, 10, second));
    send(runOf(3, 11, other));
    std::vector<long> ended;
    // A missing outcome shows up in the list as -1.
    for (int i = 0; i < 3; ++i) ended.push_back(next().id);
    EXPECT_EQ(ended, (std::vector<long>{3, 1, 2}));
    EXPECT_EQ(peer_test::readAll(order), "other\nfirst\nsecond\n");
}

}  // namespace
