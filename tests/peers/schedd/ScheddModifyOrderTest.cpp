// The schedd's side of a step's modification: the central manager's modify
// order is kept in the queue on disk, and the job the schedd sends for a
// resynchronisation carries the changes, across a kill of the schedd.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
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
#include "job/CvModifyParms.h"
#include "job/Job.h"
#include "job/JobManagement.h"
#include "job/JobStep.h"
#include "job/SubmitCall.h"
#include "JobQueue.h"
#include "PeerKit.h"
#include "peers/DaemonFixture.h"
#include "support/Bounds.h"

namespace {

// Plays the central manager towards a real schedd: submits a job, sends modify orders to the
// schedd's socket, then checks the outcome both in the queue file and in the list of jobs the
// schedd sends back. modify and resynchronised share order, which opens one connection per
// transaction and leaves the payload and the reply to callbacks. Each test starts the schedd
// itself, before submit, because one of them kills and restarts it on the same directory. An order
// without a reply yields kNoAnswer, which differs from the answers 0 and 1.
constexpr int kNoAnswer = -100;

class ScheddModifyOrderTest : public peer_test::DaemonFixture {
protected:
    void SetUp() override {
        DaemonFixture::SetUp();
        schedd = program("peers/schedd/Corv_schedd");
        ASSERT_EQ(access(schedd.c_str(), X_OK), 0) << schedd;
        // A process running as nobody has to pass through this directory to connect to the
        // schedd's socket; without this the refusal test would stop at connect.
        chmod(dir.c_str(), 0755);
        useConfiguration("MACHINE_UPDATE_INTERVAL = 3600\n");
        cm = std::make_unique<PeerKit>(CV_XactCM);
        ASSERT_EQ(cm->listenUnix(dir + "/Corv_negotiator_stream"), 0);
        cm->onCode(JobNewCmd, PeerReply::acknowledge(1));
    }
    void TearDown() override {
        cm.reset();
        CvConfig::clear_configuration();
        unsetenv("CORV_CONFIG");
        DaemonFixture::TearDown();
        Machine::clear_machine_table();
    }

    // Notes the log's length before the start and searches only past it. On a restart the log
    // already holds the first run's started line, which would otherwise end the wait too early.
    pid_t startSchedd() {
        const size_t from = log("ScheddLog").size();
        const pid_t pid = start(schedd, {"Corv_schedd", "-f", "-c", dir});
        EXPECT_TRUE(waitForLog(pid, "ScheddLog", "Corv_schedd: started, 2 listeners open.", from)) << log("ScheddLog");
        return pid;
    }
    // The body must end with a newline, since the initialdir line follows it directly, and needs
    // no queue statement, as one is added here. Waiting for JobNew means the job has reached the
    // peer before a test modifies it.
    int submit(const std::string& body) {
        const std::string path = dir + "/job.cmd";
        std::ofstream(path) << "#!/bin/sh\n" << body << "#@ initialdir = " << dir << "\n#@ queue\n";
        const int number = peer_test::submit_job_file(path);
        EXPECT_NE(cm->waitFor(JobNewCmd, test_support::scaledMs(20000)), nullptr) << log("ScheddLog");
        return number;
    }
    static std::string stepId(int job) {
        return std::string(official_hostname().data()) + "." + std::to_string(job) + ".0";
    }

