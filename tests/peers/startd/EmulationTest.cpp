#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include "EmulatedMachines.h"
#include "util/FileDesc.h"
#include "fwork/AllCommands.h"
#include "sdo/CvStream.h"
#include "fwork/RouteWords.h"
#include "fwork/TransactionHeader.h"
#include "security/DaemonSocket.h"
#include "config/ConfigKeywords.h"
#include "config/CvConfig.h"
#include "config/Machine.h"
#include "job/CvError.h"
#include "job/Job.h"
#include "job/JobManagement.h"
#include "job/SubmitCall.h"
#include "PeerKit.h"
#include "StarterOrder.h"
#include "config/MachineQueue.h"
#include "peers/DaemonFixture.h"
#include "security/CredentialReceiver.h"
#include "security/ConnectionAuthenticator.h"
#include "security/SecuritySettings.h"
#include "support/Bounds.h"
#include "support/Eventually.h"
#include "support/PlainXdr.h"
#include "util/HostsFile.h"

namespace {

TEST(EmulatedSecondsTest, OnlySleepWithOneNumberRunsForAWhile) {
    struct Case {
        const char* executable;
        const char* arguments;
        int seconds;
    };
    const Case cases[] = {
        {"/bin/sleep", "3", 3},     {"sleep", " 12 ", 12},     {"/usr/bin/sleep", "0", 0},
        {"/bin/sleep", "", 0},      {"/bin/sleep", "3 4", 0},  {"/bin/sleep", "3s", 0},
        {"/bin/sleep", "-3", 0},    {"/bin/sleeper", "3", 0},  {"/bin/true", "3", 0},
        {"", "", 0},                {"/bin/sleep", "99999999999", 365 * 24 * 3600},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EmulatedMachines::emulatedSeconds(c.executable, c.arguments), c.seconds)
            << c.executable << " " << c.arguments;
}

// One startd emulating four machines, written by the bench harness, with
// the real central manager and schedd over TCP: each machine reports from
// its own loopback address under its own name, so the central manager's
// and the schedd's daemon checks pass for it as for a real machine.
class EmulationTest : public peer_test::DaemonFixture {
protected:
    void SetUp() override {
        const char* munge = getenv("CORV_MUNGE_SOCKET");
        if (!munge || !*munge) GTEST_SKIP() << "CORV_MUNGE_SOCKET is not set: emulated machines speak TCP";
        DaemonFixture::SetUp();
        negotiator = program("cm/Corv_negotiator");
        schedd = program("peers/schedd/Corv_schedd");
        startd = program("peers/startd/Corv_startd");
        for (const std::string& p : {negotiator, schedd, startd}) ASSERT_EQ(access(p.c_str(), X_OK), 0) << p;
        chmod(dir.c_str(), 0755);
        // The jobs give no wall-clock limit, which the backfill scheduler
        // refuses: the hold-and-defer scheduler runs them.
        writeConfiguration("MACHINE_UPDATE_INTERVAL = 2\nMIN_CM_CYCLE_DELAY = 1\nMAX_CM_CYCLE_DELAY = 2\n"
                           "DEBUGFLAGS = D_CM\nSCHEDULER_TYPE = HOLD_AND_DEFER\nMUNGE_SOCKET = " +
                           std::string(munge) + "\n");
        // One step at a time per machine, so that the steps spread.
        const std::string admin = dir + "/Corv_admin";
        std::string text = peer_test::readAll(admin);
        const size_t open = text.find("machine default {");
        ASSERT_NE(open, std::string::npos) << text;
        text.insert(open + std::strlen("machine default {"), "\n    MAX_STARTERS = 1");
        std::ofstream(admin) << text;
        const std::string harness = etc + "/../bench/emulated-machines.sh";
        ASSERT_EQ(std::system((harness + " 4 " + dir + " >/dev/null").c_str()), 0);
        setenv("CORV_CONFIG", config().c_str(), 1);
        CvConfig::clear_configuration();
    }
    void TearDown() override {
        CvConfig::clear_configuration();
        unsetenv("CORV_CONFIG");
        if (!dir.empty()) DaemonFixture::TearDown();
        Machine::clear_machine_table();
        // The hosts file a submission put in force names the emulated
        // machines; with the machine table gone, a later case's kit would
        // take their addresses for machines the cluster does not list.
        set_hosts_file("");
    }

