#include <gtest/gtest.h>

#include <poll.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "util/FileDesc.h"
#include "sdo/Element.h"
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
#include "job/JobStep.h"
#include "job/Node.h"
#include "job/NodeMachineUsage.h"
#include "job/StepHistory.h"
#include "job/SubmitCall.h"
#include "JobQueue.h"
#include "PeerKit.h"
#include "StarterOrder.h"
#include "peers/DaemonFixture.h"
#include "support/Bounds.h"
#include "support/Eventually.h"
#include "support/PlainXdr.h"
#include "support/OtherUser.h"
#include "support/RawXdr.h"

namespace {

// What a step report to the central manager carried.
struct Report {
    std::string id;
    int dispatch = -1;
    int value = -1;          // the completion code or the hold flag
    std::string machine;     // the rejecting machine
};

int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A starter order from the bytes of the record that carried it.
bool starterOrderOf(const std::vector<unsigned char>& bytes, StarterOrder& order) {
    CvStream in(XDR_ENCODE);
    for (size_t at = 0; at + 4 <= bytes.size(); at += 4) {
        unsigned int word = (unsigned(bytes[at]) << 24) | (unsigned(bytes[at + 1]) << 16) |
                            (unsigned(bytes[at + 2]) << 8) | unsigned(bytes[at + 3]);
        in.route(word);
    }
    in.endofrecord(TRUE);
    in.decode();
    return order.route(in) != 0;
}

std::vector<std::string> hostsOf(const StarterOrder& order) {
    std::vector<std::string> hosts;
    for (const string& h : order.hosts) hosts.push_back(h.data());
    return hosts;
}

// The schedd and a startd as processes; the central manager is a peer kit
// on its Unix socket that takes every job and report.
class ScheddStepsTest : public peer_test::DaemonFixture {
protected:
    void SetUp() override {
        DaemonFixture::SetUp();
        schedd = program("peers/schedd/Corv_schedd");
        startd = program("peers/startd/Corv_startd");
        ASSERT_EQ(access(schedd.c_str(), X_OK), 0) << schedd;
        chmod(dir.c_str(), 0755);
        useConfiguration("MACHINE_UPDATE_INTERVAL = 3600\n");
        cm = std::make_unique<PeerKit>(CV_XactCM);
        ASSERT_EQ(cm->listenUnix(dir + "/Corv_negotiator_stream"), 0);
        for (unsigned int code : {JobNewCmd, JobStartedCmd, JobCompletedCmd, JobRemovedCmd, JobVacatedCmd, JobRejectedCmd,
                                  JobPreemptedCmd, JobResumedCmd})
            cm->onCode(code, PeerReply::acknowledge(1));
    }
    void TearDown() override {
        cm.reset();
        CvConfig::clear_configuration();
        unsetenv("CORV_CONFIG");
        DaemonFixture::TearDown();
        Machine::clear_machine_table();
    }

    pid_t startSchedd() {
        const size_t from = log("ScheddLog").size();
        const pid_t pid = start(schedd, {"Corv_schedd", "-f", "-c", dir});
        EXPECT_TRUE(waitForLog(pid, "ScheddLog", "Corv_schedd: started, 2 listeners open.", from)) << log("ScheddLog");
        return pid;
    }
    pid_t startStartd(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"Corv_startd", "-f", "-c", dir};
        args.insert(args.end(), extra.begin(), extra.end());
        const pid_t pid = start(startd, args);
        EXPECT_TRUE(waitForLog(pid, "StartdLog", "listeners open.")) << log("StartdLog");
        return pid;
    }

    // Submits a one-step job with `body`; answers its number.
    int submit(const std::string& body) {
        const std::string path = dir + "/job.cmd";
        std::ofstream(path) << "#!/bin/sh\n" << body << "#@ initialdir = " << dir << "\n#@ queue\n";
        const int number = peer_test::submit_job_file(path);
        EXPECT_NE(cm->waitFor(JobNewCmd, test_support::scaledMs(20000)), nullptr) << log("ScheddLog");
        return number;
    }
    static std::string stepId(int job, int step = 0) {
        return std::string(official_hostname().data()) + "." + std::to_string(job) + "." + std::to_string(step);
    }

    // One transaction to the schedd as the central manager sends it; the
    // reply is read by `answer` within `timeout_ms`.
    // `schedd_may_be_gone`: a schedd that cannot be reached is no failure
    // of the test (it was killed on purpose).
    bool order(unsigned int code, const std::function<bool(CvStream&)>& payload,
               const std::function<bool(CvStream&)>& answer, int timeout_ms = 10000, bool schedd_may_be_gone = false) {
        SecuritySettings settings;
        string error;
        const int fd = connect_daemon_socket((dir + "/Corv_schedd_stream").c_str(), settings, error);
        if (!schedd_may_be_gone) {
            EXPECT_GE(fd, 0) << error.data();
        }
        if (fd < 0) return false;
        FileDesc desc(fd);
        CvStream s(&desc, XDR_ENCODE);
        s.set_timeout(timeout_ms);
        TransactionHeader header;
        header.route = make_route_flag(code, CV_XactCM, 3);
        header.host = official_hostname();
        if (!header.encode(s) || !payload(s) || !s.endofrecord(TRUE)) return false;
        s.decode();
        return answer(s);
    }
    int ackOf(unsigned int code, const std::function<bool(CvStream&)>& payload, int timeout_ms = 10000,
              bool schedd_may_be_gone = false) {
        int ack = -1;
        order(code, payload, [&](CvStream& s) { return s.route(ack) != 0; }, timeout_ms, schedd_may_be_gone);
        return ack;
    }
    // The central manager's machine-down notice as it sends it: the step
    // id, then the machines, as elements.
    int machineDownNotice(const std::string& step_id, const std::vector<std::string>& machines) {
        return ackOf(MachFailureCmd, [&](CvStream& s) {
            Element* id = Element::allocate_string(string(step_id.c_str()));
            Vector<string> names;
            for (const std::string& m : machines) names.insert(string(m.c_str()));
            Element* down = Element::allocate_array(CV_StringType, names);
            const bool ok = s.route(*id) && s.route(*down);
            discard_new_element(id);
            discard_new_element(down);
            return ok;
        });
    }
    // A starter's line as a startd passes it on (JobStatusCmd); answers the
    // schedd's acknowledgement.
    int stepLine(const std::string& id, const std::string& line, int timeout_ms = 10000,
                 bool schedd_may_be_gone = false) {
        return stepLineOn(id, official_hostname().data(), line, timeout_ms, schedd_may_be_gone);
    }
    // The same from the startd of `on`.
    int stepLineOn(const std::string& id, const std::string& on, const std::string& line, int timeout_ms = 10000,
                   bool schedd_may_be_gone = false) {
        return ackOf(
            JobStatusCmd,
            [&](CvStream& s) {
                string step(id.c_str()), machine(on.c_str()), text(line.c_str());
                return s.route(step) && s.route(machine) && s.route(text);
            },
            timeout_ms, schedd_may_be_gone);
    }
    // The start order: the step id, then the step record with its dispatch
    // time and the machine it is placed on, under the order's route word.
    int startOrder(int job, int dispatch, const std::string& machine = official_hostname().data(), int number = 0,
                   bool schedd_may_be_gone = false) {
        return startOrderOnNodes(job, dispatch, {{{machine, 1}}}, number, schedd_may_be_gone);
    }
    // Each node a list of machines, each with the tasks it runs there.
    using NodeMachines = std::vector<std::pair<std::string, int>>;
    int startOrderOnNodes(int job, int dispatch, const std::vector<NodeMachines>& nodes, int number = 0,
                          bool schedd_may_be_gone = false) {
        return ackOf(JobStartCmd, [&](CvStream& s) {
            auto* step = new JobStep;
            step->id(string(stepId(job, number).c_str()));
            step->dispatchTime(dispatch);
            for (const NodeMachines& machines : nodes) {
                auto* node = new Node;
                for (const auto& [machine, tasks] : machines) node->addMachine(string(machine.c_str()), tasks);
                step->addNode(node);
            }
            string id(stepId(job, number).c_str());
            s.set_route_flag(0x32000000u | JobStartCmd);
            const bool ok = s.route(id) && s.route(static_cast<Element&>(*step));
            discard_new_element(step);
            return ok;
        }, 10000, schedd_may_be_gone);
    }
    int terminate(const std::string& id, int term_type) {
        return ackOf(JobTerminateCmd, [&](CvStream& s) {
            string step(id.c_str()), user("root");
            return s.route(step) && s.route(user) && s.route(term_type);
        });
    }

    // The next report with `code` the central manager received, waited for
    // up to `wait_ms` (a bound scaled for the build and the machine's load).
    bool report(unsigned int code, Report& r, int wait_ms = test_support::scaledMs(30000)) {
        auto t = cm->waitFor(code, wait_ms);
        if (!t) return false;
        plain_xdr::Reader in(t->payload.bytes);
        if (code == JobPreemptedCmd || code == JobResumedCmd) return in.text(r.id) && in.left() == 0;
        if (!in.text(r.id) || !in.integer(r.dispatch)) return false;
        if (code == JobCompletedCmd || code == JobVacatedCmd) return in.integer(r.value) && in.left() == 0;
        if (code == JobRejectedCmd) return in.text(r.machine) && in.left() == 0;
        return in.left() == 0;
    }

    // Waits (bounded) until `pid` is gone or a zombie.
    static bool processEnds(pid_t pid) {
        const auto deadline = std::chrono::steady_clock::now() + test_support::scaledBound(std::chrono::seconds(20));
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string stat = peer_test::readAll("/proc/" + std::to_string(pid) + "/stat");
            const size_t paren = stat.rfind(')');
            if (stat.empty() || (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z'))
                return true;
            usleep(10000);
        }
        return false;
    }
    int historyCount(long number) {
        JobQueue q;
        std::string error;
        EXPECT_TRUE(q.open(dir + "/job_queue.db", error)) << error;
        return q.historyCount(number);
    }

    // The history records of the spool directory, in their order. A schedd
    // killed amid a write may leave part of a line at the end, with no line
    // end: it goes to `torn` when the caller allows for one (every whole line
    // must still be a record).
    std::vector<StepHistoryRecord> history(std::string* torn = nullptr) {
        std::vector<StepHistoryRecord> out;
        std::string text = peer_test::readAll(step_history_path(dir));
        const size_t whole = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
        if (torn) *torn = text.substr(whole);
        else EXPECT_EQ(text.substr(whole), "") << "part of a line at the history's end";
        text.resize(whole);
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            StepHistoryRecord r;
            EXPECT_TRUE(parse_step_history(line, r)) << line;
            out.push_back(r);
        }
        return out;
    }

