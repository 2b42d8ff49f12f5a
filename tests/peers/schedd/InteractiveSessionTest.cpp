// An interactive session with the schedd: the job it hands over is kept as
// an interactive job (never preempted, its first step tried once when the
// wait is immediate), the step's changes travel over the session's own
// connection, and the job ends when the session closes.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <string>

#include "config/CvConfig.h"
#include "config/Machine.h"
#include "fwork/AllCommands.h"
#include "job/Job.h"
#include "job/JobCommandFile.h"
#include "job/JobManagement.h"
#include "job/JobStep.h"
#include "job/SessionFrame.h"
#include "InteractiveSessions.h"
#include "JobQueue.h"
#include "PeerKit.h"
#include "peers/DaemonFixture.h"
#include "support/Bounds.h"
#include "support/PlainXdr.h"
#include "support/ExecPlan.h"

namespace {

TEST(InteractiveSessions, OnlyTheFirstStepsChangesReachItsOpenSession) {
    InteractiveSessions sessions;
    auto channel = std::make_shared<SessionChannel>();
    ASSERT_TRUE(channel->usable());
    sessions.stepChanged(7, 0, "h.7.0", Step::STATE_RUNNING);   // before the session opened
    sessions.open(7, channel);
    sessions.stepStarting(7, 0, {string("m1"), string("m2"), string("m1")});
    sessions.stepStarting(7, 1, {string("other")});
    sessions.stepChanged(7, 1, "h.7.1", Step::STATE_RUNNING);
    sessions.stepChanged(8, 0, "h.8.0", Step::STATE_RUNNING);
    sessions.stepChanged(7, 0, "h.7.0", Step::STATE_RUNNING);
    sessions.stepChanged(7, 0, "h.7.0", Step::STATE_COMPLETED);
    pollfd p{channel->wakeFd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 0), 1) << "pushed events do not wake the session";
    const std::vector<SessionEvent> events = channel->take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::string(events[0].step_id.data()), "h.7.0");
    EXPECT_EQ(events[0].state, Step::STATE_RUNNING);
    ASSERT_EQ(events[0].hosts.size(), 3u);
    EXPECT_EQ(std::string(events[0].hosts[1].data()), "m2");
    EXPECT_EQ(events[1].state, Step::STATE_COMPLETED);
    EXPECT_TRUE(events[1].hosts.empty());
    EXPECT_EQ(poll(&p, 1, 0), 0) << "the wake-up outlived the events it announced";
    sessions.close(7);
    sessions.stepChanged(7, 0, "h.7.0", Step::STATE_REMOVED);
    EXPECT_TRUE(channel->take().empty());
}

TEST(SessionFrames, EachFrameIsReadWholeAndNothingBeyondIt) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    SessionEvent first, second;
    first.step_id = "h.1.0";
    first.state = Step::STATE_RUNNING;
    first.hosts = {string("m1"), string("m2")};
    second.step_id = "h.1.0";
    second.state = Step::STATE_REMOVED;
    const std::string both = encode_session_frame(first) + encode_session_frame(second);
    ASSERT_EQ(write(fds[1], both.data(), both.size()), static_cast<ssize_t>(both.size()));
    SessionEvent got;
    ASSERT_EQ(read_session_frame(fds[0], got), 1);
    EXPECT_EQ(got.state, Step::STATE_RUNNING);
    ASSERT_EQ(got.hosts.size(), 2u);
    EXPECT_EQ(std::string(got.hosts[0].data()), "m1");
    // the second frame is still on the descriptor, for the next poll
    pollfd p{fds[0], POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 1);
    ASSERT_EQ(read_session_frame(fds[0], got), 1);
    EXPECT_EQ(got.state, Step::STATE_REMOVED);
    // a frame claiming more than the limit, then the peer's end
    const unsigned char huge[4] = {0x7f, 0xff, 0xff, 0xff};
    ASSERT_EQ(write(fds[1], huge, sizeof huge), 4);
    EXPECT_EQ(read_session_frame(fds[0], got), -1);
    close(fds[1]);
    EXPECT_EQ(read_session_frame(fds[0], got), 0);
    close(fds[0]);
}