    int submit(const std::string& name, const std::string& body) {
        const std::string path = dir + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "#@ initialdir = " << dir << "\n#@ queue\n";
        return peer_test::submit_job_file(path);
    }
    std::string logs() { return log("ScheddLog") + log("StartdLog") + log("NegotiatorLog"); }
    void killTheStartdOnceTheEndIsKept(bool schedd_down);

    std::string negotiator, schedd, startd;
};

TEST_F(EmulationTest, JobsArePlacedOnTheEmulatedMachinesAndComplete) {
    const pid_t cm = start(negotiator, {"Corv_negotiator"});
    ASSERT_TRUE(waitForLog(cm, "NegotiatorLog", "CORV_NEGOTIATOR STARTING UP")) << log("NegotiatorLog");
    const pid_t sd = start(schedd, {"Corv_schedd", "-f", "-c", dir});
    ASSERT_TRUE(waitForLog(sd, "ScheddLog", "listeners open.")) << log("ScheddLog");
    const pid_t st = start(startd, {"Corv_startd", "-f", "-e", "4", "-c", dir});
    ASSERT_TRUE(waitForLog(st, "StartdLog", "Corv_startd: emulates 4 machines, emu0001 to emu0004.")) << log("StartdLog");

    std::vector<int> jobs;
    for (int i = 0; i < 4; ++i) jobs.push_back(submit("s" + std::to_string(i) + ".cmd", "#@ executable = /bin/sleep\n#@ arguments = 2\n"));
    // No process runs: a program that is not there ends at once with 0.
    for (int i = 0; i < 4; ++i) jobs.push_back(submit("n" + std::to_string(i) + ".cmd", "#@ executable = /no/such/program\n"));
    for (int job : jobs) {
        ASSERT_GT(job, 0);
        ASSERT_TRUE(waitForLog(sd, "ScheddLog", "job " + std::to_string(job) + " completed; it moved to the history."))
            << logs();
        const std::string step = std::string(official_hostname().data()) + "." + std::to_string(job) + ".0";
        EXPECT_TRUE(waitForLog(cm, "NegotiatorLog", "Step " + step + " enqueued COMPLETED; completion code 0"))
            << log("NegotiatorLog");
    }
    // Every step ran on an emulated machine, and the sleeps spread over all four.
    const std::string startd_log = log("StartdLog");
    std::set<std::string> used;
    int runs = 0;
    const std::string mark = " runs on the emulated machine ";
    for (size_t at = startd_log.find(mark); at != std::string::npos; at = startd_log.find(mark, at + 1), ++runs)
        used.insert(startd_log.substr(at + mark.size(), 7));
    EXPECT_EQ(runs, 8) << startd_log;
    EXPECT_EQ(used, (std::set<std::string>{"emu0001", "emu0002", "emu0003", "emu0004"})) << startd_log;
    EXPECT_EQ(startd_log.find("starter"), std::string::npos) << "no starter runs for an emulated step";
    // The central manager took each machine's report from its own address.
    EXPECT_EQ(log("NegotiatorLog").find("not authorised"), std::string::npos) << log("NegotiatorLog");
    EXPECT_EQ(log("ScheddLog").find("not authorised"), std::string::npos) << log("ScheddLog");
}

// A step of several machines runs on each of them: the one startd that
// emulates them all takes the step once per machine.
TEST_F(EmulationTest, AStepOfSeveralMachinesRunsOnEachOfThem) {
    const pid_t cm = start(negotiator, {"Corv_negotiator"});
    ASSERT_TRUE(waitForLog(cm, "NegotiatorLog", "CORV_NEGOTIATOR STARTING UP")) << log("NegotiatorLog");
    const pid_t sd = start(schedd, {"Corv_schedd", "-f", "-c", dir});
    ASSERT_TRUE(waitForLog(sd, "ScheddLog", "listeners open.")) << log("ScheddLog");
    const pid_t st = start(startd, {"Corv_startd", "-f", "-e", "4", "-c", dir});
    ASSERT_TRUE(waitForLog(st, "StartdLog", "Corv_startd: emulates 4 machines, emu0001 to emu0004.")) << log("StartdLog");

    const int job = submit("wide.cmd", "#@ node = 3\n#@ node_usage = not_shared\n#@ executable = /bin/sleep\n"
                                       "#@ arguments = 1\n");
    ASSERT_GT(job, 0);
    ASSERT_TRUE(waitForLog(sd, "ScheddLog", "job " + std::to_string(job) + " completed; it moved to the history."))
        << logs();
    const std::string step = std::string(official_hostname().data()) + "." + std::to_string(job) + ".0";
    EXPECT_TRUE(waitForLog(cm, "NegotiatorLog", "Step " + step + " enqueued COMPLETED; completion code 0"))
        << log("NegotiatorLog");
    const std::string startd_log = log("StartdLog");
    std::set<std::string> used;
    const std::string mark = "step " + step + " of root runs on the emulated machine ";
    for (size_t at = startd_log.find(mark); at != std::string::npos; at = startd_log.find(mark, at + 1))
        used.insert(startd_log.substr(at + mark.size(), 7));
    EXPECT_EQ(used.size(), 3u) << startd_log;
    EXPECT_EQ(log("ScheddLog").find("rejected step"), std::string::npos) << log("ScheddLog");
    EXPECT_EQ(startd_log.find("killing step"), std::string::npos) << startd_log;
    const std::string schedd_log = log("ScheddLog"), completed = "JobCompletedCmd for step " + step + " sent.";
    const size_t first = schedd_log.find(completed);
    EXPECT_NE(first, std::string::npos) << schedd_log;
    EXPECT_EQ(schedd_log.find(completed, first + 1), std::string::npos) << "completed once\n" << schedd_log;
}

// An emulated step that ended while its schedd was down, on a startd
// killed before the schedd was back: its end was kept on disk, reaches the
// schedd after both restarted, and the step completes without running a
// second time.
// A startd killed once a step's end is kept on disk, before or after the
// end was queued for its schedd (whose delivery may or may not have been
// answered): after its restart the end reaches the schedd, once, and the
// step is not run again. `schedd_down`: the schedd is killed before the end
// and comes back after the startd's restart, so the end cannot have reached
// it before the kill.
void EmulationTest::killTheStartdOnceTheEndIsKept(bool schedd_down) {
    const pid_t cm = start(negotiator, {"Corv_negotiator"});
    ASSERT_TRUE(waitForLog(cm, "NegotiatorLog", "CORV_NEGOTIATOR STARTING UP")) << log("NegotiatorLog");
    pid_t sd = start(schedd, {"Corv_schedd", "-f", "-c", dir});
    ASSERT_TRUE(waitForLog(sd, "ScheddLog", "listeners open.")) << log("ScheddLog");
    pid_t st = start(startd, {"Corv_startd", "-f", "-e", "4", "-c", dir});
    ASSERT_TRUE(waitForLog(st, "StartdLog", "Corv_startd: emulates 4 machines, emu0001 to emu0004.")) << log("StartdLog");

    const int job = submit("s.cmd", "#@ executable = /bin/sleep\n#@ arguments = 3\n");
    ASSERT_GT(job, 0);
    const std::string step = std::string(official_hostname().data()) + "." + std::to_string(job) + ".0";
    ASSERT_TRUE(waitForLog(sd, "ScheddLog", "JobStartedCmd for step " + step + " sent.")) << logs();
    if (schedd_down) stop(sd, SIGKILL);
    ASSERT_TRUE(waitForLog(st, "StartdLog", "step " + step + ": its end is kept until its schedd took it.")) << logs();
    stop(st, SIGKILL);
    const size_t startd_from = log("StartdLog").size();
    st = start(startd, {"Corv_startd", "-f", "-e", "4", "-c", dir});
    if (schedd_down) {
        ASSERT_TRUE(waitForLog(st, "StartdLog", "step " + step + " on emu", startd_from)) << log("StartdLog");
        sd = start(schedd, {"Corv_schedd", "-f", "-c", dir});
    } else {
        ASSERT_TRUE(waitForLog(st, "StartdLog", "listeners open.", startd_from)) << log("StartdLog");
    }
    ASSERT_TRUE(waitForLog(sd, "ScheddLog", "job " + std::to_string(job) + " completed; it moved to the history."))
        << logs();
    EXPECT_TRUE(waitForLog(cm, "NegotiatorLog", "Step " + step + " enqueued COMPLETED; completion code 0"))
        << log("NegotiatorLog");
    EXPECT_EQ(log("ScheddLog").find("is vacated"), std::string::npos) << log("ScheddLog");
    const std::string startd_log = log("StartdLog"), ran = "step " + step + " of root runs on the emulated machine ";
    const size_t first = startd_log.find(ran);
    EXPECT_NE(first, std::string::npos) << startd_log;
    EXPECT_EQ(startd_log.find(ran, first + 1), std::string::npos) << "ran a second time\n" << startd_log;
    const std::string schedd_log = log("ScheddLog"), ended = "step " + step + ": JobCompletedCmd to the central manager.";
    const size_t end = schedd_log.find(ended);
    EXPECT_NE(end, std::string::npos) << schedd_log;
    EXPECT_EQ(schedd_log.find(ended, end + 1), std::string::npos) << "ended twice\n" << schedd_log;
}

TEST_F(EmulationTest, AStepThatEndedWhileItsScheddWasDownIsNotRunAgainAfterTheStartdWasKilled) {
    killTheStartdOnceTheEndIsKept(true);
}

TEST_F(EmulationTest, AStepWhoseEndWasKeptWhenTheStartdWasKilledIsNeitherRunAgainNorLost) {
    killTheStartdOnceTheEndIsKept(false);
}

// A start order to the emulated machine `machine` (at `address`) as its
// schedd sends it, over TCP with the test's MUNGE credential; the answer,
// -100 when none came.
int start_on(const std::string& machine, const std::string& address, int port, StarterOrder& order) {
    std::unique_ptr<FileDesc> fd(connect_tcp(string(address.c_str()), port, test_support::scaledMs(5000)));
    if (!fd) {
        ADD_FAILURE() << "cannot connect to " << address << ":" << port;
        return -100;
    }
    CvStream s(fd.get(), XDR_ENCODE);
    s.set_timeout(test_support::scaledMs(10000));
    TransactionHeader header;
    header.route = make_route_flag(InitiateJobCmd, CV_XactSchedd, 0);
    header.host = official_hostname();
    SecuritySettings settings;
    settings.munge_socket = getenv("CORV_MUNGE_SOCKET");
    const CredentialReceiver receiver{CV_XactStartd, string(machine.c_str())};
    string error;
    if (!credential_for_connection(fd->fd(), settings, receiver, header.credential, error) || !header.encode(s) ||
        !order.route(s) || !s.endofrecord(TRUE)) {
        ADD_FAILURE() << "the order to " << machine << " was not sent: " << error.data();
        return -100;
    }
    s.decode();
    int ack = -100;
    return s.route(ack) ? ack : -100;
}

// The startd's reports as two of its machines: a schedd (a kit on the
// schedd's port) that never answers the first machine's report still hears
// the second machine's, which has a connection of its own and does not wait
// behind the other's answer. The wait stays below the startd's 30 s delivery
// time-out, after which one queue for both would let the second one go too.
TEST_F(EmulationTest, AReportOfOneMachineDoesNotWaitForTheScheddsAnswerToAnothers) {
    // The kit keeps an unanswered connection open longer than the startd waits.
    auto kit = std::make_unique<PeerKit>(CV_XactSchedd, 120000);
    ASSERT_EQ(kit->listenTcp(schedd_port), schedd_port);
    kit->onCode(JobStatusCmd, PeerReply::none());
    const pid_t st = start(startd, {"Corv_startd", "-f", "-e", "2", "-c", dir});
    ASSERT_TRUE(waitForLog(st, "StartdLog", "listeners open.")) << log("StartdLog");

    const int bound = std::min(test_support::scaledMs(5000), 25000);
    const struct {
        const char* machine;
        const char* address;
        int job;
    } machines[] = {{"emu0001", "127.77.0.1", 1}, {"emu0002", "127.77.0.2", 2}};
    for (const auto& m : machines) {
        SCOPED_TRACE(m.machine);
        StarterOrder order;
        order.owner = getenv("USER") ? getenv("USER") : "root";
        const std::string id = std::string(official_hostname().data()) + "." + std::to_string(m.job) + ".0";
        order.step_id = id.c_str();
        order.grace_seconds = 2;
        order.job.command_file = "#!/bin/sh\n#@ executable = /bin/sleep\n#@ arguments = 100\n#@ queue\n";
        order.job.initial_dir = dir.c_str();
        ASSERT_EQ(start_on(m.machine, m.address, startd_port, order), 1) << log("StartdLog");
        auto report = kit->waitFor(JobStatusCmd, bound);
        ASSERT_NE(report, nullptr) << "the report of " << m.machine << " did not arrive\n" << log("StartdLog");
        plain_xdr::Reader in(report->payload.bytes);
        std::string step, machine, line;
        ASSERT_TRUE(in.text(step) && in.text(machine) && in.text(line));
        EXPECT_EQ(step, id);
        EXPECT_EQ(machine, m.machine);
        EXPECT_EQ(line.rfind("started ", 0), 0u) << line;
    }
    kit.reset();   // the held delivery fails, so the startd's stop does not wait for its time-out
    stop(st);
}

}  // namespace