    std::unique_ptr<PeerKit> cm;
    std::string schedd, startd;
};

// The job runs as its owner on the startd of the machine the start order
// names; started and completed go to the central manager with the order's
// dispatch time and the wait status, and the ended job moves to the history.
TEST_F(ScheddStepsTest, AStartedStepRunsOnItsStartdAndItsCompletionIsReported) {
    startStartd();
    const pid_t pid = startSchedd();
    const struct {
        const char* body;
        int completion;
    } cases[] = {
        {"#@ executable = /bin/echo\n#@ arguments = hello world\n#@ output = out.txt\n", 0},
        {"#@ executable = /bin/false\n", 1 << 8},
    };
    int dispatch = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const int job = submit(c.body);
        ASSERT_EQ(startOrder(job, ++dispatch), 1) << log("ScheddLog");
        Report started, completed;
        ASSERT_TRUE(report(JobStartedCmd, started)) << log("ScheddLog") << log("StartdLog");
        EXPECT_EQ(started.id, stepId(job));
        EXPECT_EQ(started.dispatch, dispatch);
        ASSERT_TRUE(report(JobCompletedCmd, completed)) << log("ScheddLog");
        EXPECT_EQ(completed.id, stepId(job));
        EXPECT_EQ(completed.dispatch, dispatch);
        EXPECT_EQ(completed.value, c.completion);
        EXPECT_TRUE(waitForLog(pid, "ScheddLog", "job " + std::to_string(job) + " completed; it moved to the history."))
            << log("ScheddLog");
        EXPECT_EQ(historyCount(job), 1);
        // an ended job takes no start order
        EXPECT_EQ(startOrder(job, dispatch), 0);
    }
    EXPECT_EQ(peer_test::readAll(dir + "/out.txt"), "hello world\n");
    // a start order for a job the schedd never had
    EXPECT_EQ(startOrder(77, 1), 0);
    // Each ended step left one accounting record, with its owner, class,
    // times and the machine it ran on.
    const std::vector<StepHistoryRecord> records = history();
    ASSERT_EQ(records.size(), 2u);
    const passwd* pw = getpwuid(geteuid());
    for (size_t i = 0; i < records.size(); ++i) {
        const StepHistoryRecord& r = records[i];
        EXPECT_EQ(r.how, "completed");
        EXPECT_EQ(r.status, cases[i].completion);
        EXPECT_EQ(r.dispatched, 1001 + static_cast<long>(i));
        EXPECT_EQ(r.user, pw ? pw->pw_name : "");
        EXPECT_EQ(r.job_class, "No_Class");
        EXPECT_EQ(r.step_id.substr(r.step_id.rfind('.')), ".0");
        EXPECT_EQ(r.job_id, r.step_id.substr(0, r.step_id.rfind('.')));
        EXPECT_EQ(r.machines.size(), 1u);
        EXPECT_GE(r.ended, r.queued);
    }
}

// A terminate order for a running step kills it through its startd and the
// step is reported removed; a start order repeated for a running step is
// answered but not carried out again.
TEST_F(ScheddStepsTest, ACancelOrderKillsARunningStepWithinTheGraceTime) {
    startStartd();
    const pid_t pid = startSchedd();
    const int job = submit("#@ executable = /bin/sleep\n#@ arguments = 100\n");
    ASSERT_EQ(startOrder(job, 5), 1);
    Report r;
    ASSERT_TRUE(report(JobStartedCmd, r)) << log("ScheddLog") << log("StartdLog");
    EXPECT_EQ(startOrder(job, 5), 1);
    EXPECT_TRUE(waitForLog(pid, "ScheddLog", "the start order is not carried out again.")) << log("ScheddLog");
    EXPECT_EQ(terminate(stepId(job), 0), 1);
    // SIGTERM reaches sleep at once; the grace time is 10 s
    ASSERT_TRUE(report(JobRemovedCmd, r)) << log("ScheddLog") << log("StartdLog");
    EXPECT_EQ(r.id, stepId(job));
    EXPECT_EQ(r.dispatch, 5);
    EXPECT_TRUE(waitForLog(pid, "ScheddLog", "removed; it moved to the history.")) << log("ScheddLog");
    EXPECT_EQ(cm->waitFor(JobStartedCmd, 100), nullptr);   // the step ran once
    EXPECT_EQ(terminate(stepId(77), 0), 0);
}

// A vacate order ends the step on its machine and reports it vacated: the
// job stays queued and the step may be started again.
TEST_F(ScheddStepsTest, AVacatedStepIsReportedAndMayStartAgain) {
    startStartd();
    const pid_t pid = startSchedd();
    const int job = submit("#@ executable = /bin/sleep\n#@ arguments = 100\n");
    ASSERT_EQ(startOrder(job, 3), 1);
    Report r;
    ASSERT_TRUE(report(JobStartedCmd, r)) << log("ScheddLog");
    EXPECT_EQ(terminate(stepId(job), 1), 1);
    ASSERT_TRUE(report(JobVacatedCmd, r)) << log("ScheddLog") << log("StartdLog");
    EXPECT_EQ(r.id, stepId(job));
    EXPECT_EQ(r.dispatch, 3);
    EXPECT_EQ(r.value, 0);
    EXPECT_EQ(historyCount(job), 0);
    ASSERT_EQ(startOrder(job, 4), 1);
    ASSERT_TRUE(report(JobStartedCmd, r)) << log("ScheddLog") << log("StartdLog");
    EXPECT_EQ(r.dispatch, 4);
    EXPECT_EQ(terminate(stepId(job), 0), 1);
    ASSERT_TRUE(report(JobRemovedCmd, r));
    EXPECT_TRUE(waitForLog(pid, "ScheddLog", "removed; it moved to the history.")) << log("ScheddLog");
}

// A startd that dies while its step runs takes the step with it; once it
// is back, the schedd's verification finds the step gone and reports it
// vacated, and the step may run again from the start.
TEST_F(ScheddStepsTest, AStepWhoseStartdDiedIsReportedVacatedOnceTheStartdIsBack) {
    // for the daemons: this process keeps what it read before its kit listened
    writeConfiguration("MACHINE_UPDATE_INTERVAL = 1\n");
    pid_t startd_pid = startStartd();
    const pid_t pid = startSchedd();
    const int job = submit("#@ executable = /bin/sleep\n#@ arguments = 100\n");
    ASSERT_EQ(startOrder(job, 11), 1);
    Report r;
    ASSERT_TRUE(report(JobStartedCmd, r)) << log("ScheddLog");
    const std::string started = "step " + stepId(job) + ": started ";
    const std::string startd_log = log("StartdLog");
    ASSERT_NE(startd_log.find(started), std::string::npos) << startd_log;
    const pid_t sleeper = std::atoi(startd_log.c_str() + startd_log.find(started) + started.size());
    ASSERT_GT(sleeper, 0);
    stop(startd_pid, SIGKILL);
    // the starter sees its startd gone and ends the step
    EXPECT_TRUE(processEnds(sleeper)) << sleeper;
    startd_pid = startStartd();
    ASSERT_TRUE(report(JobVacatedCmd, r)) << log("ScheddLog") << log("StartdLog");
    EXPECT_EQ(r.id, stepId(job));
    EXPECT_EQ(r.dispatch, 11);
    EXPECT_TRUE(waitForLog(pid, "ScheddLog", "no longer runs step " + stepId(job) + "; the step is vacated."));
    ASSERT_EQ(startOrder(job, 12), 1);
    ASSERT_TRUE(report(JobStartedCmd, r)) << log("ScheddLog") << log("StartdLog");
    EXPECT_EQ(r.dispatch, 12);
    EXPECT_EQ(terminate(stepId(job), 0), 1);
    ASSERT_TRUE(report(JobRemovedCmd, r));
    EXPECT_EQ(cm->waitFor(JobCompletedCmd, 100), nullptr);
}

// A startd that took a step and died before its "started" report reached
// the schedd: the step is still starting here, and the schedd asks that
// startd about it as about a running step; a startd that does not know it
// has it vacated, so it runs again instead of waiting for ever.
TEST_F(ScheddStepsTest, AStepItsStartdTookAndLostBeforeItStartedIsReportedVacated) {
    // for the daemons: this process keeps what it read before its kit listened
    writeConfiguration("MACHINE_UPDATE_INTERVAL = 1\n");
    PeerKit lost_startd(CV_XactStartd);
    ASSERT_EQ(lost_startd.listenUnix(dir + "/Corv_startd_stream"), 0);
    lost_startd.onCode(InitiateJobCmd, PeerReply::withRecords({{raw(1), raw(std::string())}}));
    lost_startd.onCode(VerifyJobCmd, PeerReply::acknowledge(0));
    const pid_t pid = startSchedd();
    const int job = submit("#@ executable = /bin/sleep\n#@ arguments = 100\n");
    ASSERT_EQ(startOrder(job, 31), 1);
    ASSERT_NE(lost_startd.waitFor(InitiateJobCmd, test_support::scaledMs(20000)), nullptr) << log("ScheddLog");
    Report r;
    ASSERT_TRUE(report(JobVacatedCmd, r)) << log("ScheddLog");
    EXPECT_EQ(r.id, stepId(job));
    EXPECT_EQ(r.dispatch, 31);
    EXPECT_TRUE(waitForLog(pid, "ScheddLog", "no longer runs step " + stepId(job) + "; the step is vacated."));
    EXPECT_EQ(cm->waitFor(JobStartedCmd, 100), nullptr);
}