// The schedd as a process; the central manager a peer kit that takes
// every job and report.
class InteractiveSessionTest : public peer_test::DaemonFixture {
protected:
    void SetUp() override {
        DaemonFixture::SetUp();
        schedd = program("peers/schedd/Corv_schedd");
        chmod(dir.c_str(), 0755);
        useConfiguration("MACHINE_UPDATE_INTERVAL = 3600\n");
        cm = std::make_unique<PeerKit>(CV_XactCM);
        ASSERT_EQ(cm->listenUnix(dir + "/Corv_negotiator_stream"), 0);
        for (unsigned int code : {JobNewCmd, JobRemovedCmd}) cm->onCode(code, PeerReply::acknowledge(1));
    }
    void TearDown() override {
        cm.reset();
        CvConfig::clear_configuration();
        unsetenv("CORV_CONFIG");
        DaemonFixture::TearDown();
        Machine::clear_machine_table();
    }
    pid_t startSchedd() {
        const pid_t pid = start(schedd, {"Corv_schedd", "-f", "-c", dir});
        EXPECT_TRUE(waitForLog(pid, "ScheddLog", "Corv_schedd: started, 2 listeners open.")) << log("ScheddLog");
        return pid;
    }
    // The job of `text` as cvrun hands it over: parsed here, the first
    // step marked immediate when asked.
    int request(JobManagement& jm, const std::string& text, bool immediate) {
        Vector<string> errors;
        Job* job = cv_parse_string(text.c_str(), errors);
        EXPECT_NE(job, nullptr);
        if (!job) return -100;
        UiLink<JobStep>* link = nullptr;
        JobStep* step = job->getFirstJobStep(link);
        if (immediate) step->flags(step->flags() | Step::FLAG_IMMEDIATE);
        jm.sessionType(JobManagement::INTERACTIVE_CVRUN_SESSION);
        const int rc = jm.request(job, text.c_str());
        job->rel_ref(__PRETTY_FUNCTION__);
        return rc;
    }
    // The first step of the job the central manager was handed, and the
    // job's step type.
    static void firstStepOf(const std::shared_ptr<const PeerTransaction>& sent, bool& preemptable, bool& immediate,
                            int& step_type) {
        ASSERT_NE(sent, nullptr);
        ASSERT_FALSE(sent->payload.elements.empty());
        Job* job = dynamic_cast<Job*>(sent->payload.elements[0].get());
        ASSERT_NE(job, nullptr) << sent->payload.describe();
        step_type = job->stepType();
        UiLink<JobStep>* link = nullptr;
        JobStep* step = job->getFirstJobStep(link);
        ASSERT_NE(step, nullptr);
        preemptable = step->isPreemptable();
        immediate = step->immediate();
    }
    // cvrun as a child, its standard error read into `err` once it ended.
    struct Cvrun {
        pid_t pid = -1;
        int err_fd = -1;
    };
    Cvrun startCvrun(const std::vector<std::string>& args) {
        int err[2];
        EXPECT_EQ(pipe(err), 0);
        std::vector<std::string> argv{"cvrun"};
        argv.insert(argv.end(), args.begin(), args.end());
        const test_support::ExecPlan plan(program("commands/cvrun"), argv);
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(err[1], 2);
            close(err[0]);
            plan.exec();
        }
        close(err[1]);
        return {pid, err[0]};
    }
    // Its exit status, or 128 and the signal that ended it.
    static int finish(const Cvrun& c, std::string& err) {
        char buffer[4096];
        for (ssize_t n; (n = read(c.err_fd, buffer, sizeof buffer)) > 0;) err.append(buffer, n);
        close(c.err_fd);
        int status = 0;
        waitpid(c.pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::string removedStep() {
        auto removed = cm->waitFor(JobRemovedCmd, test_support::scaledMs(20000));
        if (!removed) return "";
        plain_xdr::Reader in(removed->payload.bytes);
        std::string id;
        return in.text(id) ? id : "";
    }

    std::string stepId(int job) const {
        return std::string(official_hostname().data()) + "." + std::to_string(job) + ".0";
    }

    std::string schedd;
    std::unique_ptr<PeerKit> cm;
};

TEST_F(InteractiveSessionTest, TheJobIsNeverPreemptedAndEndsWithItsSession) {
    const pid_t pid = startSchedd();
    const std::string text = "#@ initialdir = " + dir + "\n#@ queue\n";
    const struct {
        bool immediate;
    } cases[] = {{true}, {false}};
    int expected_number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.immediate ? "immediate" : "waiting");
        JobManagement jm;
        ASSERT_EQ(request(jm, text, c.immediate), 0) << (jm.messages().empty() ? "" : jm.messages()[0].data());
        EXPECT_EQ(jm.jobNumber(), ++expected_number);
        EXPECT_EQ(jm.checkSchedd(), 0);
        bool preemptable = true, immediate = !c.immediate;
        int step_type = Job::BATCH;
        firstStepOf(cm->waitFor(JobNewCmd, test_support::scaledMs(20000)), preemptable, immediate, step_type);
        EXPECT_FALSE(preemptable);
        EXPECT_EQ(step_type, Job::INTERACTIVE);
        EXPECT_EQ(immediate, c.immediate);
        // nothing changed yet: the wait times out rather than inventing an event
        EXPECT_EQ(jm.event(50), JobManagement::TIMER_EVENT);
        jm.close();
        auto removed = cm->waitFor(JobRemovedCmd, test_support::scaledMs(20000));
        ASSERT_NE(removed, nullptr) << log("ScheddLog");
        plain_xdr::Reader in(removed->payload.bytes);
        std::string id;
        ASSERT_TRUE(in.text(id));
        EXPECT_EQ(id, stepId(jm.jobNumber()));
        EXPECT_TRUE(waitForLog(pid, "ScheddLog",
                               "interactive session of job " + std::to_string(jm.jobNumber()) + " closed."))
            << log("ScheddLog");
    }
    stop(pid);
}

