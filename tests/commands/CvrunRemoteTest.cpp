// A remote run's pieces: the sshd's port from cvspawn.sshd (a script in
// its place on the search path), and the ssh client's words.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "cvrun_remote.h"
#include "support/LogCapture.h"

namespace {

class SshdStartTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        char pattern[] = "/tmp/cvrunremoteXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        const char* path = getenv("PATH");
        old_path = path ? path : "";
        // The test's directory goes in front, so its cvspawn.sshd is found first while the script
        // can still find tools such as head further along.
        setenv("PATH", (dir + ":" + old_path).c_str(), 1);
        // With the variable removed beforehand, its value after a call can only come from that
        // call.
        unsetenv("CORV_STEP_ID");
    }
    void TearDown() override {
        setenv("PATH", old_path.c_str(), 1);
        unsetenv("CORV_STEP_ID");
        std::system(("rm -rf " + dir).c_str());
        LogCaptureTest::TearDown();
    }
    void spawner(const std::string& body) {
        const std::string path = dir + "/cvspawn.sshd";
        // The stream is closed before the script is run; an executable still open for writing
        // could not be started. Each call replaces the previous script.
        std::ofstream(path) << "#!/bin/sh\n" << body;
        chmod(path.c_str(), 0755);
    }
    std::string dir, old_path;
};

// The spawner sees the step and the machine; its port, or why there is none.
TEST_F(SshdStartTest, ThePortOrWhyThereIsNone) {
    // The first script prints its port only if the step variable, the machine name and the
    // argument count are right, so a wrong call gives no port. The second sends 200000 bytes after
    // the port, which must not block or spoil the result. "12ab" is not read as 12, and a port
    // printed before "exit 3" is discarded.
    const struct {
        const char* body;
        int port;
        const char* said;
    } cases[] = {
        {"[ \"$CORV_STEP_ID\" = h.1.0 ] && [ \"$1\" = m2 ] && [ $# = 1 ] && printf 4242\n", 4242, ""},
        {"echo 4243; head -c 200000 /dev/zero\n", 4243, ""},
        {"printf -- -1\n", -1,
         "cvrun: 2544-260 The Corvane Starter was unable to start an sshd process on m2. -1 was returned.\n"},
        {"printf 12ab\n", -1,
         "cvrun: 2544-260 The Corvane Starter was unable to start an sshd process on m2. -1 was returned.\n"},
        {"echo 4244; exit 3\n", -1, "cvrun: The program, cvspawn.sshd m2, terminated with return code 3.\n"},
        {"kill -9 $$\n", -1, "cvrun: The program, cvspawn.sshd m2, terminated with a signal 9.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        sink.clear();
        spawner(c.body);
        EXPECT_EQ(start_sshd_on_master("h.1.0", "m2"), c.port);
        EXPECT_EQ(sink.text(), c.said);
        // The step name stays set in the caller's own environment after the call, including after
        // a failed start.
        EXPECT_STREQ(getenv("CORV_STEP_ID"), "h.1.0");
    }
    unlink((dir + "/cvspawn.sshd").c_str());
    // With the script gone and the path cut to this one directory, an installed cvspawn.sshd
    // cannot be picked up. 127 is the shell's code for a command not found.
    setenv("PATH", dir.c_str(), 1);
    sink.clear();
    EXPECT_EQ(start_sshd_on_master("h.1.0", "m2"), -1);
    EXPECT_EQ(sink.text(), "cvrun: The program, cvspawn.sshd m2, terminated with return code 127.\n");
}

// An empty command adds -t and leaves out the last word altogether, while a given command stays
// one word, blanks included. The printed line always puts a blank before the command, so an empty
// one leaves a blank at the end.
TEST(CvrunRemote, AnEmptyCommandAsksForARemoteTerminalAndPassesNoCommand) {
    using Words = std::vector<std::string>;
    EXPECT_EQ(remote_argv(4242, "m2", "h.1.0", ""),
              (Words{"/usr/bin/ssh", "-t", "-p", "4242", "m2", "cvrunproxy", "-s", "h.1.0"}));
    EXPECT_EQ(remote_argv(4242, "m2", "h.1.0", "/home/u/prog -x"),
              (Words{"/usr/bin/ssh", "-p", "4242", "m2", "cvrunproxy", "-s", "h.1.0", "/home/u/prog -x"}));
    EXPECT_EQ(remote_command_line(4242, "m2", "h.1.0", ""), "/usr/bin/ssh -t -p 4242 m2 cvrunproxy -s h.1.0 ");
    EXPECT_EQ(remote_command_line(7, "m2", "h.1.0", "env"), "/usr/bin/ssh -p 7 m2 cvrunproxy -s h.1.0 env");
    for (const char* word : {"m2", "node-1.example.org", "h.1.0", "a_b"}) EXPECT_TRUE(plain_word(word)) << word;
    // A word starting with "-" would be read by ssh as an option, and the other characters have a
    // meaning to a shell. A dash inside a name, as in "node-1", is fine.
    for (const char* word : {"", "-oProxyCommand=x", "m2;rm", "m 2", "h.1.0`x`"})
        EXPECT_FALSE(plain_word(word)) << word;
}

}  // namespace