// The starter order to each machine of a step carries the step's processor
// list: its machines node by node, each once per task it runs there.
TEST_F(ScheddStepsTest, TheStartOrderOfAStepListsTheMachinesOfEveryNode) {
    PeerKit kit_startd(CV_XactStartd);
    ASSERT_EQ(kit_startd.listenUnix(dir + "/Corv_startd_stream"), 0);
    kit_startd.onCode(InitiateJobCmd, PeerReply::withRecords({{raw(1), raw(std::string())}}));
    startSchedd();
    const int job = submit("#@ job_type = parallel\n#@ node = 2\n#@ executable = /bin/true\n");
    const std::string here = official_hostname().data();
    ASSERT_EQ(startOrderOnNodes(job, 51, {{{here, 2}}, {{"elsewhere.example", 1}}}), 1) << log("ScheddLog");
    const auto received = kit_startd.waitFor(InitiateJobCmd, test_support::scaledMs(20000));
    ASSERT_NE(received, nullptr) << log("ScheddLog");
    StarterOrder o;
    ASSERT_TRUE(starterOrderOf(received->payload.bytes, o));
    EXPECT_EQ(std::string(o.step_id.data()), stepId(job));
    EXPECT_EQ(hostsOf(o), (std::vector<std::string>{here, here, "elsewhere.example"}));
}

// A step on 256 machines: the start order reaches each machine's startd
// once, over its own connection, and every machine gets the same order,
// whose processor list names all 256 machines in their nodes' order.
TEST_F(ScheddStepsTest, TheStartOrderOfAWideStepReachesEveryMachineAlike) {
    const char* munge = getenv("CORV_MUNGE_SOCKET");
    if (!munge || !*munge) GTEST_SKIP() << "CORV_MUNGE_SOCKET is not set: the machines' startds speak TCP";
    constexpr int kMachines = 256;
    std::vector<std::string> names, addresses;
    std::ofstream hosts_file(dir + "/hosts");
    for (int m = 0; m < kMachines; ++m) {
        names.push_back("wide" + std::to_string(m));
        addresses.push_back("127.79." + std::to_string(m / 200) + "." + std::to_string(m % 200 + 1));
        hosts_file << addresses.back() << " " << names.back() << "\n";
    }
    hosts_file.close();
    writeConfiguration("MACHINE_UPDATE_INTERVAL = 3600\nMUNGE_SOCKET = " + std::string(munge) + "\nHOSTS_FILE = " +
                       dir + "/hosts\n");
    CvConfig::clear_configuration();
    readConfigurationHere();
    PeerKit machines(CV_XactStartd);
    machines.settings().emulated_machines = names;   // credentials addressed to each machine reach it
    for (const std::string& address : addresses)
        ASSERT_EQ(machines.listenTcp(startd_port, address.c_str()), startd_port) << address;
    machines.onCode(InitiateJobCmd, PeerReply::withRecords({{raw(1), raw(std::string())}}));
    const pid_t pid = startSchedd();
    const int job = submit("#@ job_type = parallel\n#@ node = 256\n#@ executable = /bin/true\n");
    std::vector<NodeMachines> nodes;
    for (const std::string& name : names) nodes.push_back({{name, 1}});
    ASSERT_EQ(startOrderOnNodes(job, 64, nodes), 1) << log("ScheddLog");

    std::vector<std::vector<unsigned char>> orders;
    for (int m = 0; m < kMachines; ++m) {
        const auto received = machines.waitFor(InitiateJobCmd, test_support::scaledMs(30000));
        ASSERT_NE(received, nullptr) << orders.size() << " orders came\n" << log("ScheddLog");
        orders.push_back(received->payload.bytes);
    }
    for (const std::vector<unsigned char>& bytes : orders) EXPECT_EQ(bytes, orders.front());
    StarterOrder o;
    ASSERT_TRUE(starterOrderOf(orders.front(), o));
    EXPECT_EQ(std::string(o.step_id.data()), stepId(job));
    EXPECT_EQ(o.dispatch, 64);
    EXPECT_EQ(hostsOf(o), names);
    for (const std::string& name : names)
        EXPECT_TRUE(waitForLog(pid, "ScheddLog", "step " + stepId(job) + " handed to the startd on " + name + "."))
            << name;
    EXPECT_EQ(countOf(log("ScheddLog"), "handed to the startd on "), kMachines);
    EXPECT_EQ(machines.waitFor(InitiateJobCmd, 200), nullptr) << "an order came twice";
}

// Steps started together on machines of which one's startd takes its order
// and does not answer: the orders to the others are answered meanwhile,
// and once the stalled startd answers, its step is handed to it, its order
// having come once.
TEST_F(ScheddStepsTest, AStalledStartdHoldsBackNoOtherMachinesStartAndGetsItsOrderOnce) {
    const char* munge = getenv("CORV_MUNGE_SOCKET");
    if (!munge || !*munge) GTEST_SKIP() << "CORV_MUNGE_SOCKET is not set: the machines' startds speak TCP";
    constexpr int kMachines = 8;
    std::vector<std::string> names;
    std::ofstream hosts_file(dir + "/hosts");
    for (int m = 0; m < kMachines; ++m) {
        names.push_back("starting" + std::to_string(m));
        hosts_file << "127.78.0." << m + 1 << " " << names.back() << "\n";
    }
    hosts_file.close();
    writeConfiguration("MACHINE_UPDATE_INTERVAL = 3600\nMUNGE_SOCKET = " + std::string(munge) + "\nHOSTS_FILE = " +
                       dir + "/hosts\n");
    CvConfig::clear_configuration();
    readConfigurationHere();
    const std::string stalled = names.front();
    // Shared with the kit's connection threads, which may outlive the test's
    // frame; the gate opens on every way out of the test.
    struct Gate {
        std::mutex m;
        std::condition_variable changed;
        bool open = false;
        void release() {
            {
                std::lock_guard<std::mutex> hold(m);
                open = true;
            }
            changed.notify_all();
        }
    };
    const auto gate = std::make_shared<Gate>();
    struct OpenOnExit {
        std::shared_ptr<Gate> gate;
        ~OpenOnExit() { gate->release(); }
    } open_on_exit{gate};
    PeerKit machines(CV_XactStartd);
    machines.settings().emulated_machines = names;
    for (int i = 0; i < kMachines; ++i)
        ASSERT_EQ(machines.listenTcp(startd_port, ("127.78.0." + std::to_string(i + 1)).c_str()), startd_port);
    machines.onCode(InitiateJobCmd, [gate, stalled](const PeerTransaction& t) {
        StarterOrder o;
        if (starterOrderOf(t.payload.bytes, o) && hostsOf(o) == std::vector<std::string>{stalled}) {
            std::unique_lock<std::mutex> hold(gate->m);
            gate->changed.wait_for(hold, test_support::scaledBound(std::chrono::seconds(60)), [&] { return gate->open; });
        }
        return PeerReply::withRecords({{raw(1), raw(std::string())}});
    });
    const pid_t pid = startSchedd();
    std::vector<int> jobs;
    for (int i = 0; i < kMachines; ++i) jobs.push_back(submit("#@ executable = /bin/true\n"));
    for (int i = 0; i < kMachines; ++i) ASSERT_EQ(startOrder(jobs[i], 70 + i, names[i]), 1) << log("ScheddLog");

    for (int i = 1; i < kMachines; ++i)
        EXPECT_TRUE(waitForLog(pid, "ScheddLog", "step " + stepId(jobs[i]) + " handed to the startd on " + names[i] + "."))
            << names[i] << " waited for the stalled startd\n" << log("ScheddLog");
    const std::string stalled_handed = "step " + stepId(jobs[0]) + " handed to the startd on " + stalled + ".";
    EXPECT_EQ(countOf(log("ScheddLog"), stalled_handed), 0);
    gate->release();
    EXPECT_TRUE(waitForLog(pid, "ScheddLog", stalled_handed)) << log("ScheddLog");
    for (int i = 0; i < kMachines; ++i) ASSERT_NE(machines.waitFor(InitiateJobCmd, test_support::scaledMs(30000)), nullptr);
    EXPECT_EQ(machines.waitFor(InitiateJobCmd, 200), nullptr) << "an order came twice";
    EXPECT_EQ(countOf(log("ScheddLog"), "handed to the startd on "), kMachines);
}

// A step whose startd died and did not come back is vacated once the
// central manager declares its machine down and the startd stays
// unreachable; a notice for a machine the step does not run on changes
// nothing.
TEST_F(ScheddStepsTest, AStepWhoseMachineIsDeclaredDownIsReportedVacated) {
    pid_t startd_pid = startStartd();
    const pid_t pid = startSchedd();
    const int job = submit("#@ executable = /bin/sleep\n#@ arguments = 100\n");
    ASSERT_EQ(startOrder(job, 21), 1);
    Report r;
    ASSERT_TRUE(report(JobStartedCmd, r)) << log("ScheddLog");
    stop(startd_pid, SIGKILL);
    EXPECT_EQ(machineDownNotice(stepId(job), {"elsewhere.example"}), 1);
    EXPECT_EQ(cm->waitFor(JobVacatedCmd, 300), nullptr);
    EXPECT_EQ(machineDownNotice(stepId(job), {official_hostname().data()}), 1);
    // (the startd is tried for its attempts before the step is given up)
    ASSERT_TRUE(report(JobVacatedCmd, r, test_support::scaledMs(90000))) << log("ScheddLog");
    EXPECT_EQ(r.id, stepId(job));
    EXPECT_EQ(r.dispatch, 21);
    EXPECT_TRUE(waitForLog(pid, "ScheddLog", "no longer runs step " + stepId(job) + "; the step is vacated."));
    EXPECT_EQ(cm->waitFor(JobCompletedCmd, 100), nullptr);
}

