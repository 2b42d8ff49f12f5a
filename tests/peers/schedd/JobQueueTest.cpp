#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "JobQueue.h"

namespace {

// While it lives no file of this process grows beyond `bytes`: a write
// past it fails (EFBIG, its signal ignored), as on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &before_);
        signal_before_ = signal(SIGXFSZ, SIG_IGN);
        rlimit limit = before_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &before_);
        signal(SIGXFSZ, signal_before_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit before_{};
    sighandler_t signal_before_ = SIG_DFL;
};

class JobQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/jobqueueXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }
    std::string path() const { return dir + "/q.db"; }
    // A statement on the queue's file from a connection of its own.
    void sql(const std::string& text) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path().c_str(), &db), SQLITE_OK);
        char* message = nullptr;
        EXPECT_EQ(sqlite3_exec(db, text.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
        sqlite3_free(message);
        sqlite3_close(db);
    }
    static QueuedStep step(long job, int number, const char* state) {
        QueuedStep s;
        s.id = "h." + std::to_string(job) + "." + std::to_string(number);
        s.job = job;
        s.number = number;
        s.state = state;
        return s;
    }
    std::string dir;
};

// Ended jobs move to the history; their numbers are not given again, even
// when the last job ended and the queue was reopened. Texts with quotes and
// NUL-free binary-looking values go in as bound values.
TEST_F(JobQueueTest, EndedJobsGoToHistoryAndNumbersAreNeverReused) {
    std::string error;
    {
        JobQueue q;
        ASSERT_TRUE(q.open(path(), error)) << error;
        QueuedJob a;
        a.owner = "o'brien\"; DROP TABLE jobs; --";
        a.command_file = "#@ queue\n";
        a.environment = {"A=1", "B=two words", "C="};
        EXPECT_EQ(q.add(a, "", "", error), 1);
        QueuedJob b = a;
        EXPECT_EQ(q.add(b, "", "", error), 2);
        EXPECT_TRUE(q.end(2, 0, "completed", error)) << error;
        EXPECT_FALSE(q.end(2, 0, "completed", error));   // not queued any more
        EXPECT_EQ(q.historyCount(2), 1);
        auto pending = q.pending();
        ASSERT_EQ(pending.size(), 1u);
        EXPECT_EQ(pending[0].owner, a.owner);
        EXPECT_EQ(pending[0].environment, a.environment);
        EXPECT_FALSE(pending[0].handed_over);
        EXPECT_TRUE(q.markHandedOver(1, error));
        EXPECT_FALSE(q.markHandedOver(7, error));
    }
    JobQueue q;
    ASSERT_TRUE(q.open(path(), error)) << error;
    EXPECT_TRUE(q.pending()[0].handed_over);
    QueuedJob c;
    c.owner = "x";
    EXPECT_EQ(q.add(c, "", "", error), 3);
}

