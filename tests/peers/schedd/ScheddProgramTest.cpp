#include <gtest/gtest.h>

#include <poll.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>

#include "fwork/AllCommands.h"
#include "fwork/RouteWords.h"
#include "config/ConfigKeywords.h"
#include "config/CvConfig.h"
#include "config/CvMachine.h"
#include "config/Machine.h"
#include "sdo/CvStream.h"
#include "sdo/Element.h"
#include "job/CvError.h"
#include "job/Job.h"
#include "job/JobManagement.h"
#include "job/SubmitCall.h"
#include "JobQueue.h"
#include "PeerKit.h"
#include "peers/DaemonFixture.h"
#include "support/Bounds.h"
#include "support/Sockets.h"
#include "support/ForkAlone.h"
#include "support/ChildRequest.h"

namespace {

std::string ownUserName() {
    passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "";
}

// The job queue's write lock, held by this process while it lives: the
// schedd's commits wait for it, and give up after the queue's busy time-out.
class QueueWriteLock {
public:
    explicit QueueWriteLock(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return;
        sqlite3_busy_timeout(db_, 10000);
        held_ = sqlite3_exec(db_, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~QueueWriteLock() {
        if (held_) sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
    }
    QueueWriteLock(const QueueWriteLock&) = delete;
    QueueWriteLock& operator=(const QueueWriteLock&) = delete;
    bool held() const { return held_; }

private:
    sqlite3* db_ = nullptr;
    bool held_ = false;
};

// The number of the job a JobNew carried; -1 when it carried none.
long jobNumberOf(const std::shared_ptr<const PeerTransaction>& sent) {
    if (!sent || sent->payload.elements.empty()) return -1;
    const Job* job = dynamic_cast<const Job*>(sent->payload.elements[0].get());
    return job ? job->number() : -1;
}

// The numbers of every job a JobNew carried, in their order.
std::vector<long> jobNumbersOf(const PeerTransaction& sent) {
    std::vector<long> numbers;
    for (const PeerElement& e : sent.payload.elements)
        if (const Job* job = dynamic_cast<const Job*>(e.get())) numbers.push_back(job->number());
    return numbers;
}
std::vector<long> jobNumbersOf(const std::shared_ptr<const PeerTransaction>& sent) {
    return sent ? jobNumbersOf(*sent) : std::vector<long>();
}

constexpr const char* kGoodJob =
    "#!/bin/sh\n"
    "#@ job_name = hello\n"
    "#@ executable = /bin/echo\n"
    "#@ arguments = hello world\n"
    "#@ output = hello.out\n"
    "#@ queue\n";

class ScheddProgramTest : public peer_test::DaemonFixture {
protected:
    void SetUp() override {
        DaemonFixture::SetUp();
        schedd = program("peers/schedd/Corv_schedd");
        ASSERT_EQ(access(schedd.c_str(), X_OK), 0) << schedd;
        useConfiguration();
    }
    void TearDown() override {
        CvConfig::clear_configuration();
        unsetenv("CORV_CONFIG");
        DaemonFixture::TearDown();
        Machine::clear_machine_table();   // the kits put this host in it
    }

    pid_t startSchedd() {
        const size_t from = log("ScheddLog").size();
        const pid_t pid = start(schedd, {"Corv_schedd", "-f", "-c", dir});
        EXPECT_TRUE(waitForLog(pid, "ScheddLog", "Corv_schedd: started, 2 listeners open.", from)) << log("ScheddLog");
        return pid;
    }

    std::string writeJob(const char* name, const char* text) {
        const std::string path = dir + "/" + name;
        std::ofstream(path) << text;
        return path;
    }

    // Submits `path`; answers the call's result, with the job number or the
    // error's text.
    int submit(const std::string& path, int& number, std::string& error) {
        JobManagement* jm = nullptr;
        Job* job = nullptr;
        CvError* err = nullptr;
        const int rc = cv_submit_xtnd(path.c_str(), &jm, &job, nullptr, nullptr, 10, nullptr, &err, 1);
        number = job ? job->number() : -1;
        if (job) job->rel_ref(__PRETTY_FUNCTION__);
        delete jm;
        error = err ? err->text().data() : "";
        delete err;
        return rc;
    }

    // `submitters` processes submit `path` over and over; once `before` of
    // them were answered the schedd `pid` is killed. Answers every number
    // answered, those on their way at the kill too.
    std::vector<int> submitUntilKilled(pid_t pid, const std::string& path, int submitters, size_t before) {
        int pipe_fds[2];
        if (pipe(pipe_fds) != 0) return {};
        std::vector<pid_t> children;
        for (int i = 0; i < submitters; ++i) {
            const pid_t child = test_support::forkAlone();
            if (child == 0) {
                // The first failed call (the schedd is gone) ends a submitter.
                close(pipe_fds[0]);
                for (;;) {
                    int number = 0;
                    std::string error;
                    if (submit(path, number, error) != 0) _exit(0);
                    if (write(pipe_fds[1], &number, sizeof number) != static_cast<ssize_t>(sizeof number)) _exit(1);
                }
            }
            if (child > 0) children.push_back(child);
        }
        close(pipe_fds[1]);
        std::vector<int> answers;
        const auto deadline = std::chrono::steady_clock::now() + test_support::scaledBound(std::chrono::seconds(60));
        bool killed = false;
        for (int number = 0; std::chrono::steady_clock::now() < deadline;) {
            if (!killed && answers.size() >= before) {
                stop(pid, SIGKILL);  // while the submitters keep coming: amid a batch
                killed = true;
            }
            pollfd ready{pipe_fds[0], POLLIN, 0};
            if (poll(&ready, 1, 100) <= 0) continue;
            if (read(pipe_fds[0], &number, sizeof number) != static_cast<ssize_t>(sizeof number)) break;
            answers.push_back(number);
        }
        close(pipe_fds[0]);
        if (!killed) stop(pid, SIGKILL);
        for (pid_t child : children) {
            int status = 0;
            waitpid(child, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        return answers;
    }

    // Submits `count` jobs of `path`; answers their numbers.
    std::vector<long> submitJobs(const std::string& path, int count) {
        std::vector<long> numbers;
        for (int i = 0; i < count; ++i) {
            int number = 0;
            std::string error;
            EXPECT_EQ(submit(path, number, error), 0) << error;
            numbers.push_back(number);
        }
        return numbers;
    }

    // The jobs the queue holds marked handed over.
    std::set<long> markedHandedOver() {
        std::set<long> marked;
        for (const QueuedJob& job : queued())
            if (job.handed_over) marked.insert(job.number);
        return marked;
    }

    static std::string handedLine(long number) {
        return "Corv_schedd: job " + std::to_string(number) + " handed to the central manager.";
    }

    std::vector<QueuedJob> queued() {
        JobQueue q;
        std::string error;
        EXPECT_TRUE(q.open(dir + "/job_queue.db", error)) << error;
        return q.pending();
    }

    std::string schedd;
};

// The job is committed before its number comes back: a schedd killed right
// after the answer still has it on disk, with the owner the connection
// proved; a restarted schedd numbers the next job after it.
TEST_F(ScheddProgramTest, SubmittedJobIsOnDiskBeforeItsNumberReturnsAndNumbersGoOn) {
    pid_t pid = startSchedd();
    int number = 0;
    std::string error;
    ASSERT_EQ(submit(writeJob("job.cmd", kGoodJob), number, error), 0) << error;
    EXPECT_EQ(number, 1);
    stop(pid, SIGKILL);

    std::vector<QueuedJob> jobs = queued();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].number, 1);
    EXPECT_EQ(jobs[0].owner_uid, geteuid());
    EXPECT_EQ(jobs[0].owner, ownUserName());
    EXPECT_EQ(jobs[0].command_file, kGoodJob);
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(jobs[0].initial_dir, cwd);
    EXPECT_FALSE(jobs[0].environment.empty());

    pid = startSchedd();
    EXPECT_NE(log("ScheddLog").find("Corv_schedd: 1 jobs in the queue."), std::string::npos) << log("ScheddLog");
    ASSERT_EQ(submit(writeJob("job.cmd", kGoodJob), number, error), 0) << error;
    EXPECT_EQ(number, 2);
    const int status = stop(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Submitters that come at once share the schedd's commits. A schedd killed
// while they come loses none whose number was answered and answered none
// that was not on disk: after each kill every answered number is queued,
// each once, and the restarted schedd numbers the next job after them.
// (A kill loses no data the schedd had handed to the kernel, so only an
// answer that goes before its batch's commit is written can be caught;
// several kills give it several chances to be.)
TEST_F(ScheddProgramTest, KillsAmidConcurrentSubmissionsLoseNoAnsweredJob) {
    constexpr int kSubmitters = 8, kKills = 12;
    constexpr size_t kAnswersBeforeAKill = 24;
    // Large jobs (comment lines after the queue statement): a batch takes a
    // while to reach the disk, so a kill may land inside the commit of one.
    std::string large = kGoodJob;
    for (int line = 0; line < 2000; ++line) large += "# " + std::string(98, 'x') + "\n";
    const std::string path = writeJob("job.cmd", large.c_str());
    std::set<int> answered;
    for (int kill = 0; kill < kKills; ++kill) {
        const pid_t pid = startSchedd();
        std::vector<int> answers = submitUntilKilled(pid, path, kSubmitters, kAnswersBeforeAKill);
        ASSERT_GE(answers.size(), kAnswersBeforeAKill) << log("ScheddLog");
        std::set<long> on_disk;
        for (const QueuedJob& job : queued()) on_disk.insert(job.number);
        for (int number : answers) {
            EXPECT_TRUE(on_disk.count(number)) << "job " << number << " was answered and is not in the queue";
            EXPECT_TRUE(answered.insert(number).second) << "job number " << number << " was answered twice";
        }
        if (HasFailure()) return;
    }
    const size_t from = log("ScheddLog").size();
    const pid_t pid = startSchedd();
    const size_t queued_jobs = queued().size();
    EXPECT_NE(log("ScheddLog").find("Corv_schedd: " + std::to_string(queued_jobs) + " jobs in the queue.", from),
              std::string::npos);
    int next = 0;
    std::string error;
    ASSERT_EQ(submit(path, next, error), 0) << error;
    EXPECT_GT(next, *answered.rbegin());
    stop(pid);
}

// A job command file the parser refuses comes back with the parser's lines
// and is not queued.
TEST_F(ScheddProgramTest, ParseErrorsReturnWithTheirLines) {
    const pid_t pid = startSchedd();
    int number = 0;
    std::string error;
    EXPECT_NE(submit(writeJob("bad.cmd", "#!/bin/sh\n#@ no_such_keyword = 1\n#@ queue\n"), number, error), 0);
    EXPECT_NE(error.find("line 2:"), std::string::npos) << error;
    EXPECT_TRUE(queued().empty());
    stop(pid);
}

// Garbage on the socket ends that connection only: the next submission is
// served.
TEST_F(ScheddProgramTest, MalformedSubmissionEndsOnlyItsConnection) {
    const pid_t pid = startSchedd();
    const int fd = connect_unix(dir + "/" + SCHEDD_UNIX_SOCKET_NAME);
    ASSERT_GE(fd, 0) << strerror(errno);
    // a record of a header with JobArrivedCmd, then a huge environment count
    const unsigned char junk[] = {0x80, 0, 0, 0x1c, 0, 0, 0, 34,   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                  0,    0, 0, 10,   0, 0, 0, 0,    0, 0, 0, 0};
    ASSERT_EQ(write(fd, junk, sizeof junk), static_cast<ssize_t>(sizeof junk));
    char c;
    EXPECT_LE(read(fd, &c, 1), 0);   // the schedd ends the connection
    close(fd);
    int number = 0;
    std::string error;
    EXPECT_EQ(submit(writeJob("job.cmd", kGoodJob), number, error), 0) << error;
    EXPECT_EQ(number, 1);
    const int status = stop(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A new job goes to the central manager as a job element and the integer
// that ends the list. Until the central manager answers 1 the job is kept:
// a schedd killed while it waits for the answer sends it again after its
// restart, and once answered, never again.
TEST_F(ScheddProgramTest, NewJobsAreHandedToTheCentralManagerOnceAcrossAKill) {
    PeerKit cm(CV_XactCM);
    ASSERT_EQ(cm.listenUnix(dir + "/Corv_negotiator_stream"), 0);
    pid_t pid = startSchedd();
    int number = 0;
    std::string error;
    ASSERT_EQ(submit(writeJob("job.cmd", kGoodJob), number, error), 0) << error;
    auto sent = cm.waitFor(JobNewCmd, test_support::scaledMs(20000));
    ASSERT_NE(sent, nullptr) << log("ScheddLog");
    EXPECT_EQ(sent->payload.describe(), "context Job, int 0");
    EXPECT_EQ(sent->uid, geteuid());
    stop(pid, SIGKILL);   // before any answer
    ASSERT_EQ(queued().size(), 1u);
    EXPECT_FALSE(queued()[0].handed_over);

    cm.onCode(JobNewCmd, PeerReply::acknowledge(1));
    pid = startSchedd();
    EXPECT_NE(log("ScheddLog").find("Corv_schedd: 1 jobs to hand to the central manager."), std::string::npos);
    ASSERT_NE(cm.waitFor(JobNewCmd, test_support::scaledMs(20000)), nullptr) << log("ScheddLog");
    EXPECT_TRUE(waitForLog(pid, "ScheddLog", "Corv_schedd: job 1 handed to the central manager.")) << log("ScheddLog");
    stop(pid);
    EXPECT_TRUE(queued()[0].handed_over);

    const size_t from = log("ScheddLog").size();
    pid = startSchedd();
    EXPECT_NE(log("ScheddLog").find("Corv_schedd: 0 jobs to hand to the central manager.", from), std::string::npos);
    const int status = stop(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// An answer other than 1 keeps the job; it goes again after the retry delay.
TEST_F(ScheddProgramTest, AJobTheCentralManagerDidNotTakeIsSentAgain) {
    PeerKit cm(CV_XactCM);
    ASSERT_EQ(cm.listenUnix(dir + "/Corv_negotiator_stream"), 0);
    cm.onCode(JobNewCmd, PeerReply::acknowledge(0));
    const pid_t pid = startSchedd();
    int number = 0;
    std::string error;
    ASSERT_EQ(submit(writeJob("job.cmd", kGoodJob), number, error), 0) << error;
    ASSERT_NE(cm.waitFor(JobNewCmd, test_support::scaledMs(20000)), nullptr) << log("ScheddLog");
    EXPECT_TRUE(waitForLog(pid, "ScheddLog", "the central manager answered 0 to job 1; it is kept.")) << log("ScheddLog");
    cm.onCode(JobNewCmd, PeerReply::acknowledge(1));
    ASSERT_NE(cm.waitFor(JobNewCmd, test_support::scaledMs(30000)), nullptr) << log("ScheddLog");
    EXPECT_TRUE(waitForLog(pid, "ScheddLog", "Corv_schedd: job 1 handed to the central manager.")) << log("ScheddLog");
    stop(pid);
}

// The answer 1 hands a job over, and its mark in the queue rides a later
// commit while the next job goes. Held here, the queue's write lock keeps
// both marks off the disk: the schedd killed once both jobs were taken has
// logged neither as handed over, its next start sends each again, once, and
// marks it; the start after that sends nothing. (The central manager takes
// a job sent again once: tests/cm/StepArrivalTest.cpp.)
TEST_F(ScheddProgramTest, AJobTakenWhoseMarkWasNotOnDiskAtAKillIsSentAgainOnce) {
    PeerKit cm(CV_XactCM);  // not listening yet: the jobs wait in the queue to it
    pid_t pid = startSchedd();
    const std::string path = writeJob("job.cmd", kGoodJob);
    std::set<long> submitted;
    for (int i = 0; i < 2; ++i) {
        int number = 0;
        std::string error;
        ASSERT_EQ(submit(path, number, error), 0) << error;
        submitted.insert(number);
    }
    {
        QueueWriteLock lock(dir + "/job_queue.db");
        ASSERT_TRUE(lock.held());
        cm.onCode(JobNewCmd, PeerReply::acknowledge(1));
        ASSERT_EQ(cm.listenUnix(dir + "/Corv_negotiator_stream"), 0);
        std::set<long> taken;
        while (taken != submitted) {
            const auto sent = cm.waitFor(JobNewCmd, test_support::scaledMs(30000));
            ASSERT_NE(sent, nullptr) << log("ScheddLog");
            for (long number : jobNumbersOf(sent)) EXPECT_TRUE(taken.insert(number).second) << number;
        }
        stop(pid, SIGKILL);
    }
    EXPECT_EQ(log("ScheddLog").find("handed to the central manager."), std::string::npos) << log("ScheddLog");
    for (const QueuedJob& job : queued()) EXPECT_FALSE(job.handed_over) << job.number;

    size_t from = log("ScheddLog").size();
    pid = startSchedd();
    EXPECT_NE(log("ScheddLog").find("Corv_schedd: 2 jobs to hand to the central manager.", from), std::string::npos);
    for (long number : submitted)
        EXPECT_TRUE(waitForLog(pid, "ScheddLog",
                               "Corv_schedd: job " + std::to_string(number) + " handed to the central manager.", from))
            << log("ScheddLog");
    stop(pid);
    std::multiset<long> sent_again;
    for (const auto& t : cm.received())
        if (t->code == JobNewCmd)
            for (long number : jobNumbersOf(t)) sent_again.insert(number);
    for (long number : submitted) EXPECT_EQ(sent_again.count(number), 2u) << "job " << number;
    for (const QueuedJob& job : queued()) EXPECT_TRUE(job.handed_over) << job.number;

    from = log("ScheddLog").size();
    pid = startSchedd();
    EXPECT_NE(log("ScheddLog").find("Corv_schedd: 0 jobs to hand to the central manager.", from), std::string::npos);
    stop(pid);
}

// Jobs that wait for the central manager go in one JobNew, each job once
// and in their order, and each is marked and logged once the list was
// answered 1; a job that comes alone later goes at once in a JobNew of its
// own, not held for a list to fill.
TEST_F(ScheddProgramTest, JobsWaitingGoInOneJobNewAndALaterLoneJobGoesAtOnce) {
    PeerKit cm(CV_XactCM);  // not listening yet: the jobs wait
    const pid_t pid = startSchedd();
    const std::string path = writeJob("job.cmd", kGoodJob);
    const std::vector<long> submitted = submitJobs(path, 3);
    cm.onCode(JobNewCmd, PeerReply::acknowledge(1));
    ASSERT_EQ(cm.listenUnix(dir + "/Corv_negotiator_stream"), 0);
    const auto list = cm.waitFor(JobNewCmd, test_support::scaledMs(30000));
    ASSERT_NE(list, nullptr) << log("ScheddLog");
    EXPECT_EQ(list->payload.describe(), "context Job, context Job, context Job, int 0");
    EXPECT_EQ(jobNumbersOf(list), submitted);
    for (long number : submitted) EXPECT_TRUE(waitForLog(pid, "ScheddLog", handedLine(number))) << log("ScheddLog");

    const std::vector<long> lone = submitJobs(path, 1);
    const auto alone = cm.waitFor(JobNewCmd, test_support::scaledMs(20000));
    ASSERT_NE(alone, nullptr) << log("ScheddLog");
    EXPECT_EQ(jobNumbersOf(alone), lone);
    EXPECT_TRUE(waitForLog(pid, "ScheddLog", handedLine(lone[0]))) << log("ScheddLog");
    stop(pid);
    int job_news = 0;
    for (const auto& t : cm.received()) job_news += t->code == JobNewCmd;
    EXPECT_EQ(job_news, 2) << log("ScheddLog");
    EXPECT_EQ(markedHandedOver(), (std::set<long>{submitted[0], submitted[1], submitted[2], lone[0]}));
}

// The central manager answers a list whole: one job it does not take (here
// the middle one, answered 0 wherever it goes) leaves its list unanswered.
// The list's jobs then go again one by one at once, so the others are taken
// and marked, each once, while the refused one is kept, unmarked, and goes
// alone again after the retry delay.
TEST_F(ScheddProgramTest, AJobRefusedInAListDoesNotHoldTheListsOtherJobs) {
    PeerKit cm(CV_XactCM);
    const pid_t pid = startSchedd();
    const std::vector<long> submitted = submitJobs(writeJob("job.cmd", kGoodJob), 3);
    const long refused = submitted[1];
    cm.onCode(JobNewCmd, [refused](const PeerTransaction& t) {
        const std::vector<long> jobs = jobNumbersOf(t);
        const bool refuse = std::find(jobs.begin(), jobs.end(), refused) != jobs.end();
        return PeerReply::acknowledge(refuse ? 0 : 1);
    });
    ASSERT_EQ(cm.listenUnix(dir + "/Corv_negotiator_stream"), 0);
    const std::vector<std::vector<long>> expected = {
        submitted, {submitted[0]}, {submitted[1]}, {submitted[2]}, {submitted[1]}};
    for (const std::vector<long>& jobs : expected) {
        const auto sent = cm.waitFor(JobNewCmd, test_support::scaledMs(30000));
        ASSERT_NE(sent, nullptr) << log("ScheddLog");
        EXPECT_EQ(jobNumbersOf(sent), jobs) << log("ScheddLog");
    }
    for (long number : {submitted[0], submitted[2]})
        EXPECT_TRUE(waitForLog(pid, "ScheddLog", handedLine(number))) << log("ScheddLog");
    EXPECT_TRUE(waitForLog(pid, "ScheddLog",
                           "the central manager answered 0 to job " + std::to_string(refused) + "; it is kept."));
    stop(pid);
    const std::string text = log("ScheddLog");
    EXPECT_EQ(text.find(handedLine(refused)), std::string::npos) << text;
    for (long number : {submitted[0], submitted[2]}) {
        const size_t first = text.find(handedLine(number));
        EXPECT_EQ(text.find(handedLine(number), first + 1), std::string::npos) << "job " << number;
    }
    EXPECT_EQ(markedHandedOver(), (std::set<long>{submitted[0], submitted[2]}));
}

// A schedd killed while the central manager reads a list (it has not
// answered) has marked none of its jobs: its next start sends each again,
// once, marks each once answered, and the start after that sends nothing.
TEST_F(ScheddProgramTest, AListUnansweredAtAKillIsSentAgainWhole) {
    PeerKit cm(CV_XactCM);  // answers nothing until the kill
    pid_t pid = startSchedd();
    const std::vector<long> submitted = submitJobs(writeJob("job.cmd", kGoodJob), 3);
    ASSERT_EQ(cm.listenUnix(dir + "/Corv_negotiator_stream"), 0);
    const auto list = cm.waitFor(JobNewCmd, test_support::scaledMs(30000));
    ASSERT_NE(list, nullptr) << log("ScheddLog");
    EXPECT_EQ(jobNumbersOf(list), submitted);
    stop(pid, SIGKILL);
    EXPECT_EQ(log("ScheddLog").find("handed to the central manager."), std::string::npos) << log("ScheddLog");
    EXPECT_TRUE(markedHandedOver().empty());

    cm.onCode(JobNewCmd, PeerReply::acknowledge(1));
    size_t from = log("ScheddLog").size();
    pid = startSchedd();
    EXPECT_NE(log("ScheddLog").find("Corv_schedd: 3 jobs to hand to the central manager.", from), std::string::npos);
    for (long number : submitted)
        EXPECT_TRUE(waitForLog(pid, "ScheddLog", handedLine(number), from)) << log("ScheddLog");
    stop(pid);
    std::multiset<long> sent;
    for (const auto& t : cm.received())
        if (t->code == JobNewCmd)
            for (long number : jobNumbersOf(t)) sent.insert(number);
    for (long number : submitted) EXPECT_EQ(sent.count(number), 2u) << "job " << number;
    EXPECT_EQ(markedHandedOver(), (std::set<long>(submitted.begin(), submitted.end())));

    from = log("ScheddLog").size();
    pid = startSchedd();
    EXPECT_NE(log("ScheddLog").find("Corv_schedd: 0 jobs to hand to the central manager.", from), std::string::npos);
    stop(pid);
}

// A job goes to the central manager only once it is committed: a
// submission that cannot commit (the queue's write lock is held here until
// the schedd gives up on it) is refused and sends nothing; the next one,
// committed, goes with the number its submitter learnt.
TEST_F(ScheddProgramTest, AJobGoesToTheCentralManagerOnlyOnceCommitted) {
    PeerKit cm(CV_XactCM);
    cm.onCode(JobNewCmd, PeerReply::acknowledge(1));
    ASSERT_EQ(cm.listenUnix(dir + "/Corv_negotiator_stream"), 0);
    const pid_t pid = startSchedd();
    const std::string path = writeJob("job.cmd", kGoodJob);
    int number = 0;
    std::string error;
    {
        QueueWriteLock lock(dir + "/job_queue.db");
        ASSERT_TRUE(lock.held());
        EXPECT_NE(submit(path, number, error), 0);
        EXPECT_TRUE(waitForLog(pid, "ScheddLog", "Corv_schedd: cannot store a job from")) << log("ScheddLog");
    }
    for (const auto& t : cm.received()) EXPECT_NE(t->code, static_cast<unsigned int>(JobNewCmd)) << log("ScheddLog");

    ASSERT_EQ(submit(path, number, error), 0) << error;
    EXPECT_EQ(jobNumberOf(cm.waitFor(JobNewCmd, test_support::scaledMs(20000))), number) << log("ScheddLog");
    stop(pid);
    const std::vector<QueuedJob> jobs = queued();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].number, number);
}

// The schedd's record reaches the collector port at start-up and again at
// the machine update interval, as a counted buffer holding its machine.
TEST_F(ScheddProgramTest, SendsItsRecordToTheCollectorAtTheInterval) {
    const char* munge = getenv("CORV_MUNGE_SOCKET");
    if (!munge || !*munge) GTEST_SKIP() << "CORV_MUNGE_SOCKET is not set";
    PeerKit collector(CV_XactCM);
    ASSERT_EQ(collector.listenTcp(collector_port), collector_port);
    collector.onCode(ScheddInfoTransaction, PeerReply::acknowledge(0));
    writeConfiguration(std::string("MUNGE_SOCKET = ") + munge + "\nMACHINE_UPDATE_INTERVAL = 1\n");
    CvConfig::clear_configuration();
    const pid_t pid = startSchedd();
    for (int i = 0; i < 2; ++i) {
        auto record = collector.waitFor(ScheddInfoTransaction, test_support::scaledMs(20000));
        ASSERT_NE(record, nullptr) << log("ScheddLog");
        EXPECT_EQ(route_daemon(record->route), static_cast<unsigned int>(CV_XactSchedd));
        const auto& bytes = record->payload.bytes;
        ASSERT_GE(bytes.size(), 8u);
        const size_t length = (size_t(bytes[0]) << 24) | (bytes[1] << 16) | (bytes[2] << 8) | bytes[3];
        EXPECT_EQ((length + 3) / 4 * 4 + 4, bytes.size());
        EXPECT_NE(std::string(bytes.begin(), bytes.end()).find(official_hostname().data()), std::string::npos);
    }
    const int status = stop(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Started as root with a daemon user configured, the schedd binds its
// listeners, then runs as that user; its queue stays writable.
TEST_F(ScheddProgramTest, StartedAsRootItRunsAsTheDaemonUserOnceItsListenersAreBound) {
    peer_test::TestUser user;
    if (!user.made) GTEST_SKIP() << "needs root and useradd to make a test user";
    writeConfiguration("DAEMON_USER = " + user.name + "\n");
    CvConfig::clear_configuration();
    readConfigurationHere();
    const pid_t pid = startSchedd();
    EXPECT_NE(log("ScheddLog").find("Corv_schedd: running as the daemon user " + user.name), std::string::npos)
        << log("ScheddLog");
    const std::string status = peer_test::readAll("/proc/" + std::to_string(pid) + "/status");
    const std::string uid = std::to_string(user.uid);
    EXPECT_NE(status.find("Uid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid), std::string::npos) << status;
    int number = 0;
    std::string error;
    ASSERT_EQ(submit(writeJob("job.cmd", kGoodJob), number, error), 0) << error << log("ScheddLog");
    EXPECT_EQ(number, 1);
    ASSERT_EQ(queued().size(), 1u);
    const int rc = stop(pid);
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << rc;
}

TEST_F(ScheddProgramTest, UnknownArgumentStopsTheStart) {
    const pid_t pid = start(schedd, {"Corv_schedd", "-x"});
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    forget(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
}

TEST_F(ScheddProgramTest, NoScheddIsReportedBySubmitCall) {
    int number = 0;
    std::string error;
    EXPECT_NE(submit(writeJob("job.cmd", kGoodJob), number, error), 0);
    EXPECT_NE(error.find("cannot reach the schedd"), std::string::npos) << error;
}

// The schedd state a schedd record (a counted buffer holding the machine
// in element form) reports, or -1 when it cannot be read.
int reportedScheddState(const PeerTransaction& record) {
    const auto& bytes = record.payload.bytes;
    if (bytes.size() < 4) return -1;
    const size_t length = (size_t(bytes[0]) << 24) | (bytes[1] << 16) | (bytes[2] << 8) | bytes[3];
    if (bytes.size() < 4 + length) return -1;
    std::vector<char> framed(bytes.begin(), bytes.begin() + static_cast<long>(4 + length));
    framed[0] = static_cast<char>(framed[0] | 0x80);  // the record's last fragment
    CvStream stream(framed.data(), framed.size());
    stream.decode();
    CvMachine machine;
    Element* into = &machine;
    return Element::route_decode(stream, into) ? machine.status().schedd_state : -1;
}

// The master's drain order: the schedd refuses new submissions, keeps what
// it holds and reports itself drained (no job) or draining (jobs held) to
// the central manager at once; resume takes submissions again. An order
// from an ordinary user is refused and changes nothing.
TEST_F(ScheddProgramTest, ADrainedScheddRefusesSubmissionsAndReportsItsState) {
    chmod(dir.c_str(), 0755);  // the ordinary user reaches the schedd's socket
    PeerKit cm(CV_XactCM);
    ASSERT_EQ(cm.listenUnix(dir + "/Corv_negotiator_stream"), 0);
    cm.onCode(JobNewCmd, PeerReply::acknowledge(1));
    cm.onCode(ScheddInfoTransaction, PeerReply::acknowledge(0));
    const pid_t pid = startSchedd();
    const int wait_ms = test_support::scaledMs(20000);
    auto nextState = [&] {
        auto record = cm.waitFor(ScheddInfoTransaction, wait_ms);
        return record ? reportedScheddState(*record) : -2;
    };
    ASSERT_EQ(nextState(), 0) << log("ScheddLog");
    const PeerAddress schedd_socket = PeerAddress::unixSocket(dir + "/Corv_schedd_stream");
    auto order = [&](unsigned code) { return PeerKit(CV_XactMaster).send(schedd_socket, code, {}, false).sent; };

    peer_test::TestUser user;
    if (user.made) {
        // The stand-in central manager's threads run: the child makes
        // system calls only, the order encoded before the fork.
        const ChildReply sent =
            request_from_child(user.uid, dir + "/Corv_schedd_stream", unix_request(DrainCmd, CV_XactMaster),
                               [](int, int) {}, test_support::scaledMs(20000), user.gid);
        ASSERT_TRUE(WIFEXITED(sent.status) && WEXITSTATUS(sent.status) == 0) << sent.status;
        EXPECT_TRUE(
            waitForLog(pid, "ScheddLog", "Corv_schedd: DrainCmd refused: only a daemon of the cluster may send it"))
            << log("ScheddLog");
        EXPECT_EQ(log("ScheddLog").find("Corv_schedd: drained;"), std::string::npos) << log("ScheddLog");
    }

    const struct {
        const char* name;
        unsigned order;
        int reported;  // the state the record that follows the order says
        bool accepts;
    } steps[] = {
        {"drained with an empty queue", DrainCmd, 1, false},
        {"resumed", ResumeCmd, 0, true},
        {"drained with the job just accepted", DrainCmd, 2, false},
    };
    int jobs = 0;
    for (const auto& c : steps) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(order(c.order));
        EXPECT_EQ(nextState(), c.reported) << log("ScheddLog");
        int number = 0;
        std::string error;
        const int rc = submit(writeJob("job.cmd", kGoodJob), number, error);
        if (c.accepts) {
            EXPECT_EQ(rc, 0) << error;
            ++jobs;
        } else {
            EXPECT_NE(rc, 0);
            EXPECT_NE(error.find("the schedd is drained and accepts no new jobs"), std::string::npos) << error;
        }
        EXPECT_EQ(queued().size(), static_cast<size_t>(jobs));
    }
    // The first record came from the start-up, every later one from an order.
    EXPECT_EQ(cm.waitFor(ScheddInfoTransaction, 0), nullptr);
    stop(pid);
}

}  // namespace