// A step that ended on a startd killed before the schedd took its end: the
// startd kept the end on disk. The central manager declares the machine down
// while that startd is away; the schedd asks the startd once it is back
// instead of vacating the step, so the step completes once and never runs
// again.
TEST_F(ScheddStepsTest, AStepWhoseEndItsStartdKeptIsNotVacatedWhenItsMachineIsDeclaredDown) {
    // for the daemons: this process keeps what it read before its kit listened
    writeConfiguration("MACHINE_UPDATE_INTERVAL = 1\n");
    pid_t startd_pid = startStartd();
    pid_t pid = startSchedd();
    const std::string runs = dir + "/runs", go = runs + ".go";
    const int job = submit("i=0; while [ ! -e " + go + " ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done\n"
                           "echo ran >> " + runs + "\n");
    ASSERT_EQ(startOrder(job, 25), 1);
    Report r;
    ASSERT_TRUE(report(JobStartedCmd, r)) << log("ScheddLog");
    // the schedd is away when the step ends, so the startd keeps its end
    stop(pid, SIGKILL);
    std::ofstream(go) << "go\n";
    ASSERT_TRUE(waitForLog(startd_pid, "StartdLog", "step " + stepId(job) + ": its end is kept until its schedd took it."))
        << log("StartdLog");
    stop(startd_pid, SIGKILL);
    pid = startSchedd();
    EXPECT_EQ(machineDownNotice(stepId(job), {official_hostname().data()}), 1);
    startd_pid = startStartd();
    do ASSERT_TRUE(report(JobCompletedCmd, r, test_support::scaledMs(60000))) << log("ScheddLog") << log("StartdLog");
    while (r.id != stepId(job));
    EXPECT_EQ(r.value, 0);
    EXPECT_TRUE(waitForLog(pid, "ScheddLog", "it moved to the history.")) << log("ScheddLog");
    EXPECT_EQ(cm->waitFor(JobVacatedCmd, 100), nullptr) << log("ScheddLog");
    EXPECT_EQ(log("ScheddLog").find("no longer runs step " + stepId(job)), std::string::npos) << log("ScheddLog");
    EXPECT_EQ(peer_test::readAll(runs), "ran\n");
}

// A schedd killed before its start order reached the startd finds the
// step starting after its restart; the startd does not know it, so the
// step is reported rejected and may be started again.
TEST_F(ScheddStepsTest, AStartOrderLostWithTheScheddIsReportedRejectedAfterItsRestart) {
    pid_t pid = startSchedd();   // no startd yet: the order to it waits
    const int job = submit("#@ executable = /bin/sleep\n#@ arguments = 100\n");
    ASSERT_EQ(startOrder(job, 21), 1);
    stop(pid, SIGKILL);
    startStartd();
    pid = startSchedd();
    Report r;
    ASSERT_TRUE(report(JobRejectedCmd, r)) << log("ScheddLog");
    EXPECT_EQ(r.id, stepId(job));
    EXPECT_EQ(r.dispatch, 21);
    EXPECT_TRUE(waitForLog(pid, "ScheddLog", "the start order went with the schedd's last run")) << log("ScheddLog");
    ASSERT_EQ(startOrder(job, 22), 1);
    ASSERT_TRUE(report(JobStartedCmd, r)) << log("ScheddLog") << log("StartdLog");
    EXPECT_EQ(r.dispatch, 22);
    EXPECT_EQ(terminate(stepId(job), 0), 1);
    ASSERT_TRUE(report(JobRemovedCmd, r));
}

// Malformed orders end only their own connection: the next order is served.
TEST_F(ScheddStepsTest, MalformedOrdersEndOnlyTheirConnection) {
    startStartd();
    startSchedd();
    const int job = submit("#@ executable = /bin/true\n");
    const struct {
        const char* name;
        unsigned int code;
        std::function<bool(CvStream&)> payload;
    } cases[] = {
        {"start order with a step record of no known type", JobStartCmd,
         [](CvStream& s) {
             string id("x.1.0");
             int bogus_type = 9999;
             return s.route(id) && s.route(bogus_type);
         }},
        {"start order with a huge string", JobStartCmd,
         [](CvStream& s) {
             int length = 1 << 30;
             return s.route(length) != 0;
         }},
        {"step status cut short", JobStatusCmd,
         [](CvStream& s) {
             string id("x.1.0");
             return s.route(id) != 0;
         }},
        {"terminate order cut short", JobTerminateCmd,
         [](CvStream& s) {
             string id("x.1.0");
             return s.route(id) != 0;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int ack = -1;
        order(c.code, c.payload, [&](CvStream& s) { return s.route(ack) != 0; });
        EXPECT_EQ(ack, -1);   // the connection ended without an answer
    }
    ASSERT_EQ(startOrder(job, 1), 1) << log("ScheddLog");
    Report r;
    EXPECT_TRUE(report(JobCompletedCmd, r)) << log("ScheddLog");
}

// A startd that does not take the step makes the schedd report the step
// rejected by that machine; the step may be started again afterwards.
TEST_F(ScheddStepsTest, AStepItsStartdRefusesIsReportedRejected) {
    startStartd({"-d"});
    const pid_t pid = startSchedd();
    const int job = submit("#@ executable = /bin/true\n");
    ASSERT_EQ(startOrder(job, 9), 1);
    Report r;
    ASSERT_TRUE(report(JobRejectedCmd, r)) << log("ScheddLog");
    EXPECT_EQ(r.id, stepId(job));
    EXPECT_EQ(r.dispatch, 9);
    EXPECT_EQ(r.machine, official_hostname().data());
    EXPECT_TRUE(waitForLog(pid, "ScheddLog", "the startd is drained")) << log("ScheddLog");
    ASSERT_EQ(startOrder(job, 10), 1);
    ASSERT_TRUE(report(JobRejectedCmd, r)) << log("ScheddLog");
    EXPECT_EQ(r.dispatch, 10);
}

// While the central manager takes the resynchronisation answer slowly (here
// not at all), the schedd's step updates go on: the answer is written after
// the step lock, not under it. The job's many steps make the answer more
// than the socket holds, so the schedd's write waits for the reader.
TEST_F(ScheddStepsTest, AStalledResynchronisationAnswerKeepsNoStepOrderWaiting) {
    cm->onCode(JobNewCmd, PeerReply::acknowledge(0));  // not yet up: the job is kept
    startSchedd();
    std::string steps;
    for (int i = 0; i < 600; ++i) steps += "#@ queue\n";
    const int job = submit("#@ executable = /bin/true\n#@ arguments = " + std::string(2000, 'x') + "\n" + steps);
    ASSERT_GT(job, 0);

    SecuritySettings settings;
    string error;
    const int fd = connect_daemon_socket((dir + "/Corv_schedd_stream").c_str(), settings, error);
    ASSERT_GE(fd, 0) << error.data();
    FileDesc stalled(fd);
    {
        CvStream s(&stalled, XDR_ENCODE);
        TransactionHeader header;
        header.route = make_route_flag(SendAllJobsCmd, CV_XactCM, 3);
        header.host = official_hostname();
        ASSERT_TRUE(header.encode(s) && s.endofrecord(TRUE));
    }
    // The answer fills the socket: nothing more arrives until it is read.
    int queued = 0;
    for (int settled = 0; settled < 3;) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 30000), 1) << "no answer began" << log("ScheddLog");
        int now = 0;
        ioctl(fd, FIONREAD, &now);
        settled = now == queued ? settled + 1 : 0;
        queued = now;
        usleep(100 * 1000);  // looking again at a state nothing announces
    }
    // A step order takes the step lock while the answer waits.
    EXPECT_EQ(terminate(stepId(job), 0), 1) << log("ScheddLog");
    Report r;
    EXPECT_TRUE(report(JobRemovedCmd, r, test_support::scaledMs(15000))) << log("ScheddLog");
    // Read whole, the answer is more than the socket held.
    const std::string sent = "1 jobs sent to the central manager for its resynchronisation.";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    long total = 0;
    char buffer[65536];
    while (log("ScheddLog").find(sent) == std::string::npos && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) != 1) continue;
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        total += got;
    }
    EXPECT_TRUE(log("ScheddLog").find(sent) != std::string::npos) << log("ScheddLog");
    EXPECT_GT(total, queued) << "the answer fitted in the socket: the test shows nothing";
}

// The resynchronisation answer holds every queued job with the state of
// its steps; a job it carried is not sent again as a new job.
TEST_F(ScheddStepsTest, SendAllJobsAnswersEveryJobWithItsStepStates) {
    cm->onCode(JobNewCmd, PeerReply::acknowledge(0));   // not yet up: the job is kept
    startStartd();
    const pid_t pid = startSchedd();
    const int running_job = submit("#@ executable = /bin/sleep\n#@ arguments = 100\n");
    const int idle_job = submit("#@ executable = /bin/true\n");
    ASSERT_EQ(startOrder(running_job, 42), 1);
    Report r;
    ASSERT_TRUE(report(JobStartedCmd, r)) << log("ScheddLog");

    std::vector<int> numbers, states, dispatches;
    std::vector<std::vector<std::string>> machines;
    int end = -1;
    ASSERT_TRUE(order(SendAllJobsCmd, [](CvStream&) { return true; }, [&](CvStream& s) {
        for (;;) {
            Element* e = nullptr;
            if (!Element::route_decode(s, e)) return false;
            if (auto* job = dynamic_cast<Job*>(e)) {
                numbers.push_back(job->number());
                UiLink<JobStep>* link = nullptr;
                JobStep* step = job->getFirstJobStep(link);
                states.push_back(step ? step->state() : -1);
                dispatches.push_back(step ? static_cast<int>(step->dispatchTime()) : -1);
                machines.emplace_back();
                if (step)
                    step->nodes().list.traverse([&](Node* n) {
                        for (NodeMachineUsage* u : n->machineUsages()) machines.back().push_back(u->machineName().data());
                    });
                discard_new_element(e);
                continue;
            }
            const bool is_int = e->to_int(end) != 0;
            discard_new_element(e);
            return is_int;
        }
    })) << log("ScheddLog");
    EXPECT_EQ(end, 0);
    EXPECT_EQ(numbers, (std::vector<int>{running_job, idle_job}));
    EXPECT_EQ(states, (std::vector<int>{Step::STATE_RUNNING, Step::STATE_IDLE}));
    EXPECT_EQ(dispatches[0], 42);
    // A running step names its machines: the central manager takes one
    // without them for a lost step.
    EXPECT_EQ(machines, (std::vector<std::vector<std::string>>{{official_hostname().data()}, {}}));
    EXPECT_TRUE(waitForLog(pid, "ScheddLog", "is handed over already; it is not sent again.")) << log("ScheddLog");
    EXPECT_EQ(terminate(stepId(running_job), 0), 1);
    EXPECT_TRUE(report(JobRemovedCmd, r));
}