// Several jobs marked in one write: each queued one is marked (and stays
// so after a reopening), the others are answered as unmarked in the order
// they were given, and the marked ones are the only ones changed.
TEST_F(JobQueueTest, SeveralJobsAreMarkedHandedOverInOneWrite) {
    struct Case {
        const char* name;
        std::vector<long> numbers;
        std::vector<long> unmarked;
    };
    // Jobs 1 to 4 are queued; job 2 ended.
    const std::vector<Case> cases = {
        {"none", {}, {}},
        {"one queued", {3}, {}},
        {"all queued, out of order", {4, 1, 3}, {}},
        {"an ended one between queued ones", {1, 2, 3}, {2}},
        {"never queued ones first and last", {9, 1, 2, 7}, {9, 2, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        std::system(("rm -f " + path() + "*").c_str());
        {
            JobQueue q;
            ASSERT_TRUE(q.open(path(), error)) << error;
            for (int i = 0; i < 4; ++i) {
                QueuedJob job;
                job.owner = "o";
                ASSERT_EQ(q.add(job, "", "", error), i + 1) << error;
            }
            ASSERT_TRUE(q.end(2, 0, "completed", error)) << error;
            std::vector<long> unmarked = {42};  // replaced, not added to
            ASSERT_TRUE(q.markHandedOver(c.numbers, unmarked, error)) << error;
            EXPECT_EQ(unmarked, c.unmarked);
        }
        JobQueue q;
        ASSERT_TRUE(q.open(path(), error)) << error;
        for (const QueuedJob& job : q.pending()) {
            const bool given = std::find(c.numbers.begin(), c.numbers.end(), job.number) != c.numbers.end();
            EXPECT_EQ(job.handed_over, given) << "job " << job.number;
        }
    }
}

// The queue's files are its owner's alone from their creation, whatever the
// process's umask; a file an earlier run left wider is narrowed before use.
TEST_F(JobQueueTest, TheQueueFilesAreCreatedForTheirOwnerAlone) {
    const mode_t old = umask(0);
    std::string error;
    {
        JobQueue q;
        EXPECT_TRUE(q.open(path(), error)) << error;
        umask(old);
        for (const char* suffix : {"", "-wal", "-shm"}) {
            struct stat st {};
            ASSERT_EQ(stat((path() + suffix).c_str(), &st), 0) << suffix;
            EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
        }
    }
    ASSERT_EQ(chmod(path().c_str(), 0644), 0);
    JobQueue q;
    EXPECT_TRUE(q.open(path(), error)) << error;
    struct stat st {};
    ASSERT_EQ(stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A job and its monitor program are stored together or not at all, and
// leave together when the job ends.
TEST_F(JobQueueTest, AJobAndItsMonitorProgramAreStoredInOneTransaction) {
    std::string error;
    JobQueue q;
    ASSERT_TRUE(q.open(path(), error)) << error;
    QueuedJob job;
    job.owner = "u";
    job.steps = 1;
    ASSERT_EQ(q.add(job, "/bin/monitor", "h:1:4:token", error), 1) << error;
    std::string program, arg;
    EXPECT_TRUE(q.findMonitor(1, program, arg));
    EXPECT_EQ(program, "/bin/monitor");
    EXPECT_EQ(arg, "h:1:4:token");
    ASSERT_TRUE(q.end(1, 0, "completed", error)) << error;
    EXPECT_FALSE(q.findMonitor(1, program, arg));

    // a monitor row that cannot be stored takes the job with it
    sql("CREATE TRIGGER refuse BEFORE INSERT ON monitors BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
    QueuedJob refused = job;
    EXPECT_EQ(q.add(refused, "/bin/monitor", "h:1:4:token", error), 0);
    EXPECT_NE(error.find("disk full"), std::string::npos) << error;
    EXPECT_TRUE(q.pending().empty());
    // the refused job's number was never given
    QueuedJob plain = job;
    EXPECT_EQ(q.add(plain, "", "", error), 2) << error;
}

// A job's unfinished steps are counted down by each step's first end
// (completed or removed), never by a start, a repeated end or a rewrite of
// an ended step; the outcome is read from its steps in their order.
TEST_F(JobQueueTest, EachStepsFirstEndCountsOffItsJobOnce) {
    std::string error;
    JobQueue q;
    ASSERT_TRUE(q.open(path(), error)) << error;
    QueuedJob job;
    job.owner = "u";
    job.steps = 3;
    ASSERT_EQ(q.add(job, "", "", error), 1) << error;
    const struct {
        int number;
        const char* state;
        int status;
        int unfinished;
    } changes[] = {
        {0, "starting", 0, 3}, {0, "running", 0, 3},   {0, "completed", 0, 2}, {0, "completed", 0, 2},
        {2, "completed", 256, 1}, {1, "starting", 0, 1}, {1, "removed", 0, 0},  {1, "removed", 0, 0},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(std::to_string(c.number) + " " + c.state);
        QueuedStep s = step(1, c.number, c.state);
        s.status = c.status;
        ASSERT_TRUE(q.putStep(s, error)) << error;
        EXPECT_EQ(q.unfinishedSteps(1), c.unfinished);
    }
    bool all_completed = true;
    int status = -1;
    q.stepOutcome(1, all_completed, status);
    EXPECT_FALSE(all_completed);
    EXPECT_EQ(status, 256);
    EXPECT_EQ(q.unfinishedSteps(9), -1);
    // only the starting and running steps are active
    ASSERT_TRUE(q.putStep(step(1, 5, "running"), error)) << error;
    const std::vector<QueuedStep> active = q.activeSteps();
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].number, 5);
}

// A step's report is stored with the change it reports, in its order, and
// kept until it is dropped; a report that cannot be stored leaves the step
// as it was, and neither survives alone.
TEST_F(JobQueueTest, AStepReportIsStoredWithItsChangeOrNotAtAll) {
    std::string error;
    {
        JobQueue q;
        ASSERT_TRUE(q.open(path(), error)) << error;
        QueuedJob job;
        job.owner = "u";
        job.steps = 2;
        ASSERT_EQ(q.add(job, "", "", error), 1) << error;
        ASSERT_TRUE(q.putStep(step(1, 0, "running"), error));
        ASSERT_TRUE(q.putStep(step(1, 1, "starting"), error));
        StepReport completed{0, 10, "h.1.0", 5, 256, ""};
        ASSERT_TRUE(q.putStep(step(1, 0, "completed"), &completed, error)) << error;
        StepReport rejected{0, 11, "h.1.1", 6, 0, "m1"};
        ASSERT_TRUE(q.dropStep("h.1.1", &rejected, error)) << error;
        EXPECT_LT(completed.sequence, rejected.sequence);
        EXPECT_GT(completed.sequence, 0);
    }
    JobQueue q;
    ASSERT_TRUE(q.open(path(), error)) << error;
    std::vector<StepReport> kept = q.reports();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].code, 10);
    EXPECT_EQ(kept[0].step_id, "h.1.0");
    EXPECT_EQ(kept[0].dispatch, 5);
    EXPECT_EQ(kept[0].value, 256);
    EXPECT_EQ(kept[1].machine, "m1");
    QueuedStep gone;
    EXPECT_FALSE(q.findStep("h.1.1", gone));
    EXPECT_TRUE(q.dropReport(kept[0].sequence, error)) << error;
    ASSERT_EQ(q.reports().size(), 1u);

    sql("CREATE TRIGGER refuse BEFORE INSERT ON reports BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
    StepReport lost{0, 9, "h.1.1", 7, 0, ""};
    EXPECT_FALSE(q.putStep(step(1, 1, "running"), &lost, error));
    EXPECT_FALSE(q.findStep("h.1.1", gone));
    EXPECT_FALSE(q.putStep(step(1, 1, "removed"), &lost, error));
    EXPECT_EQ(q.unfinishedSteps(1), 1);
    ASSERT_TRUE(q.putStep(step(1, 1, "running"), error));
    EXPECT_FALSE(q.dropStep("h.1.1", &lost, error));
    EXPECT_TRUE(q.findStep("h.1.1", gone));
}

// A queue file made before jobs counted their unfinished steps opens with
// its jobs uncounted until they are counted, less their ended steps; new
// jobs are counted as they come.
TEST_F(JobQueueTest, AQueueOfTheEarlierFormHasItsJobsStepsCounted) {
    sql("CREATE TABLE jobs (number INTEGER PRIMARY KEY AUTOINCREMENT, owner_uid INTEGER NOT NULL, owner TEXT NOT NULL,"
        " command_file TEXT NOT NULL, initial_dir TEXT NOT NULL, environment BLOB NOT NULL, queued INTEGER NOT NULL,"
        " handed_over INTEGER NOT NULL DEFAULT 0);"
        "CREATE TABLE steps (id TEXT PRIMARY KEY, job INTEGER NOT NULL, number INTEGER NOT NULL, state TEXT NOT NULL,"
        " dispatch INTEGER NOT NULL, machines BLOB NOT NULL, terminate INTEGER NOT NULL, status INTEGER NOT NULL);"
        "INSERT INTO jobs (owner_uid, owner, command_file, initial_dir, environment, queued) VALUES (0, 'u', '', '', '', 1);"
        "INSERT INTO steps VALUES ('h.1.0', 1, 0, 'completed', 0, '', -1, 0), ('h.1.1', 1, 1, 'running', 0, '', -1, 0);");
    std::string error;
    JobQueue q;
    ASSERT_TRUE(q.open(path(), error)) << error;
    EXPECT_EQ(q.uncountedJobs(), std::vector<long>{1});
    EXPECT_EQ(q.unfinishedSteps(1), -1);
    ASSERT_TRUE(q.countSteps(1, 3, error)) << error;
    EXPECT_EQ(q.unfinishedSteps(1), 2);
    EXPECT_TRUE(q.uncountedJobs().empty());
    QueuedJob job;
    job.owner = "u";
    job.steps = 4;
    ASSERT_EQ(q.add(job, "", "", error), 2) << error;
    EXPECT_EQ(q.unfinishedSteps(2), 4);
}

// A job keeps its submitter's umask, which may be unknown (-1), through a
// reopening of the queue.
TEST_F(JobQueueTest, AJobsUmaskSurvivesAReopening) {
    const int masks[] = {027, -1, 0, 0777};
    std::string error;
    {
        JobQueue q;
        ASSERT_TRUE(q.open(path(), error)) << error;
        for (int mask : masks) {
            QueuedJob job;
            job.owner = "u";
            job.umask = mask;
            ASSERT_NE(q.add(job, "", "", error), 0) << error;
        }
    }
    JobQueue q;
    ASSERT_TRUE(q.open(path(), error)) << error;
    const std::vector<QueuedJob> pending = q.pending();
    ASSERT_EQ(pending.size(), std::size(masks));
    for (size_t i = 0; i < pending.size(); ++i) {
        EXPECT_EQ(pending[i].umask, masks[i]) << "job " << pending[i].number;
        QueuedJob found;
        ASSERT_TRUE(q.find(pending[i].number, found));
        EXPECT_EQ(found.umask, masks[i]) << "job " << pending[i].number;
    }
}

// A queue file made before jobs kept their umask, with or without the
// count of unfinished steps, opens with its jobs' umask unknown; jobs
// added to it keep theirs.
TEST_F(JobQueueTest, AQueueOfAnEarlierFormHasItsJobsUmaskUnknown) {
    const char* const forms[] = {
        "CREATE TABLE jobs (number INTEGER PRIMARY KEY AUTOINCREMENT, owner_uid INTEGER NOT NULL, owner TEXT NOT NULL,"
        " command_file TEXT NOT NULL, initial_dir TEXT NOT NULL, environment BLOB NOT NULL, queued INTEGER NOT NULL,"
        " handed_over INTEGER NOT NULL DEFAULT 0);",
        "CREATE TABLE jobs (number INTEGER PRIMARY KEY AUTOINCREMENT, owner_uid INTEGER NOT NULL, owner TEXT NOT NULL,"
        " command_file TEXT NOT NULL, initial_dir TEXT NOT NULL, environment BLOB NOT NULL, queued INTEGER NOT NULL,"
        " handed_over INTEGER NOT NULL DEFAULT 0, unfinished INTEGER NOT NULL DEFAULT 0);",
    };
    for (const char* form : forms) {
        SCOPED_TRACE(form);
        std::system(("rm -f " + path() + "*").c_str());
        sql(std::string(form) +
            "INSERT INTO jobs (owner_uid, owner, command_file, initial_dir, environment, queued)"
            " VALUES (0, 'u', '', '', '', 1);");
        std::string error;
        {
            JobQueue q;
            ASSERT_TRUE(q.open(path(), error)) << error;
            QueuedJob old;
            ASSERT_TRUE(q.find(1, old));
            EXPECT_EQ(old.umask, -1);
            QueuedJob job;
            job.owner = "u";
            job.umask = 027;
            ASSERT_EQ(q.add(job, "", "", error), 2) << error;
        }
        JobQueue q;
        ASSERT_TRUE(q.open(path(), error)) << error;
        QueuedJob added;
        ASSERT_TRUE(q.find(2, added));
        EXPECT_EQ(added.umask, 027);
    }
}

}  // namespace

namespace {

// The marks the central manager set for a job's steps: each order changes
// only the value it carries, they survive a reopening, a step of a job not
// queued (or an id that names no step) keeps nothing, and they go with
// their job to the history.
TEST_F(JobQueueTest, StepMarksAreKeptWithTheirJob) {
    std::string error;
    auto marks_of = [](JobQueue& q, long job) {
        std::vector<std::vector<int>> out;
        for (const StepMark& m : q.stepMarks(job)) out.push_back({m.number, m.prio, m.ordered});
        return out;
    };
    {
        JobQueue q;
        ASSERT_TRUE(q.open(path(), error)) << error;
        QueuedJob job;
        job.command_file = "#@ queue\n#@ queue\n";
        ASSERT_EQ(q.add(job, "", "", error), 1);
        const struct {
            const char* id;
            int prio, ordered;
        } orders[] = {
            {"h.1.1", 90, -1}, {"h.1.1", -1, 1}, {"h.1.0", -1, 1}, {"h.1.0", -1, 0}, {"h.1.1", 20, -1},
            {"h.7.0", 40, -1},   // job 7 is not queued
            {"h.1", 40, -1},     // no step number
            {"h.x.0", 40, -1},
        };
        for (const auto& o : orders) EXPECT_TRUE(q.markStep(o.id, o.prio, o.ordered, error)) << o.id << error;
        EXPECT_TRUE(q.stepMarks(7).empty());
    }
    JobQueue q;
    ASSERT_TRUE(q.open(path(), error)) << error;
    EXPECT_EQ(marks_of(q, 1), (std::vector<std::vector<int>>{{0, -1, 0}, {1, 20, 1}}));
    ASSERT_TRUE(q.end(1, 0, "completed", error)) << error;
    EXPECT_TRUE(q.stepMarks(1).empty());
}

// The hand-over reads several jobs at once: each job gets exactly what its
// own reads give (its marks and changes, none of another job's), in the
// order the numbers were given, a number given twice reads twice, and a job
// handed over already, ended or never queued is not wanted and carries
// nothing.
TEST_F(JobQueueTest, TheHandOverReadsOfSeveralJobsAreEachJobsOwn) {
    std::string error;
    JobQueue q;
    ASSERT_TRUE(q.open(path(), error)) << error;
    for (int i = 0; i < 5; ++i) {
        QueuedJob job;
        job.command_file = "#@ queue\n#@ queue\n";
        ASSERT_EQ(q.add(job, "", "", error), i + 1) << error;
    }
    // Job 1: marks and changes; job 3: a change only; job 5: marks only;
    // job 2 is handed over, job 4 ended.
    for (const char* id : {"h.1.0", "h.1.1", "h.5.1"}) ASSERT_TRUE(q.markStep(id, 50, 1, error)) << error;
    for (const auto& [job, step] : {std::pair<long, const char*>{1, "h.1.1"}, {3, "h.3.0"}, {1, "h.1.0"}}) {
        StepChange change;
        change.job = job;
        change.step_id = step;
        change.op = 7;
        change.value = step;
        ASSERT_TRUE(q.addChange(change, error)) << error;
    }
    ASSERT_TRUE(q.markHandedOver(2, error)) << error;
    ASSERT_TRUE(q.end(4, 0, "completed", error)) << error;

    struct Case {
        const char* name;
        std::vector<long> numbers;
        std::vector<bool> wanted;
    };
    const std::vector<Case> cases = {
        {"none", {}, {}},
        {"one with everything", {1}, {true}},
        {"each kind, out of order", {5, 9, 1, 2, 3, 4}, {true, false, true, false, true, false}},
        {"a job twice, a plain one between", {3, 1, 3}, {true, true, true}},
    };
    auto mark_fields = [](const std::vector<StepMark>& marks) {
        std::vector<std::vector<int>> out;
        for (const StepMark& m : marks) out.push_back({m.number, m.prio, m.ordered});
        return out;
    };
    auto change_fields = [](const std::vector<StepChange>& changes) {
        std::vector<std::string> out;
        for (const StepChange& c : changes)
            out.push_back(std::to_string(c.sequence) + " " + std::to_string(c.job) + " " + c.step_id + " " +
                          std::to_string(c.op) + " " + std::to_string(c.op2) + " " + c.value + " " + c.value2);
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<HandOverRead> reads = q.handOverReads(c.numbers);
        ASSERT_EQ(reads.size(), c.numbers.size());
        for (size_t i = 0; i < reads.size(); ++i) {
            const long number = c.numbers[i];
            SCOPED_TRACE("job " + std::to_string(number));
            EXPECT_EQ(reads[i].wanted, c.wanted[i]);
            if (!reads[i].wanted) {
                EXPECT_TRUE(reads[i].marks.empty());
                EXPECT_TRUE(reads[i].changes.empty());
                continue;
            }
            EXPECT_EQ(mark_fields(reads[i].marks), mark_fields(q.stepMarks(number)));
            EXPECT_EQ(change_fields(reads[i].changes), change_fields(q.changes(number)));
        }
    }
    // The single reads above are the reference; they hold what was kept.
    EXPECT_EQ(mark_fields(q.stepMarks(1)), (std::vector<std::vector<int>>{{0, 50, 1}, {1, 50, 1}}));
    EXPECT_EQ(q.changes(1).size(), 2u);
    EXPECT_EQ(q.changes(3).size(), 1u);
    EXPECT_TRUE(q.stepMarks(3).empty());
}

// Writers that come at once, some of whose writes fail: a failed write is
// undone alone (a job whose monitor row is refused leaves no row and no
// number behind), every other write of its batch is committed, and the
// numbers answered are those of the jobs kept.
TEST_F(JobQueueTest, AWriteThatFailsInABatchIsUndoneAloneAndTheRestIsCommitted) {
    std::string error;
    JobQueue q;
    ASSERT_TRUE(q.open(path(), error)) << error;
    sql("CREATE TRIGGER refuse BEFORE INSERT ON monitors WHEN NEW.program = '/bin/refused'"
        " BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
    constexpr int kWriters = 8, kRounds = 20;
    struct Outcome {
        bool refused = false;
        long number = -1;
        std::string error;
    };
    std::vector<Outcome> outcomes(kWriters * kRounds);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            for (int round = 0; round < kRounds; ++round) {
                Outcome& o = outcomes[round * kWriters + w];
                o.refused = (round + w) % 3 == 0;
                QueuedJob job;
                job.owner = "writer" + std::to_string(w);
                job.steps = 1;
                o.number = q.add(job, o.refused ? "/bin/refused" : "/bin/monitor", "arg", o.error);
            }
        });
    for (std::thread& t : writers) t.join();

    std::set<long> answered;
    for (const Outcome& o : outcomes) {
        if (o.refused) {
            EXPECT_EQ(o.number, 0);
            EXPECT_NE(o.error.find("disk full"), std::string::npos) << o.error;
        } else {
            EXPECT_GT(o.number, 0) << o.error;
            EXPECT_TRUE(answered.insert(o.number).second) << o.number;
        }
    }
    std::set<long> kept;
    for (const QueuedJob& job : q.pending()) kept.insert(job.number);
    EXPECT_EQ(kept, answered);
    // the refused jobs' numbers were never given: the kept ones run on
    ASSERT_FALSE(answered.empty());
    EXPECT_EQ(*answered.rbegin(), static_cast<long>(answered.size()));
    std::string program, arg;
    for (long number : kept) EXPECT_TRUE(q.findMonitor(number, program, arg)) << number;
}

// A commit that cannot reach the disk fails every write of its batch: no
// writer that came at once learns a number, none of their jobs is kept,
// and the queue takes jobs again, numbered on, once the disk does. (The
// process may not grow a file meanwhile, so the batch's pages cannot be
// written to the write-ahead log.)
TEST_F(JobQueueTest, ACommitThatFailsAnswersEveryWriterOfItsBatchWithAnError) {
    std::string error;
    JobQueue q;
    ASSERT_TRUE(q.open(path(), error)) << error;
    QueuedJob job;
    job.owner = "u";
    job.steps = 1;
    QueuedJob first = job;
    ASSERT_EQ(q.add(first, "", "", error), 1) << error;
    struct stat wal {};
    ASSERT_EQ(stat((path() + "-wal").c_str(), &wal), 0);

    constexpr int kWriters = 8;
    std::vector<long> numbers(kWriters, -1);
    std::vector<std::string> errors(kWriters);
    {
        FileSizeLimit limit(static_cast<rlim_t>(wal.st_size));
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w)
            writers.emplace_back([&, w] {
                QueuedJob mine = job;
                numbers[w] = q.add(mine, "/bin/monitor", "arg", errors[w]);
            });
        for (std::thread& t : writers) t.join();
    }
    for (int w = 0; w < kWriters; ++w) {
        EXPECT_EQ(numbers[w], 0) << w;
        EXPECT_FALSE(errors[w].empty()) << w;
    }
    ASSERT_EQ(q.pending().size(), 1u);
    QueuedJob later = job;
    EXPECT_EQ(q.add(later, "", "", error), 2) << error;

    JobQueue reopened;
    ASSERT_TRUE(reopened.open(path(), error)) << error;
    std::vector<long> kept;
    for (const QueuedJob& j : reopened.pending()) kept.push_back(j.number);
    EXPECT_EQ(kept, (std::vector<long>{1, 2}));
}

}  // namespace
