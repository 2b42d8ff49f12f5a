#ifndef CV_PEERS_SCHEDD_JOBQUEUE_H
#define CV_PEERS_SCHEDD_JOBQUEUE_H

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3;
class QueueWriter;
class StatementCache;

// One job as the schedd keeps it: who submitted it (the identity the
// connection proved), the job command file and what the submitter's session
// gave it.
struct QueuedJob {
    long number = 0;
    uid_t owner_uid = 0;
    std::string owner;
    std::string command_file;
    std::string initial_dir;
    std::vector<std::string> environment;
    long queued = 0;          // seconds since the epoch
    bool handed_over = false; // the central manager answered the job's JobNew with 1
    int steps = 0;            // the steps of its job command file, given when it is added
    int umask = -1;           // the submitter's file mode creation mask, its steps' own; -1 when unknown
    int interactive = 0;      // INTERACTIVE_* bits: a job an interactive session submitted
};

// The bits of QueuedJob::interactive.
inline constexpr int INTERACTIVE_JOB = 1;        // its steps are never preempted
inline constexpr int INTERACTIVE_IMMEDIATE = 2;  // its first step tries one dispatching cycle only

// What the central manager set for a step beyond its job command file: the
// user priority (JobPrioCmd) and the favour mark (JobFlagsCmd); -1 where it
// set nothing.
struct StepMark {
    int number = 0;     // the step within the job command file
    int prio = -1;
    int ordered = -1;   // 1 favoured, 0 not
};

// A step the central manager ordered started, as the schedd follows it.
struct QueuedStep {
    std::string id;          // "<schedd host>.<job>.<step>"
    long job = 0;
    int number = 0;          // the step within the job command file
    // "starting", "running", "completed", "removed"; a running step on its
    // way to being suspended, suspended, on its way back: "suspending",
    // "suspended", "resuming".
    std::string state;
    long dispatch = 0;       // the dispatch time of the start order
    std::vector<std::string> machines;   // where the step was handed to the startd
    int terminate = -1;      // the term type of a terminate order, -1 without one
    int status = 0;          // the completion code once completed
};

// The states of a step whose processes are on its machines once it started.
inline constexpr const char* STEP_SUSPENDING = "suspending";
inline constexpr const char* STEP_SUSPENDED = "suspended";
inline constexpr const char* STEP_RESUMING = "resuming";
inline bool step_runs(const std::string& state) {
    return state == "running" || state == STEP_SUSPENDING || state == STEP_SUSPENDED || state == STEP_RESUMING;
}

// A step report to the central manager, kept in the queue (the table
// `reports`) from the change it reports, stored in the same transaction,
// until the central manager answered it.
struct StepReport {
    long sequence = 0;       // given when it is stored; reports are sent in its order
    int code = 0;            // JobStartedCmd, JobCompletedCmd, ... (AllCommands)
    std::string step_id;
    long dispatch = 0;
    int value = 0;           // the completion code, the hold-and-vacate flag
    std::string machine;     // the rejecting machine
};

// A change of a queued step the central manager ordered (a modify order),
// kept in the table `changes` in the order it came, until the job ends: it
// is made again on the step each time the job is read for the central
// manager. `op` and `op2` are the order's operation-list entries 0 and 1
// (with the bits that say which wall-clock limits grew), `value` and
// `value2` its values as text.
struct StepChange {
    long sequence = 0;
    long job = 0;
    std::string step_id;
    int op = 0;
    int op2 = 0;
    std::string value;
    std::string value2;
};

// What the hand-over reads of a job besides the row it was given: whether
// it is still to be handed over (queued, not marked), the marks the central
// manager set for its steps and the changes kept for them.
struct HandOverRead {
    bool wanted = false;
    std::vector<StepMark> marks;
    std::vector<StepChange> changes;
};

// The schedd's job queue on disk, in SQLite: the table `jobs` holds every
// job not yet ended, `history` the ended ones. Writes are committed with
// the write-ahead log and a full sync before they return, so a job whose
// number the submitter learnt survives a crash of the machine; writes of
// several threads at once share one commit and its sync (QueueWriter), the
// hand-over mark and the removal of an answered report need none of their
// own. Reads go through a connection of their own and see committed writes
// only. Numbers come
// from an AUTOINCREMENT key and are never given twice, even after a job
// moved to the history. Every statement binds its values. The queue's files
// are created for the schedd alone (mode 0600): they hold the monitor
// arguments, which carry the tokens of waiting submitters.
class JobQueue {
public:
    JobQueue();
    ~JobQueue();
    JobQueue(const JobQueue&) = delete;
    JobQueue& operator=(const JobQueue&) = delete;