// A schedd killed while its step runs follows the step after its restart:
// the startd's report waits for it and the completion is reported once.
TEST_F(ScheddStepsTest, AStepRunningWhileTheScheddIsKilledIsReportedAfterTheRestart) {
    const pid_t startd_pid = startStartd();
    pid_t pid = startSchedd();
    const int job = submit("#@ executable = /bin/sleep\n#@ arguments = 1\n");
    ASSERT_EQ(startOrder(job, 7), 1);
    Report r;
    ASSERT_TRUE(report(JobStartedCmd, r)) << log("ScheddLog");
    stop(pid, SIGKILL);
    ASSERT_TRUE(waitForLog(startd_pid, "StartdLog", "step " + stepId(job) + ": exited 0")) << log("StartdLog");
    pid = startSchedd();
    ASSERT_TRUE(report(JobCompletedCmd, r)) << log("ScheddLog") << log("StartdLog");
    EXPECT_EQ(r.id, stepId(job));
    EXPECT_EQ(r.dispatch, 7);
    EXPECT_EQ(r.value, 0);
    EXPECT_TRUE(waitForLog(pid, "ScheddLog", "it moved to the history.")) << log("ScheddLog");
    EXPECT_EQ(cm->waitFor(JobCompletedCmd, 100), nullptr);
    const int status = stop(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A step that ended while its schedd was down, on a startd killed before
// the schedd was back: the startd kept the end on disk, answers the
// verification that the step ended and sends the end again, so the step
// completes once and is never vacated to run again, whichever of the two
// daemons is back first.
TEST_F(ScheddStepsTest, AStepThatEndedWhileItsScheddWasDownCompletesOnceAfterItsStartdWasKilled) {
    // for the daemons: this process keeps what it read before its kit listened
    writeConfiguration("MACHINE_UPDATE_INTERVAL = 1\n");
    int dispatch = 60;
    for (const bool startd_first : {true, false}) {
        SCOPED_TRACE(startd_first ? "the startd is back first" : "the schedd is back first");
        pid_t startd_pid = startStartd();
        pid_t pid = startSchedd();
        const std::string runs = dir + "/runs" + std::to_string(++dispatch), go = runs + ".go";
        // the step ends once the test lets it, after the schedd is gone
        const int job = submit("i=0; while [ ! -e " + go + " ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done\n"
                               "echo ran >> " + runs + "\n");
        ASSERT_EQ(startOrder(job, dispatch), 1);
        Report r;
        // the first round's restarts may send its reports again: skip them
        do ASSERT_TRUE(report(JobStartedCmd, r)) << log("ScheddLog");
        while (r.id != stepId(job));
        stop(pid, SIGKILL);
        std::ofstream(go) << "go\n";
        ASSERT_TRUE(waitForLog(startd_pid, "StartdLog", "step " + stepId(job) + ": its end is kept until its schedd took it."))
            << log("StartdLog");
        stop(startd_pid, SIGKILL);
        if (startd_first) startd_pid = startStartd();
        pid = startSchedd();
        if (!startd_first) startd_pid = startStartd();
        do ASSERT_TRUE(report(JobCompletedCmd, r)) << log("ScheddLog") << log("StartdLog");
        while (r.id != stepId(job));
        EXPECT_EQ(r.id, stepId(job));
        EXPECT_EQ(r.dispatch, dispatch);
        EXPECT_EQ(r.value, 0);
        EXPECT_TRUE(waitForLog(pid, "ScheddLog", "it moved to the history.")) << log("ScheddLog");
        EXPECT_EQ(cm->waitFor(JobVacatedCmd, 100), nullptr) << log("ScheddLog");
        EXPECT_EQ(cm->waitFor(JobRejectedCmd, 100), nullptr) << log("ScheddLog");
        EXPECT_EQ(peer_test::readAll(runs), "ran\n");
        // The end came twice (before and after the restarts): one record.
        int records = 0;
        for (const StepHistoryRecord& h : history()) records += h.step_id == stepId(job);
        EXPECT_EQ(records, 1);
        // answered, the end is kept no more: a later restart sends nothing
        stop(startd_pid);
        startd_pid = startStartd();
        EXPECT_EQ(log("StartdLog").find("its end goes to its schedd again", log("StartdLog").rfind("listeners open.")),
                  std::string::npos);
        stop(startd_pid);
        stop(pid);
    }
}

// A start order from the schedd's last run that the startd confirms it has:
// the startd dies before its reports reach the new run; the step is asked
// about again, and once the startd no longer knows it, it is vacated
// instead of starting for ever.
TEST_F(ScheddStepsTest, AStartFromTheLastRunThatItsStartdLosesLaterIsReportedVacated) {
    PeerKit fake_startd(CV_XactStartd);
    ASSERT_EQ(fake_startd.listenUnix(dir + "/Corv_startd_stream"), 0);
    fake_startd.onCode(InitiateJobCmd, PeerReply::withRecords({{raw(1), raw(std::string())}}));
    fake_startd.onCode(VerifyJobCmd, PeerReply::acknowledge(1));
    // The first run verifies nothing (its interval is an hour), so every
    // verification the kit sees comes from the restarted schedd, which
    // verifies each second (this process keeps what it read before its kit
    // listened; the daemons alone read the rewritten file).
    pid_t pid = startSchedd();
    const int job = submit("#@ executable = /bin/sleep\n#@ arguments = 100\n");
    ASSERT_EQ(startOrder(job, 41), 1);
    ASSERT_NE(fake_startd.waitFor(InitiateJobCmd, test_support::scaledMs(20000)), nullptr) << log("ScheddLog");
    stop(pid, SIGKILL);
    writeConfiguration("MACHINE_UPDATE_INTERVAL = 1\n");
    pid = startSchedd();
    ASSERT_NE(fake_startd.waitFor(VerifyJobCmd, test_support::scaledMs(20000)), nullptr) << log("ScheddLog");
    // The kit records a verification before it picks its answer, so the
    // answer changes only once a second verification came: the schedd asks
    // again only after it took the first answer (the startd has the step).
    ASSERT_NE(fake_startd.waitFor(VerifyJobCmd, test_support::scaledMs(20000)), nullptr) << log("ScheddLog");
    fake_startd.onCode(VerifyJobCmd, PeerReply::acknowledge(0));
    Report r;
    ASSERT_TRUE(report(JobVacatedCmd, r)) << log("ScheddLog");
    EXPECT_EQ(r.id, stepId(job));
    EXPECT_EQ(r.dispatch, 41);
    EXPECT_TRUE(waitForLog(pid, "ScheddLog", "no longer runs step " + stepId(job) + "; the step is vacated."));
}

// A start order whose delivery failed (the startd died as it answered, and
// no startd listens yet) is sent again while the step waits to start there;
// once the step's end came in meanwhile (the startd's successor sent the end
// it kept), it is not sent again, so the finished step does not run a
// second time.
TEST_F(ScheddStepsTest, AStartWhoseAnswerWasLostIsNotSentAgainOnceTheStepEnded) {
    const pid_t pid = startSchedd();
    const int job = submit("#@ executable = /bin/true\n");
    ASSERT_EQ(startOrder(job, 43), 1);
    EXPECT_EQ(stepLine(stepId(job), "exited 0"), 1) << log("ScheddLog");
    Report r;
    ASSERT_TRUE(report(JobCompletedCmd, r)) << log("ScheddLog");
    EXPECT_EQ(r.id, stepId(job));
    // Only now a startd listens: a resend would reach it.
    PeerKit fake_startd(CV_XactStartd);
    ASSERT_EQ(fake_startd.listenUnix(dir + "/Corv_startd_stream"), 0);
    fake_startd.onCode(InitiateJobCmd, PeerReply::withRecords({{raw(1), raw(std::string())}}));
    const std::string dropped = "the start of step " + stepId(job) + " on " + official_hostname().data() +
                                " is not sent again: the step no longer waits to start there.";
    EXPECT_TRUE(waitForLog(pid, "ScheddLog", dropped)) << log("ScheddLog");
    EXPECT_EQ(fake_startd.waitFor(InitiateJobCmd, test_support::scaledMs(6000)), nullptr) << log("ScheddLog");
    stop(pid);
}

// A schedd that died after it stored a step's end but before the job moved
// to the history ends the job after its restart and tells the central
// manager the step's end (its report went with the last run).
TEST_F(ScheddStepsTest, AJobWhoseStepsEndedBeforeTheScheddDiedMovesToTheHistoryAfterTheRestart) {
    struct Case {
        const char* state;
        unsigned int code;
        const char* how;
    };
    for (const Case& c : {Case{"completed", JobCompletedCmd, "completed"}, Case{"removed", JobRemovedCmd, "removed"}}) {
        SCOPED_TRACE(c.state);
        pid_t pid = startSchedd();   // no startd: the start order waits
        const int job = submit("#@ executable = /bin/sleep\n#@ arguments = 100\n");
        ASSERT_EQ(startOrder(job, 51), 1);
        stop(pid, SIGKILL);
        {
            JobQueue q;
            std::string error;
            ASSERT_TRUE(q.open(dir + "/job_queue.db", error)) << error;
            QueuedStep step;
            ASSERT_TRUE(q.findStep(stepId(job), step));
            step.state = c.state;
            step.machines.clear();
            step.terminate = std::string(c.state) == "removed" ? 0 : -1;
            // the step's end as the schedd stores it: with its report
            StepReport end;
            end.code = static_cast<int>(c.code);
            end.step_id = step.id;
            end.dispatch = step.dispatch;
            ASSERT_TRUE(q.putStep(step, &end, error)) << error;
        }
        pid = startSchedd();
        Report r;
        ASSERT_TRUE(report(c.code, r)) << log("ScheddLog");
        EXPECT_EQ(r.id, stepId(job));
        EXPECT_EQ(r.dispatch, 51);
        EXPECT_TRUE(waitForLog(pid, "ScheddLog", "job " + std::to_string(job) + " " + c.how + "; it moved to the history."))
            << log("ScheddLog");
        EXPECT_EQ(historyCount(job), 1);
        stop(pid);
    }
}

// Changes of steps of different jobs share the queue's commits. A schedd
// killed while start orders and step reports come at once from several
// senders loses no change it answered: after each kill every step is on
// disk in the last state whose change was answered 1, or a later one (a
// job in the history counts as ended), and every step whose end was
// answered has its accounting record in the history file (the records of
// ends at once share syncs too). A kill loses nothing the schedd handed to
// the kernel, so only an answer written before its batch's commit, or
// before its record's write, can be caught; several kills give it several
// chances to be, every other one the moment a sender learns of an end. A
// kill amid a history record's write may leave its first part at the
// file's end; the next schedd cuts it off before it writes, so the records
// after it stay whole (the last kill's part is cut by a last start).
TEST_F(ScheddStepsTest, KillsAmidConcurrentStepChangesLoseNoAnsweredState) {
    constexpr int kSenders = 8, kJobsPerSender = 10, kKills = 4, kAnswersBeforeAKill = 60;
    // How far a step went: each level is one change answered by the schedd.
    enum Level { NONE, STARTING, RUNNING, ENDED };
    const auto on_disk = [&](JobQueue& q, int job) {
        QueuedStep step;
        if (q.historyCount(job) == 1) return ENDED;
        if (!q.findStep(stepId(job), step)) return NONE;
        return step.state == "starting" ? STARTING : step.state == "running" ? RUNNING : ENDED;
    };
    int dispatch = 100;
    for (int kill = 0; kill < kKills; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        const pid_t pid = startSchedd();   // no startd: the start orders to it wait
        std::vector<int> jobs;
        for (int i = 0; i < kSenders * kJobsPerSender; ++i)
            jobs.push_back(submit("#@ executable = /bin/sleep\n#@ arguments = 100\n"));
        std::vector<std::atomic<int>> answered(jobs.size());
        std::atomic<int> answers{0};
        // Killed by the sender whose end was answered, with no time for a
        // record written after the answer to reach the file.
        const bool at_an_end = kill % 2 == 1;
        std::atomic<bool> killed{false};
        std::vector<std::thread> senders;
        for (int sender = 0; sender < kSenders; ++sender)
            senders.emplace_back([&, sender, first_dispatch = dispatch + sender * kJobsPerSender] {
                for (int i = 0; i < kJobsPerSender; ++i) {
                    const size_t at = static_cast<size_t>(sender * kJobsPerSender + i);
                    const int job = jobs[at];
                    const std::string id = stepId(job);
                    const std::function<int()> changes[] = {
                        [&] { return startOrder(job, first_dispatch + i, official_hostname().data(), 0, true); },
                        [&] { return stepLine(id, "started 1", 10000, true); },
                        [&] { return stepLine(id, "exited 0", 10000, true); },
                    };
                    for (const auto& change : changes) {
                        if (change() != 1) return;   // the schedd is gone
                        const bool ended = ++answered[at] == ENDED;
                        if (++answers >= kAnswersBeforeAKill && ended && at_an_end && !killed.exchange(true))
                            ::kill(pid, SIGKILL);
                    }
                }
            });
        dispatch += kSenders * kJobsPerSender;
        const auto deadline = std::chrono::steady_clock::now() + test_support::scaledBound(std::chrono::seconds(60));
        while ((at_an_end ? !killed : answers < kAnswersBeforeAKill) && std::chrono::steady_clock::now() < deadline)
            usleep(1000);
        stop(pid, SIGKILL);   // while the senders keep coming: amid a batch
        for (std::thread& t : senders) t.join();
        ASSERT_GE(answers.load(), kAnswersBeforeAKill) << log("ScheddLog");
        JobQueue q;
        std::string error;
        ASSERT_TRUE(q.open(dir + "/job_queue.db", error)) << error;
        for (size_t at = 0; at < jobs.size(); ++at)
            EXPECT_GE(on_disk(q, jobs[at]), answered[at].load())
                << "job " << jobs[at] << ": a change answered 1 is not in the queue";
        std::set<std::string> recorded;
        std::string torn;
        for (const StepHistoryRecord& r : history(&torn)) recorded.insert(r.step_id);
        for (size_t at = 0; at < jobs.size(); ++at) {
            if (answered[at] != ENDED) continue;
            EXPECT_EQ(recorded.count(stepId(jobs[at])), 1u)
                << "job " << jobs[at] << ": an end answered 1 has no history record";
        }
        if (HasFailure()) return;
    }
    std::string torn;
    const size_t records = history(&torn).size();
    stop(startSchedd());
    EXPECT_EQ(history().size(), records) << "the history after a start that found part of a line at its end";
}

// The ends of a step on many machines come at once, one per machine, and
// may be stored together: each is answered 1 only once stored, the step
// ends once, with the first non-zero status, and lines that change nothing
// (an end sent again, a machine the step is not on, a line that is no end)
// are answered 1 among them.
TEST_F(ScheddStepsTest, TheConcurrentEndsOfAStepOnManyMachinesAreEachAnsweredAndEndTheStepOnce) {
    constexpr int kMachines = 24;
    struct Case {
        const char* name;
        const char* odd_line;   // the line of machine 5; the others exit 0
        int copies;             // how often each machine's line is sent
        bool extra_lines;       // and lines that change nothing
        unsigned int report;
        int value;
    } cases[] = {
        {"all exit 0", "exited 0", 1, false, JobCompletedCmd, 0},
        {"one exits 3", "exited 3", 1, false, JobCompletedCmd, 3 << 8},
        {"one is killed", "signalled 9", 1, false, JobCompletedCmd, 9},
        {"every end twice", "exited 0", 2, false, JobCompletedCmd, 0},
        {"with lines that change nothing", "exited 4", 1, true, JobCompletedCmd, 4 << 8},
        {"one is vacated", "vacated", 1, false, JobVacatedCmd, 0},
    };
    const pid_t pid = startSchedd();   // no startd: the start orders to the machines wait
    int dispatch = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int job = submit("#@ job_type = parallel\n#@ node = 24\n#@ executable = /bin/true\n");
        const std::string id = stepId(job);
        std::vector<NodeMachines> nodes;
        std::vector<std::string> machines;
        for (int m = 0; m < kMachines; ++m) {
            machines.push_back("m" + std::to_string(m) + ".example");
            nodes.push_back({{machines.back(), 1}});
        }
        ASSERT_EQ(startOrderOnNodes(job, ++dispatch, nodes), 1) << log("ScheddLog");
        std::vector<std::pair<std::string, std::string>> lines;   // machine, line
        for (int copy = 0; copy < c.copies; ++copy)
            for (int m = 0; m < kMachines; ++m) lines.emplace_back(machines[m], m == 5 ? c.odd_line : "exited 0");
        if (c.extra_lines)
            for (int m = 0; m < kMachines; m += 4) {
                lines.emplace_back("other.example", "exited 1");
                lines.emplace_back(machines[m], "resource usage 7");
            }
        std::vector<int> acks(lines.size(), -1);
        std::vector<std::thread> senders;
        for (size_t i = 0; i < lines.size(); ++i)
            senders.emplace_back([&, i] { acks[i] = stepLineOn(id, lines[i].first, lines[i].second); });
        for (std::thread& t : senders) t.join();
        for (size_t i = 0; i < lines.size(); ++i)
            EXPECT_EQ(acks[i], 1) << lines[i].first << ": " << lines[i].second << "\n" << log("ScheddLog");
        Report r;
        ASSERT_TRUE(report(c.report, r)) << log("ScheddLog");
        EXPECT_EQ(r.id, id);
        EXPECT_EQ(r.dispatch, dispatch);
        EXPECT_EQ(r.value, c.value);
        const std::string reported = "step " + id + ": " + (c.report == JobVacatedCmd ? "JobVacatedCmd" : "JobCompletedCmd") +
                                     " to the central manager.";
        EXPECT_EQ(countOf(log("ScheddLog"), reported), 1) << log("ScheddLog");
        if (c.report == JobCompletedCmd) {
            EXPECT_TRUE(waitForLog(pid, "ScheddLog", "job " + std::to_string(job) + " completed; it moved to the history."))
                << log("ScheddLog");
            EXPECT_EQ(historyCount(job), 1);
        } else {
            // vacated: the step waits in the queue for a start order again
            JobQueue q;
            std::string error;
            ASSERT_TRUE(q.open(dir + "/job_queue.db", error)) << error;
            QueuedStep step;
            EXPECT_FALSE(q.findStep(id, step));
            EXPECT_EQ(q.historyCount(job), 0);
        }
        if (HasFailure()) return;
    }
}

// A step's end the schedd cannot store (its queue busy past the store's
// time-out) is answered 0, so the startd sends it again; once stored it is
// answered 1 and reported once, and an end sent once more changes nothing.
TEST_F(ScheddStepsTest, AStepEndThatCannotBeStoredIsAnswered0AndTakenWhenSentAgain) {
    PeerKit fake_startd(CV_XactStartd);
    ASSERT_EQ(fake_startd.listenUnix(dir + "/Corv_startd_stream"), 0);
    fake_startd.onCode(InitiateJobCmd, PeerReply::withRecords({{raw(1), raw(std::string())}}));
    const pid_t pid = startSchedd();
    const int job = submit("#@ executable = /bin/true\n");
    ASSERT_EQ(startOrder(job, 61), 1);
    ASSERT_NE(fake_startd.waitFor(InitiateJobCmd, test_support::scaledMs(20000)), nullptr) << log("ScheddLog");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir + "/job_queue.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
    // the schedd's store waits out its 10 s busy time-out
    EXPECT_EQ(stepLine(stepId(job), "exited 0", 120000), 0) << log("ScheddLog");
    EXPECT_TRUE(waitForLog(pid, "ScheddLog", "cannot store step " + stepId(job))) << log("ScheddLog");
    ASSERT_EQ(sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    EXPECT_EQ(cm->waitFor(JobCompletedCmd, 100), nullptr);
    EXPECT_EQ(stepLine(stepId(job), "exited 0"), 1);
    Report r;
    ASSERT_TRUE(report(JobCompletedCmd, r)) << log("ScheddLog");
    EXPECT_EQ(r.id, stepId(job));
    EXPECT_EQ(r.dispatch, 61);
    EXPECT_EQ(r.value, 0);
    EXPECT_TRUE(waitForLog(pid, "ScheddLog", "job " + std::to_string(job) + " completed; it moved to the history."))
        << log("ScheddLog");
    EXPECT_EQ(stepLine(stepId(job), "exited 0"), 1);
    EXPECT_EQ(cm->waitFor(JobCompletedCmd, 300), nullptr);
    EXPECT_EQ(historyCount(job), 1);
}

// A step report that had not reached the central manager when the schedd
// was killed (it stored the change, the central manager never answered) is
// sent again as soon as the schedd is back, without waiting for the central
// manager to ask: step 1 of a two-step job completes there, so step 2 may
// be started and the job ends; a lost rejection is sent again the same way.
TEST_F(ScheddStepsTest, AReportLostWithAKilledScheddIsSentAgainAtItsRestart) {
    startStartd();
    cm->onCode(JobCompletedCmd, PeerReply::none());
    pid_t pid = startSchedd();
    const int job = submit("#@ step_name = one\n#@ executable = /bin/true\n#@ queue\n"
                           "#@ step_name = two\n#@ dependency = (one == 0)\n#@ executable = /bin/true\n");
    ASSERT_EQ(startOrder(job, 71), 1);
    ASSERT_NE(cm->waitFor(JobCompletedCmd, test_support::scaledMs(30000)), nullptr) << log("ScheddLog") << log("StartdLog");
    stop(pid, SIGKILL);   // before the central manager answered
    cm->onCode(JobCompletedCmd, PeerReply::acknowledge(1));
    size_t from = log("ScheddLog").size();
    pid = startSchedd();
    // this run sends it: the last one never had it answered
    EXPECT_TRUE(waitForLog(pid, "ScheddLog", "1 step reports to send to the central manager again.", from))
        << log("ScheddLog");
    ASSERT_TRUE(waitForLog(pid, "ScheddLog", "JobCompletedCmd for step " + stepId(job, 0) + " sent.", from))
        << log("ScheddLog");
    Report r;
    ASSERT_TRUE(report(JobCompletedCmd, r)) << log("ScheddLog");
    EXPECT_EQ(r.id, stepId(job, 0));
    EXPECT_EQ(r.dispatch, 71);
    EXPECT_EQ(r.value, 0);
    while (report(JobCompletedCmd, r, 100)) EXPECT_EQ(r.id, stepId(job, 0));   // the last run's tries
    ASSERT_EQ(startOrder(job, 72, official_hostname().data(), 1), 1) << log("ScheddLog");
    ASSERT_TRUE(report(JobCompletedCmd, r)) << log("ScheddLog") << log("StartdLog");
    EXPECT_EQ(r.id, stepId(job, 1));
    EXPECT_TRUE(waitForLog(pid, "ScheddLog", "job " + std::to_string(job) + " completed; it moved to the history."))
        << log("ScheddLog");
    // an answered report is not sent again by the next restart
    ASSERT_TRUE(waitForLog(pid, "ScheddLog", "JobCompletedCmd for step " + stepId(job, 1) + " sent.", from))
        << log("ScheddLog");
    stop(pid, SIGKILL);
    from = log("ScheddLog").size();
    pid = startSchedd();
    EXPECT_TRUE(waitForLog(pid, "ScheddLog", "0 step reports to send to the central manager again.", from))
        << log("ScheddLog");
    EXPECT_EQ(cm->waitFor(JobCompletedCmd, 300), nullptr);
}

// A rejection lost with the killed schedd is sent again at its restart, so
// the central manager does not keep the step starting for ever.
TEST_F(ScheddStepsTest, ARejectionLostWithAKilledScheddIsSentAgainAtItsRestart) {
    startStartd({"-d"});
    cm->onCode(JobRejectedCmd, PeerReply::none());
    pid_t pid = startSchedd();
    const int job = submit("#@ executable = /bin/true\n");
    ASSERT_EQ(startOrder(job, 81), 1);
    ASSERT_NE(cm->waitFor(JobRejectedCmd, test_support::scaledMs(30000)), nullptr) << log("ScheddLog") << log("StartdLog");
    stop(pid, SIGKILL);
    cm->onCode(JobRejectedCmd, PeerReply::acknowledge(1));
    const size_t from = log("ScheddLog").size();
    pid = startSchedd();
    ASSERT_TRUE(waitForLog(pid, "ScheddLog", "JobRejectedCmd for step " + stepId(job) + " sent.", from))
        << log("ScheddLog");
    Report r;
    ASSERT_TRUE(report(JobRejectedCmd, r)) << log("ScheddLog");
    EXPECT_EQ(r.id, stepId(job));
    EXPECT_EQ(r.dispatch, 81);
    EXPECT_EQ(r.machine, official_hostname().data());
    // the step was forgotten: it may be started again
    EXPECT_EQ(startOrder(job, 82), 1);
}

}  // namespace

namespace {

// The master of this machine names the active central manager, as it does
// after a take-over: one XDR string.
bool masterNamesCentralManager(const std::string& dir, const std::string& name) {
    SecuritySettings settings;
    string error;
    const int fd = connect_daemon_socket((dir + "/Corv_schedd_stream").c_str(), settings, error);
    if (fd < 0) return false;
    FileDesc desc(fd);
    CvStream s(&desc, XDR_ENCODE);
    TransactionHeader header;
    header.route = make_route_flag(CMnotifyCmd, CV_XactMaster, 3);
    header.host = official_hostname();
    string text(name.c_str());
    return header.encode(s) && s.route(text) && s.endofrecord(TRUE);
}

}  // namespace

// After a take-over the schedd follows the central manager its master
// names: its record goes there at once (so that it asks for all jobs), and
// new jobs after it. The central manager followed before gets no job list
// any more, so no step is in two managers' hands; a second notice naming
// the same one changes nothing but sends the record again.
TEST_F(ScheddStepsTest, TheScheddFollowsTheCentralManagerItsMasterNames) {
    const char* munge = getenv("CORV_MUNGE_SOCKET");
    if (!munge || !*munge) GTEST_SKIP() << "CORV_MUNGE_SOCKET is not set: the other central manager speaks TCP";
    std::ofstream(dir + "/hosts") << "127.0.0.3 cmb\n";
    writeConfiguration("MACHINE_UPDATE_INTERVAL = 3600\nMUNGE_SOCKET = " + std::string(munge) + "\nHOSTS_FILE = " + dir +
                       "/hosts\nCENTRAL_MANAGER_LIST = @local cmb\n");
    CvConfig::clear_configuration();
    readConfigurationHere();
    PeerKit cmb(CV_XactCM);
    cmb.settings().emulated_machines = {"cmb"};  // credentials addressed to cmb reach it
    ASSERT_EQ(cmb.listenTcp(cm_port, "127.0.0.3"), cm_port);
    ASSERT_EQ(cmb.listenTcp(collector_port, "127.0.0.3"), collector_port);
    cmb.onCode(JobNewCmd, PeerReply::acknowledge(1));
    cmb.onCode(ScheddInfoTransaction, PeerReply::acknowledge(0));
    const pid_t pid = startSchedd();
    submit("#@ executable = /bin/true\n");  // to the central manager of this machine

    ASSERT_TRUE(masterNamesCentralManager(dir, "cmb"));
    EXPECT_NE(cmb.waitFor(ScheddInfoTransaction, test_support::scaledMs(20000)), nullptr) << log("ScheddLog");
    EXPECT_TRUE(waitForLog(pid, "ScheddLog", "the central manager is cmb now")) << log("ScheddLog");
    const std::string path = dir + "/second.cmd";
    std::ofstream(path) << "#!/bin/sh\n#@ executable = /bin/true\n#@ initialdir = " << dir << "\n#@ queue\n";
    ASSERT_GT(peer_test::submit_job_file(path), 0);
    EXPECT_NE(cmb.waitFor(JobNewCmd, test_support::scaledMs(20000)), nullptr) << log("ScheddLog");

    // The central manager of this machine is not the active one any more.
    bool answered = true;
    order(SendAllJobsCmd, [](CvStream&) { return true; }, [&](CvStream& s) {
        Element* e = nullptr;
        answered = Element::route_decode(s, e) != 0;
        if (e) discard_new_element(e);
        return answered;
    });
    EXPECT_FALSE(answered);
    EXPECT_TRUE(waitForLog(pid, "ScheddLog", "asks for all jobs, but it is not the active one; refused."))
        << log("ScheddLog");
    int new_jobs_here = 0;
    for (const auto& t : cm->received()) new_jobs_here += t->code == JobNewCmd ? 1 : 0;
    EXPECT_EQ(new_jobs_here, 1);

    ASSERT_TRUE(masterNamesCentralManager(dir, "cmb"));
    EXPECT_NE(cmb.waitFor(ScheddInfoTransaction, test_support::scaledMs(20000)), nullptr) << log("ScheddLog");
    EXPECT_EQ(countOf(log("ScheddLog"), "the central manager is cmb now"), 1) << log("ScheddLog");
}

// The central manager's preempt and resume orders, and what the real
// startd does with the step meanwhile.
class ScheddSuspensionTest : public ScheddStepsTest {
protected:
    int preempt(const std::string& id, const std::string& preempting = "other.9.0") {
        return ackOf(JobPreemptCmd, [&](CvStream& s) {
            string step(id.c_str()), by(preempting.c_str());
            int adapter_preemptable = 1;
            return s.route(step) && s.route(by) && s.route(adapter_preemptable);
        });
    }
    int resume(const std::string& id) {
        return ackOf(JobResumeCmd, [&](CvStream& s) {
            string step(id.c_str());
            return s.route(step) != 0;
        });
    }
    // The pid of the step's command, from the startd's log of its start.
    pid_t commandOf(int job, size_t from = 0) {
        const std::string started = "step " + stepId(job) + ": started ";
        const std::string text = log("StartdLog");
        const size_t at = text.find(started, from);
        return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + started.size());
    }
    // The state letter of `pid` in /proc; 0 when it is gone.
    static char processState(pid_t pid) {
        const std::string stat = peer_test::readAll("/proc/" + std::to_string(pid) + "/stat");
        const size_t paren = stat.rfind(')');
        return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
    }
    std::string queuedState(const std::string& id) {
        JobQueue q;
        std::string error;
        EXPECT_TRUE(q.open(dir + "/job_queue.db", error)) << error;
        QueuedStep step;
        return q.findStep(id, step) ? step.state : "";
    }
    // The state the resynchronisation answer gives the job's first step.
    int resynchronisedState(int job) {
        int state = -1;
        order(SendAllJobsCmd, [](CvStream&) { return true; }, [&](CvStream& s) {
            for (;;) {
                Element* e = nullptr;
                if (!Element::route_decode(s, e)) return false;
                auto* queued = dynamic_cast<Job*>(e);
                if (!queued) {
                    discard_new_element(e);
                    return true;
                }
                UiLink<JobStep>* link = nullptr;
                JobStep* step = queued->getFirstJobStep(link);
                if (queued->number() == job && step) state = step->state();
                discard_new_element(e);
            }
        });
        return state;
    }
    // Starts a step of `body` at `dispatch` and waits for its start report.
    pid_t startRunning(int job, int dispatch) {
        EXPECT_EQ(startOrder(job, dispatch), 1);
        Report r;
        EXPECT_TRUE(report(JobStartedCmd, r)) << log("ScheddLog") << log("StartdLog");
        const pid_t command = commandOf(job);
        EXPECT_GT(command, 0) << log("StartdLog");
        return command;
    }
    // Preempts the step and waits for its report: by then every process of
    // it is stopped and the queue says so.
    void suspendAndConfirm(int job, pid_t command) {
        ASSERT_EQ(preempt(stepId(job)), 1) << log("ScheddLog");
        Report r;
        ASSERT_TRUE(report(JobPreemptedCmd, r)) << log("ScheddLog") << log("StartdLog");
        EXPECT_EQ(r.id, stepId(job));
        EXPECT_EQ(processState(command), 'T') << log("StartdLog");
        EXPECT_EQ(queuedState(stepId(job)), "suspended");
    }
};