    // One transaction to the schedd; the reply is read by `answer`.
    bool order(unsigned int code, const std::function<bool(CvStream&)>& payload,
               const std::function<bool(CvStream&)>& answer) {
        SecuritySettings settings;
        string error;
        const int fd = connect_daemon_socket((dir + "/Corv_schedd_stream").c_str(), settings, error);
        EXPECT_GE(fd, 0) << error.data();
        if (fd < 0) return false;
        FileDesc desc(fd);
        CvStream s(&desc, XDR_ENCODE);
        s.set_timeout(test_support::scaledMs(10000));
        TransactionHeader header;
        header.route = make_route_flag(code, CV_XactCM, 3);
        header.host = official_hostname();
        // The record must be ended before the stream turns to decoding; otherwise the schedd would
        // wait for the rest of the request while this side waits for the reply, until the
        // time-out.
        if (!header.encode(s) || !payload(s) || !s.endofrecord(TRUE)) return false;
        s.decode();
        return answer(s);
    }
    // A modify order as the central manager forwards it; its answer.
    int modify(const std::string& step, std::vector<int> ops, std::vector<Element*> values) {
        CvModifyParms parms(CMD_FROM_CM);
        parms.setName("nobody");
        for (int op : ops) parms.op_list.insert(op);
        for (Element* v : values) parms.addValue(v);
        parms.step_list.insert(string(step.c_str()));
        int ack = kNoAnswer;
        order(
            JobModifyCmd, [&](CvStream& s) { return s.route(parms) != 0; },
            [&](CvStream& s) { return s.route(ack) != 0; });
        return ack;
    }
    // The first step of job `number` in the schedd's resynchronisation
    // answer, handed to `look`.
    bool resynchronised(int number, const std::function<void(JobStep&)>& look) {
        bool found = false;
        const bool read = order(
            SendAllJobsCmd, [](CvStream&) { return true; },
            [&](CvStream& s) {
                // Reads until an element is not a job; that one ends the list. Reading goes on
                // after the wanted job is found, so a true result also means the list came through
                // to its end.
                for (;;) {
                    Element* e = nullptr;
                    if (!Element::route_decode(s, e)) return false;
                    auto* job = dynamic_cast<Job*>(e);
                    if (!job) {
                        discard_new_element(e);
                        return true;
                    }
                    UiLink<JobStep>* link = nullptr;
                    JobStep* step = job->getFirstJobStep(link);
                    if (job->number() == number && step) {
                        // The step belongs to the job discarded just below, so look must not keep
                        // a reference to it.
                        look(*step);
                        found = true;
                    }
                    discard_new_element(e);
                }
            });
        return read && found;
    }
    // Opens the queue file afresh at each call, so it sees what is on disk, whether the schedd was
    // killed or still runs.
    std::vector<StepChange> kept(long job) {
        JobQueue q;
        std::string error;
        EXPECT_TRUE(q.open(dir + "/job_queue.db", error)) << error;
        return q.changes(job);
    }

