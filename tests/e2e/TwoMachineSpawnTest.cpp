// A parallel job on two real machines (TwoHostClusterFixture): the job's
// command, on its first machine, starts a task on its second machine with
// cvspawn and collects that task's output in its own output file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "e2e/TwoHostClusterFixture.h"
#include "support/Bounds.h"

namespace {

using e2e::kFirst;
using e2e::kSecond;

class TwoMachineSpawnTest : public e2e::TwoHostClusterFixture {};

// The job's command runs on both machines; the one on its first machine
// (the first name of CORV_PROCESSOR_LIST) waits until the second machine's
// command runs, so that the step runs there and the second starter has
// opened (and truncated) the output file both share, then starts a task
// there with cvspawn; the second machine's command ends once the first is
// done. The output file holds the first machine's line and the task's
// output, whose host name is the second machine's.
TEST_F(TwoMachineSpawnTest, TheFirstMachineSpawnsATaskOnTheSecondAndItsOutputFileHoldsBoth) {
    startMaster();
    ASSERT_FALSE(HasFatalFailure());
    startSecondStartd();
    ASSERT_FALSE(HasFatalFailure());

    const long tries = test_support::scaledBound(std::chrono::seconds(60)).count() / 100;
    const std::string script = "CORV_CONFIG=" + config() + "; export CORV_CONFIG\n" +
                               "set -- $CORV_PROCESSOR_LIST\n"
                               "first=$1 second=$2\n"
                               "await() { n=0; while [ ! -e \"$1\" ]; do n=$((n + 1)); [ $n -le " +
                               std::to_string(tries) +
                               " ] || exit 3; sleep 0.1; done; }\n"
                               "if [ \"$(hostname)\" != \"$first\" ]; then\n"
                               "    touch second.ready\n"
                               "    await first.done\n"
                               "    exit 0\n"
                               "fi\n"
                               "await second.ready\n"
                               "echo \"first: $(hostname)\"\n" +
                               commandPath("cvspawn") +
                               " \"$second\" sh -c 'hostname; echo from-second'\n"
                               "status=$?\n"
                               "touch first.done\n"
                               "exit $status\n";
    std::ofstream(home + "/spawn.cmd") << "#!/bin/sh\n#@ job_name = spawn\n#@ job_type = parallel\n#@ node = 2\n"
                                       << e2e::kJobLimit << "#@ initialdir = " << home << "\n#@ output = spawn.out\n"
                                       << "#@ error = spawn.err\n#@ queue\n"
                                       << script;
    std::system(("chown " + user.name + ": " + home + "/spawn.cmd").c_str());
    const e2e::Output submitted = commandOn(kFirst, user.name, "cvsubmit", "spawn.cmd", home);
    const int job = submittedJob(submitted);
    ASSERT_GT(job, 0) << submitted.text;

    ASSERT_TRUE(waitUntil([&] { return history(job).rows == 1; }, 60)) << allLogs();
    const e2e::Ended ended = history(job);
    EXPECT_EQ(ended.how, "completed");
    EXPECT_EQ(ended.status, 0) << peer_test::readAll(home + "/spawn.err") << allLogs();
    const std::string step = std::string(kFirst) + "." + std::to_string(job) + ".0";
    EXPECT_TRUE(logHas(dir + "/ScheddLog", "step " + step + " handed to the startd on " + kSecond)) << log("ScheddLog");

    // Whichever machine the first node got, the task ran on the other one.
    const std::string output = peer_test::readAll(home + "/spawn.out");
    const std::string mark = "first: ";
    ASSERT_EQ(output.rfind(mark, 0), 0u) << output << peer_test::readAll(home + "/spawn.err");
    const std::string first = output.substr(mark.size(), output.find('\n') - mark.size());
    ASSERT_TRUE(first == kFirst || first == kSecond) << output;
    const std::string other = first == kFirst ? kSecond : kFirst;
    EXPECT_EQ(output, mark + first + "\n" + other + "\nfrom-second\n") << peer_test::readAll(home + "/spawn.err");
    EXPECT_EQ(peer_test::readAll(home + "/spawn.err"), "");
    const std::string other_log = other == kSecond ? dir + "/second/StartdLog" : dir + "/StartdLog";
    EXPECT_TRUE(logHas(other_log, "step " + step + ": a task for " + user.name)) << peer_test::readAll(other_log);
}

}  // namespace