// Suspended, the step's processes stop and its work stands still; resumed,
// it goes on and completes with its own status, later by the time it was
// suspended. Each report goes once; orders repeated change nothing.
TEST_F(ScheddSuspensionTest, APreemptedStepStopsUntilItIsResumedAndThenCompletes) {
    startStartd();
    const pid_t pid = startSchedd();
    // 2 s of work in steps (a single sleep's timer runs on while it is
    // stopped: the kernel wakes it at its deadline)
    const int job = submit("i=0; while [ $i -lt 20 ]; do sleep 0.1; i=$((i+1)); done\n");
    const auto began = std::chrono::steady_clock::now();
    const pid_t command = startRunning(job, 70);
    // a resume order for a step that is not suspended changes nothing
    EXPECT_EQ(resume(stepId(job)), 1);
    EXPECT_TRUE(waitForLog(pid, "ScheddLog", "not suspended; the resume order changes nothing.")) << log("ScheddLog");
    suspendAndConfirm(job, command);
    EXPECT_EQ(preempt(stepId(job)), 1);
    EXPECT_TRUE(waitForLog(pid, "ScheddLog", "is suspended already; the preempt order is not carried out again."));
    // stopped, 2 s of work does not end while its suspension lasts 4 s
    EXPECT_EQ(cm->waitFor(JobCompletedCmd, 4000), nullptr) << log("StartdLog");
    EXPECT_EQ(processState(command), 'T');
    ASSERT_EQ(resume(stepId(job)), 1);
    Report r;
    ASSERT_TRUE(report(JobResumedCmd, r)) << log("ScheddLog") << log("StartdLog");
    EXPECT_EQ(r.id, stepId(job));
    ASSERT_TRUE(report(JobCompletedCmd, r)) << log("ScheddLog") << log("StartdLog");
    EXPECT_EQ(r.value, 0);
    // 4 s suspended and 2 s of work, less the one sleep whose timer ran on
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(5800));
    EXPECT_EQ(cm->waitFor(JobPreemptedCmd, 100), nullptr);
    EXPECT_EQ(cm->waitFor(JobResumedCmd, 100), nullptr);
    // orders for steps the schedd does not have
    EXPECT_EQ(preempt(stepId(77)), 0);
    EXPECT_EQ(resume(stepId(77)), 0);
}