    std::unique_ptr<PeerKit> cm;
    std::string schedd;
};

// Gives 0 when the step has no such requirement. The step must have a node with a task, as neither
// pointer is checked.
unsigned long cpus(JobStep& step) {
    CvResourceReq* r = step.firstNode()->getFirstTask()->getResourceReq(string("ConsumableCpus"), 0);
    return r ? r->amount() : 0;
}

// Each change is answered 1 once it is on disk; killed and started again,
// the schedd sends the job with every change made, in order.
TEST_F(ScheddModifyOrderTest, KeptChangesSurviveAKillAndReachTheResynchronisation) {
    pid_t pid = startSchedd();
    const int job = submit(
        "#@ executable = /bin/true\n#@ wall_clock_limit = 1:00:00,50:00\n"
        "#@ resources = ConsumableCpus(1)\n");
    ASSERT_GT(job, 0);
    const std::string id = stepId(job);
    struct Change {
        const char* what;
        std::vector<int> ops;
        std::function<std::vector<Element*>()> values;
    };
    // The order matters for the limits: 3600 seconds hard and 3000 soft (1:00:00 and 50:00) become
    // 4200 and 3600 with ten minutes added, then the hard limit is set to 7200. With those two
    // swapped the hard limit would end at 7800.
    const Change changes[] = {
        {"account", {ACCOUNT_NO}, [] { return std::vector<Element*>{Element::allocate_string(string("a9"))}; }},
        {"class", {JOB_CLASS}, [] { return std::vector<Element*>{Element::allocate_string(string("short"))}; }},
        {"cpus", {CONSUMABLE_CPUS}, [] { return std::vector<Element*>{Element::allocate_int(2)}; }},
        {"ten more minutes on both limits",
         {WCLIMIT_ADD_MIN | MODIFY_HARD_LIMIT_GREW | MODIFY_SOFT_LIMIT_GREW},
         [] { return std::vector<Element*>{Element::allocate_int(10)}; }},
        {"a new hard limit only",
         {WALL_CLOCK_LIMIT | MODIFY_HARD_LIMIT_GREW},
         [] {
             // Two values are sent, but the operation carries only the hard limit's flag, so 9999
             // must not turn up as the soft limit.
             return std::vector<Element*>{Element::allocate_int64(7200), Element::allocate_int64(9999)};
         }},
        {"trace", {JOB_TRACE}, [] { return std::vector<Element*>{Element::allocate_int(1)}; }},
        {"not preemptable", {STEP_PREEMPTABLE}, [] { return std::vector<Element*>{Element::allocate_int(0)}; }},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(modify(id, c.ops, c.values()), 1) << log("ScheddLog");
    }
    // SIGKILL gives the schedd no chance to write on its way out, so what the queue holds now was
    // stored while it ran.
    stop(pid, SIGKILL);
    EXPECT_EQ(kept(job).size(), sizeof changes / sizeof changes[0]);

    pid = startSchedd();
    ASSERT_TRUE(resynchronised(job, [](JobStep& step) {
        StepVars& v = step.stepVars();
        EXPECT_STREQ(v.account().data(), "a9");
        EXPECT_STREQ(v.jobClass.data(), "short");
        EXPECT_EQ(cpus(step), 2u);
        EXPECT_EQ(v.wallClockLimit.hard(), 7200);
        EXPECT_EQ(v.wallClockLimit.soft(), 3600);
        EXPECT_EQ(v.wallClockLimitSubmitted.hard(), 7200);
        EXPECT_EQ(step.getTrace(), 1);
        EXPECT_FALSE(step.isPreemptable());
    })) << log("ScheddLog");
    stop(pid);
}

// Orders the schedd cannot keep are answered 0 (the central manager sends
// them again) and leave nothing behind; a peer that is no daemon of the
// cluster gets no answer at all.
TEST_F(ScheddModifyOrderTest, OrdersItCannotKeepAreRefused) {
    const pid_t pid = startSchedd();
    const int job = submit("#@ executable = /bin/true\n");
    ASSERT_GT(job, 0);
    auto account = [] { return std::vector<Element*>{Element::allocate_string(string("a9"))}; };
    // Four orders with one defect each: a step under another host name, a job number not given
    // out, an operation without its value, and a wall clock limit with one value where the
    // accepted order carried two.
    EXPECT_EQ(modify("elsewhere." + std::to_string(job) + ".0", {ACCOUNT_NO}, account()), 0);
    EXPECT_EQ(modify(stepId(job + 5), {ACCOUNT_NO}, account()), 0);
    EXPECT_EQ(modify(stepId(job), {ACCOUNT_NO}, {}), 0);
    EXPECT_EQ(modify(stepId(job), {WALL_CLOCK_LIMIT}, {Element::allocate_int64(7200)}), 0);

    const passwd* nobody = getpwnam("nobody");
    if (geteuid() == 0 && nobody) {
        // Encoded here: the child, forked beside the kit's threads, makes
        // system calls only.
        CvModifyParms parms(CMD_FROM_CM);
        parms.op_list.insert(ACCOUNT_NO);
        parms.addValue(Element::allocate_string(string("a9")));
        parms.step_list.insert(string(stepId(job).c_str()));
        CvStream out(XDR_ENCODE);
        TransactionHeader header;
        // The header names the central manager as the sender, so it is the user the child runs as
        // that sets this order apart.
        header.route = make_route_flag(JobModifyCmd, CV_XactCM, 3);
        header.host = official_hostname();
        ASSERT_TRUE(header.encode(out) && out.route(parms) && out.endofrecord(TRUE));
        const std::string request(out.memory_data(), out.memory_size());
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, (dir + "/Corv_schedd_stream").c_str(), sizeof addr.sun_path - 1);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t child = fork();
        if (child == 0) {
            close(fds[0]);
            // The group is changed first: once the process has given up root it may no longer
            // change its group.
            if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(3);
            const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(4);
            if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) _exit(5);
            char answer[64];
            const ssize_t got = read(fd, answer, sizeof answer);  // the end of the connection, or an answer
            _exit(write(fds[1], &got, sizeof got) == sizeof got ? 0 : 6);
        }
        // Were this copy of the write end left open, a child that exits without writing would
        // leave the read below waiting forever; closed, the read returns 0 and the assertion
        // fails.
        close(fds[1]);
        ssize_t got = -1;
        ASSERT_EQ(read(fds[0], &got, sizeof got), static_cast<ssize_t>(sizeof got));
        close(fds[0]);
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_LE(got, 0) << "a peer that is no daemon got an answer";
        EXPECT_TRUE(
            waitForLog(pid, "ScheddLog", "a modify order from a peer that is no daemon of the cluster is refused."))
            << log("ScheddLog");
    }
    // Checks the disk first, then the running schedd's own view of the job. The second check also
    // needs the job to be in the list, so a refused order must not have lost it.
    EXPECT_TRUE(kept(job).empty());
    EXPECT_TRUE(resynchronised(job, [](JobStep& step) { EXPECT_STRNE(step.stepVars().account().data(), "a9"); }));
    stop(pid);
}

}  // namespace