namespace {

// The central manager's preempt (or resume) order for `step`, sent to the
// schedd's Unix socket as the daemons' user; the schedd's answer.
int suspension_order(const std::string& dir, unsigned int code, const std::string& step) {
    SecuritySettings settings;
    string error;
    const int fd = connect_daemon_socket((dir + "/Corv_schedd_stream").c_str(), settings, error);
    if (fd < 0) return -100;
    FileDesc desc(fd);
    CvStream s(&desc, XDR_ENCODE);
    s.set_timeout(10000);
    TransactionHeader header;
    header.route = make_route_flag(code, CV_XactCM, 3);
    header.host = official_hostname();
    string id(step.c_str()), by("other.1.0");
    int adapter_preemptable = 0;
    bool sent = header.encode(s) && s.route(id);
    if (code == JobPreemptCmd) sent = sent && s.route(by) && s.route(adapter_preemptable);
    if (!sent || !s.endofrecord(TRUE)) return -100;
    s.decode();
    int ack = -100;
    return s.route(ack) ? ack : -100;
}

// A suspended emulated step's clock stands still: it ends later by at
// least the time it was suspended, with status 0.
TEST_F(EmulationTest, ASuspendedEmulatedStepEndsLaterByTheTimeItWasSuspended) {
    const pid_t cm = start(negotiator, {"Corv_negotiator"});
    ASSERT_TRUE(waitForLog(cm, "NegotiatorLog", "CORV_NEGOTIATOR STARTING UP")) << log("NegotiatorLog");
    const pid_t sd = start(schedd, {"Corv_schedd", "-f", "-c", dir});
    ASSERT_TRUE(waitForLog(sd, "ScheddLog", "listeners open.")) << log("ScheddLog");
    const pid_t st = start(startd, {"Corv_startd", "-f", "-e", "4", "-c", dir});
    ASSERT_TRUE(waitForLog(st, "StartdLog", "Corv_startd: emulates 4 machines, emu0001 to emu0004.")) << log("StartdLog");
    const auto began = std::chrono::steady_clock::now();
    const int job = submit("s.cmd", "#@ executable = /bin/sleep\n#@ arguments = 3\n");
    ASSERT_GT(job, 0);
    const std::string step = std::string(official_hostname().data()) + "." + std::to_string(job) + ".0";
    ASSERT_TRUE(waitForLog(sd, "ScheddLog", "step " + step + ": JobStartedCmd to the central manager.")) << logs();
    ASSERT_EQ(suspension_order(dir, JobPreemptCmd, step), 1) << logs();
    ASSERT_TRUE(waitForLog(sd, "ScheddLog", "step " + step + " is suspended on every machine.")) << logs();
    const auto suspended = std::chrono::steady_clock::now();
    const size_t from = log("ScheddLog").size();
    // its 3 s pass without an end while it stays suspended
    EXPECT_FALSE(eventually(
        [&] { return log("ScheddLog").find(" completed", from) != std::string::npos; }, std::chrono::seconds(4)));
    const auto resumed = std::chrono::steady_clock::now();
    ASSERT_EQ(suspension_order(dir, JobResumeCmd, step), 1) << logs();
    ASSERT_TRUE(waitForLog(sd, "ScheddLog", "step " + step + " is running again on every machine.")) << logs();
    ASSERT_TRUE(waitForLog(sd, "ScheddLog", "job " + std::to_string(job) + " completed; it moved to the history."))
        << logs();
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(3) + (resumed - suspended));
    EXPECT_NE(log("StartdLog").find("step " + step + ": exited 0"), std::string::npos) << log("StartdLog");
}

}  // namespace