// A suspended step that is vacated or removed is continued and ended: no
// stopped process stays behind, and its end is reported as the order said.
TEST_F(ScheddSuspensionTest, ASuspendedStepThatIsTerminatedIsContinuedAndEnded) {
    startStartd();
    startSchedd();
    const struct {
        int term_type;
        unsigned int report;
    } cases[] = {{1, JobVacatedCmd}, {0, JobRemovedCmd}};
    int dispatch = 80;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.term_type);
        const int job = submit("#@ executable = /bin/sleep\n#@ arguments = 100\n");
        const size_t from = log("StartdLog").size();
        const pid_t command = startRunning(job, ++dispatch);
        ASSERT_EQ(command, commandOf(job, from));
        suspendAndConfirm(job, command);
        EXPECT_EQ(terminate(stepId(job), c.term_type), 1);
        Report r;
        // the SIGTERM is taken as the step continues: long before the
        // starter's grace time would have it killed
        ASSERT_TRUE(report(c.report, r, test_support::scaledMs(8000))) << log("ScheddLog") << log("StartdLog");
        EXPECT_EQ(r.id, stepId(job));
        EXPECT_EQ(r.dispatch, dispatch);
        EXPECT_TRUE(processEnds(command)) << command;
    }
}

// A schedd killed while its step is suspended finds it suspended after
// its restart, names it preempted to a resynchronising central manager,
// and a resume order runs it to its completion once.
TEST_F(ScheddSuspensionTest, AStepSuspendedWhileTheScheddIsKilledStaysSuspendedAndResumesOnce) {
    startStartd();
    pid_t pid = startSchedd();
    const int job = submit("#@ executable = /bin/sleep\n#@ arguments = 1\n");
    const pid_t command = startRunning(job, 90);
    suspendAndConfirm(job, command);
    stop(pid, SIGKILL);
    pid = startSchedd();
    EXPECT_EQ(queuedState(stepId(job)), "suspended");
    EXPECT_EQ(resynchronisedState(job), Step::STATE_PREEMPTED) << log("ScheddLog");
    EXPECT_EQ(processState(command), 'T');
    ASSERT_EQ(resume(stepId(job)), 1);
    Report r;
    ASSERT_TRUE(report(JobResumedCmd, r)) << log("ScheddLog") << log("StartdLog");
    ASSERT_TRUE(report(JobCompletedCmd, r)) << log("ScheddLog") << log("StartdLog");
    EXPECT_EQ(r.value, 0);
    EXPECT_TRUE(waitForLog(pid, "ScheddLog", "job " + std::to_string(job) + " completed; it moved to the history."));
    EXPECT_EQ(historyCount(job), 1);
    EXPECT_EQ(cm->waitFor(JobCompletedCmd, 100), nullptr);
}