TEST_F(InteractiveSessionTest, AnInteractiveJobThatLostItsScheddEndsAtTheRestart) {
    pid_t pid = startSchedd();
    JobManagement jm;
    ASSERT_EQ(request(jm, "#@ initialdir = " + dir + "\n#@ queue\n", true), 0);
    ASSERT_NE(cm->waitFor(JobNewCmd, test_support::scaledMs(20000)), nullptr);
    stop(pid, SIGKILL);
    EXPECT_EQ(jm.event(test_support::scaledMs(20000)), JobManagement::ERROR_EVENT);
    {
        JobQueue q;
        std::string error;
        ASSERT_TRUE(q.open(dir + "/job_queue.db", error)) << error;
        QueuedJob kept;
        ASSERT_TRUE(q.find(1, kept));
        EXPECT_EQ(kept.interactive, INTERACTIVE_JOB | INTERACTIVE_IMMEDIATE);
    }
    pid = startSchedd();
    auto removed = cm->waitFor(JobRemovedCmd, test_support::scaledMs(20000));
    ASSERT_NE(removed, nullptr) << log("ScheddLog");
    plain_xdr::Reader in(removed->payload.bytes);
    std::string id;
    ASSERT_TRUE(in.text(id));
    EXPECT_EQ(id, stepId(1));
    EXPECT_NE(log("ScheddLog").find("interactive job 1 lost its session with the last run; it ends."),
              std::string::npos);
    stop(pid);
}