    // Opens (or creates) the queue at `path`; false with the reason in `error`.
    bool open(const std::string& path, std::string& error);
    // Stores a new job with its monitor program (none when `monitor_program`
    // is empty) in one transaction, and answers its number (0 on failure,
    // with `error`).
    long add(QueuedJob& job, const std::string& monitor_program, const std::string& monitor_arg, std::string& error);
    // The jobs not ended, by number.
    std::vector<QueuedJob> pending();
    // The job `number` when it is not ended.
    bool find(long number, QueuedJob& job);
    bool markHandedOver(long number, std::string& error);
    // Marks the jobs `numbers` handed over in one write, committed as the
    // single mark is; `unmarked` gets those of them no longer queued, in
    // their order. False with `error` when the write failed: none is marked.
    bool markHandedOver(const std::vector<long>& numbers, std::vector<long>& unmarked, std::string& error);
    // Moves the job to the history with how it ended, its steps and monitor
    // program leaving with it; false when it was not queued.
    bool end(long number, int status, const std::string& how, std::string& error);
    // How many of the job's steps have not ended ("completed" or
    // "removed"); -1 when the job is not queued, or not counted yet.
    int unfinishedSteps(long number);
    // The jobs of a queue made before jobs counted their unfinished steps,
    // and their count: `steps` in their job command file less those ended.
    std::vector<long> uncountedJobs();
    bool countSteps(long number, int steps, std::string& error);
    // How the job's ended steps ended: whether every one completed, and the
    // first completion code other than 0 in the order of the steps.
    void stepOutcome(long number, bool& all_completed, int& status);
    // How many ended jobs the history holds with `number` (0 or 1).
    int historyCount(long number);

    // The steps of the jobs not ended that were ordered started (the table
    // `steps`; a job's steps go with it when it moves to the history).
    // Each change of a step keeps the report it makes, when there is one
    // (its sequence set), in the same transaction; the step's first end
    // counts it off its job's unfinished steps.
    bool putStep(const QueuedStep& step, std::string& error) { return putStep(step, nullptr, error); }
    bool putStep(const QueuedStep& step, StepReport* report, std::string& error);
    bool findStep(const std::string& id, QueuedStep& step);
    std::vector<QueuedStep> steps();
    // The steps starting or running: those a verification asks about.
    std::vector<QueuedStep> activeSteps();
    // Forgets a step that went back to the central manager's queue
    // (vacated or rejected), so that a new start order may follow.
    bool dropStep(const std::string& id, StepReport* report, std::string& error);

    // The reports the central manager has not answered, in their order.
    std::vector<StepReport> reports();
    // The central manager answered the report.
    bool dropReport(long sequence, std::string& error);

    // The marks of step `id` ("<host>.<job>.<step>"): a value of -1 leaves
    // the one kept. A step of a job not queued keeps nothing; that is no
    // failure. The marks go with their job to the history.
    bool markStep(const std::string& id, int prio, int ordered, std::string& error);
    std::vector<StepMark> stepMarks(long job);
    // Keeps a change of a step of a queued job; false (with `error`) when
    // the job is not queued or the write failed. Committed with a full sync
    // before it returns.
    bool addChange(StepChange& change, std::string& error);
    // The changes kept for a job, in the order they came.
    std::vector<StepChange> changes(long job);
    // The hand-over's reads of the jobs `numbers`, in their order: one hold
    // of the reader and one prepared statement per table for all of them.
    std::vector<HandOverRead> handOverReads(const std::vector<long>& numbers);

    // The monitor program of a job and its argument (the table `monitors`,
    // kept until the job ended); a job without one has no row.
    bool findMonitor(long job, std::string& program, std::string& arg);

private:
    bool exec(const char* sql, std::string& error);
    bool addUnfinishedCount(std::string& error);
    bool addUmask(std::string& error);
    bool addInteractive(std::string& error);
    bool hasJobsColumn(const char* name, bool& has, std::string& error);
    // `work` in the writer's next batch: its changes are undone when it
    // answers false, and it returns once the batch is committed (synced
    // when `synced`).
    bool write(bool synced, std::string& error, const std::function<bool(std::string&)>& work);
    bool storeReport(StepReport& report, std::string& error);
    // The step's end counted off its job (its row, before the change,
    // was not an ended one).
    bool countEnd(const QueuedStep& step, std::string& error);
    // An update of the row `key` committed without a sync of its own;
    // answers whether one row changed.
    bool updateUnsynced(const char* sql, long key, std::string& error);

    sqlite3* db_ = nullptr;      // the writer's connection (and the set-up's in open)
    std::mutex mtx_;             // `reader_` and `reads_`
    sqlite3* reader_ = nullptr;  // every read
    std::unique_ptr<StatementCache> reads_;  // the reads' statements, kept prepared
    std::unique_ptr<QueueWriter> writer_;
};

#endif