// A startd killed while its step is suspended takes the step with it (the
// starter continues and ends it); the schedd reports the step vacated, and
// started again it runs from the beginning and completes once.
TEST_F(ScheddSuspensionTest, AStepSuspendedWhileItsStartdIsKilledIsVacatedAndRunsAgainOnce) {
    writeConfiguration("MACHINE_UPDATE_INTERVAL = 1\n");
    pid_t startd_pid = startStartd();
    const pid_t pid = startSchedd();
    const std::string runs = dir + "/runs";
    const int job = submit("echo ran >> " + runs + "\nsleep 1\n");
    const pid_t command = startRunning(job, 100);
    // Suspended only once its first line has run: a loaded machine may
    // still be starting the shell when the step reads as running.
    ASSERT_TRUE(eventually([&] { return peer_test::readAll(runs) == "ran\n"; })) << log("StartdLog");
    suspendAndConfirm(job, command);
    stop(startd_pid, SIGKILL);
    EXPECT_TRUE(processEnds(command)) << command;
    startd_pid = startStartd();
    Report r;
    ASSERT_TRUE(report(JobVacatedCmd, r)) << log("ScheddLog") << log("StartdLog");
    EXPECT_EQ(r.dispatch, 100);
    ASSERT_EQ(startOrder(job, 101), 1);
    ASSERT_TRUE(report(JobCompletedCmd, r)) << log("ScheddLog") << log("StartdLog");
    EXPECT_EQ(r.dispatch, 101);
    EXPECT_EQ(r.value, 0);
    EXPECT_TRUE(waitForLog(pid, "ScheddLog", "job " + std::to_string(job) + " completed; it moved to the history."));
    EXPECT_EQ(peer_test::readAll(runs), "ran\nran\n");
    EXPECT_EQ(cm->waitFor(JobCompletedCmd, 100), nullptr);
}

// Users send these codes to the central manager; the schedd takes them
// from a daemon of the cluster only, and a refused order changes nothing.
TEST_F(ScheddSuspensionTest, APreemptOrderFromAnOrdinaryUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const passwd* other = getpwnam(other_test_user());
    ASSERT_NE(other, nullptr);
    startStartd();
    const pid_t pid = startSchedd();
    const int job = submit("#@ executable = /bin/sleep\n#@ arguments = 100\n");
    const pid_t command = startRunning(job, 110);
    for (unsigned int code : {JobPreemptCmd, JobResumeCmd}) {
        SCOPED_TRACE(code);
        // Built before the fork: the child only makes system calls.
        CvStream out(XDR_ENCODE);
        TransactionHeader header;
        header.route = make_route_flag(code, CV_XactCM, 3);
        header.host = official_hostname();
        string step(stepId(job).c_str()), by("other.1.0");
        int adapter_preemptable = 0;
        ASSERT_TRUE(header.encode(out) && out.route(step));
        if (code == JobPreemptCmd) {
            ASSERT_TRUE(out.route(by) && out.route(adapter_preemptable));
        }
        ASSERT_TRUE(out.endofrecord(TRUE));
        const std::vector<char> bytes(out.memory_data(), out.memory_data() + out.memory_size());
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = dir + "/Corv_schedd_stream";
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        const pid_t child = fork();
        if (child == 0) {
            if (setgid(other->pw_gid) != 0 || setuid(other->pw_uid) != 0) _exit(100);
            const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(101);
            if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) _exit(102);
            unsigned char answer[8];
            size_t got = 0;
            while (got < sizeof answer) {
                const ssize_t n = read(fd, answer + got, sizeof answer - got);
                if (n <= 0) _exit(103);
                got += static_cast<size_t>(n);
            }
            // a record mark, then the int answer
            _exit(answer[7]);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << log("ScheddLog");
        EXPECT_TRUE(waitForLog(pid, "ScheddLog",
                               std::string(transaction_name(code)) + " refused: only a daemon of the cluster may send it"))
            << log("ScheddLog");
    }
    EXPECT_EQ(queuedState(stepId(job)), "running");
    EXPECT_NE(processState(command), 'T');
    EXPECT_EQ(terminate(stepId(job), 0), 1);
    Report r;
    EXPECT_TRUE(report(JobRemovedCmd, r));
}