TEST_F(InteractiveSessionTest, CvrunGivesUpAfterItsWaitAndItsJobEndsWithIt) {
    const pid_t pid = startSchedd();
    const Cvrun c = startCvrun({"-w", "1", "-k", "initialdir=" + dir});
    bool preemptable = true, immediate = true;
    int step_type = Job::BATCH;
    firstStepOf(cm->waitFor(JobNewCmd, test_support::scaledMs(20000)), preemptable, immediate, step_type);
    EXPECT_EQ(step_type, Job::INTERACTIVE);
    EXPECT_FALSE(preemptable);
    EXPECT_FALSE(immediate);
    std::string err;
    EXPECT_EQ(finish(c, err), 255);
    EXPECT_EQ(err, "cvrun: 2544-254 Resources could not be allocated within the 1 second time limit.\n");
    EXPECT_EQ(removedStep(), stepId(1)) << log("ScheddLog");
    stop(pid);
}

TEST_F(InteractiveSessionTest, ASignalWhileCvrunWaitsEndsItAndItsJob) {
    const pid_t pid = startSchedd();
    const struct {
        int sig;
        std::vector<std::string> wait;
        bool immediate;
    } cases[] = {{SIGTERM, {"-w", "unlimited"}, false}, {SIGINT, {}, true}, {SIGQUIT, {"-w", "600"}, false}};
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sig);
        std::vector<std::string> args = c.wait;
        args.insert(args.end(), {"-k", "initialdir=" + dir});
        const Cvrun run = startCvrun(args);
        bool preemptable = true, immediate = !c.immediate;
        int step_type = Job::BATCH;
        firstStepOf(cm->waitFor(JobNewCmd, test_support::scaledMs(20000)), preemptable, immediate, step_type);
        EXPECT_EQ(immediate, c.immediate);
        // the job was handed over only after the session opened: cvrun waits
        ASSERT_TRUE(waitForLog(pid, "ScheddLog", "interactive session of job " + std::to_string(++number) + " open."));
        kill(run.pid, c.sig);
        std::string err;
        EXPECT_EQ(finish(run, err), 128 + SIGKILL);
        EXPECT_EQ(err, "");
        EXPECT_EQ(removedStep(), stepId(number)) << log("ScheddLog");
    }
    stop(pid);
}

TEST_F(InteractiveSessionTest, RefusedRequestsSayWhyAndKeepNoSession) {
    JobManagement unreached;
    EXPECT_EQ(request(unreached, "#@ queue\n", false), JobManagement::REQUEST_NOT_SENT);
    EXPECT_EQ(unreached.eventFd(), -1);
    const pid_t pid = startSchedd();
    JobManagement batch;
    batch.sessionType(JobManagement::BATCH_SESSION);
    const std::string text = "#@ queue\n";
    EXPECT_EQ(batch.request(nullptr, text.c_str()), JobManagement::REQUEST_REFUSED);
    ASSERT_EQ(batch.messages().size(), 1u);
    EXPECT_EQ(std::string(batch.messages()[0].data()), "the schedd serves no session of that kind");
    EXPECT_EQ(batch.eventFd(), -1);
    JobManagement bad;
    bad.sessionType(JobManagement::INTERACTIVE_CVRUN_SESSION);
    const std::string wrong = "#@ job_type = sideways\n#@ queue\n";
    EXPECT_EQ(bad.request(nullptr, wrong.c_str()), JobManagement::REQUEST_REFUSED);
    ASSERT_FALSE(bad.messages().empty());
    EXPECT_NE(std::string(bad.messages()[0].data()).find("sideways"), std::string::npos);
    EXPECT_EQ(cm->waitFor(JobNewCmd, 0), nullptr);
    stop(pid);
}

TEST_F(InteractiveSessionTest, ASessionWhoseScheddStopsEndsInsteadOfWaiting) {
    const pid_t pid = startSchedd();
    JobManagement jm;
    ASSERT_EQ(request(jm, "#@ initialdir = " + dir + "\n#@ queue\n", false), 0);
    ASSERT_NE(cm->waitFor(JobNewCmd, test_support::scaledMs(20000)), nullptr);
    stop(pid);
    EXPECT_EQ(jm.event(test_support::scaledMs(20000)), JobManagement::ERROR_EVENT);
    EXPECT_NE(jm.checkSchedd(), 0);
}

}  // namespace
