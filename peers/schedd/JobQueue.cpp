/*
 * Keeps the schedd's jobs, steps, marks, changes, monitors, reports and history in one SQLite
 * database. Once open() is done, changes go as closures through write() to the QueueWriter on db_,
 * while reads use a second connection with its own statement cache under mtx_ and so see committed
 * batches only. A closure may run more than once, so results such as a new job number are gathered
 * in locals and copied out after write() succeeds. Before open(), reads find nothing and writes
 * fail.
 */
#include "JobQueue.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "QueueWriter.h"
#include "StatementCache.h"

namespace {

// A prepared statement, finalized when it goes, or one lent by a cache of
// its connection and given back to it.
class Statement {
public:
    // On an error sqlite3_prepare_v2 leaves st_ null, which ok() reports; callers test that before
    // they bind.
    Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &st_, nullptr); }
    Statement(StatementCache& cache, const char* sql) : cache_(&cache), st_(cache.take(sql)) {}
    // The destructor hands a borrowed statement back, so the cache has to outlive this object.
    ~Statement() {
        if (cache_) cache_->give(st_);
        else sqlite3_finalize(st_);
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    bool ok() const { return st_ != nullptr; }
    sqlite3_stmt* get() { return st_; }
    void bind(int i, long v) { sqlite3_bind_int64(st_, i, v); }
    // SQLITE_TRANSIENT makes SQLite copy the text during the call, so a temporary may be bound, as
    // hasJobsColumn does.
    void bind(int i, const std::string& v) { sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }
    int step() { return sqlite3_step(st_); }
    std::string text(int col) {
        // A NULL column becomes an empty string. The text is fetched before its byte count,
        // because fetching may convert the value and change its length.
        const unsigned char* t = sqlite3_column_text(st_, col);
        return t ? std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(st_, col)) : std::string();
    }
    long integer(int col) { return static_cast<long>(sqlite3_column_int64(st_, col)); }

private:
    StatementCache* cache_ = nullptr;
    sqlite3_stmt* st_ = nullptr;
};

// The environment as one text: entries separated by NUL bytes.
std::string joined(const std::vector<std::string>& list) {
    std::string out;
    for (const std::string& e : list) {
        out += e;
        // The NUL ends each entry instead of standing between two, so the list "A=1", "" becomes
        // A=1 NUL NUL and split returns both entries, the empty one too. An entry must not hold a
        // NUL itself, or it would come back as two.
        out.push_back('\0');
    }
    return out;
}

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\0') {
            out.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    // Text after the last NUL is not returned; joined leaves none there.
    return out;
}

// Run at every open, hence IF NOT EXISTS. AUTOINCREMENT keeps a number from being given out again
// after its row is deleted: end() deletes the jobs row while history keeps the number as its
// primary key, so a reused number would clash there. A table that exists already gains no columns
// from this text, so a new column of jobs also needs a method like addUmask.
constexpr const char* SCHEMA =
    "CREATE TABLE IF NOT EXISTS jobs ("
    " number INTEGER PRIMARY KEY AUTOINCREMENT, owner_uid INTEGER NOT NULL, owner TEXT NOT NULL,"
    " command_file TEXT NOT NULL, initial_dir TEXT NOT NULL, environment BLOB NOT NULL,"
    " queued INTEGER NOT NULL, handed_over INTEGER NOT NULL DEFAULT 0, unfinished INTEGER NOT NULL DEFAULT 0,"
    " umask INTEGER NOT NULL DEFAULT -1, interactive INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS history ("
    " number INTEGER PRIMARY KEY, owner_uid INTEGER NOT NULL, owner TEXT NOT NULL,"
    " command_file TEXT NOT NULL, initial_dir TEXT NOT NULL, queued INTEGER NOT NULL,"
    " ended INTEGER NOT NULL, status INTEGER NOT NULL, how TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS steps ("
    " id TEXT PRIMARY KEY, job INTEGER NOT NULL, number INTEGER NOT NULL, state TEXT NOT NULL,"
    " dispatch INTEGER NOT NULL, machines BLOB NOT NULL, terminate INTEGER NOT NULL, status INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS step_marks ("
    " id TEXT PRIMARY KEY, job INTEGER NOT NULL, number INTEGER NOT NULL, prio INTEGER NOT NULL,"
    " ordered INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS monitors ("
    " job INTEGER PRIMARY KEY, program TEXT NOT NULL, arg TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS reports ("
    " sequence INTEGER PRIMARY KEY AUTOINCREMENT, code INTEGER NOT NULL, step TEXT NOT NULL,"
    " dispatch INTEGER NOT NULL, value INTEGER NOT NULL, machine TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS changes ("
    " sequence INTEGER PRIMARY KEY AUTOINCREMENT, job INTEGER NOT NULL, step TEXT NOT NULL, op INTEGER NOT NULL,"
    " op2 INTEGER NOT NULL, value TEXT NOT NULL, value2 TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS changes_by_job ON changes (job);"
    // A job's steps leave with it: found by job, not by a scan of every step.
    "CREATE INDEX IF NOT EXISTS steps_by_job ON steps (job);"
    // The verification asks about the starting and running steps only.
    "CREATE INDEX IF NOT EXISTS steps_by_state ON steps (state);";

// A statement failed: its reason, for the caller.
bool failed(sqlite3* db, std::string& error) {
    // Copied at once, since a later call on the connection may replace SQLite's text. The constant
    // false lets callers end with `ok || failed(db_, e)`.
    error = sqlite3_errmsg(db);
    return false;
}

// countSteps spells out the same two states in its SQL; the two lists have to agree or the
// unfinished counts go wrong.
bool ended_state(const std::string& state) { return state == "completed" || state == "removed"; }

// The queue's files are made for their owner alone before SQLite opens
// them (its -wal and -shm files take the database file's mode), so there is
// never a moment when another user may open them; one left wider by an
// earlier run is narrowed before it is used.
bool make_private(const std::string& path, std::string& error) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::string file = path + suffix;
        // O_CREAT is given for the empty suffix only, so the database file is made here but its
        // -wal and -shm files are not. O_NOFOLLOW makes the open fail when the file is a symbolic
        // link.
        const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (*suffix ? 0 : O_CREAT);
        const int fd = ::open(file.c_str(), flags, 0600);
        // A missing -wal or -shm file is normal, as SQLite makes them when it needs them.
        if (fd < 0 && errno == ENOENT && *suffix) continue;
        struct stat st {};
        // The mask 077 covers the group and all others: 0640 & 077 is 040, so the mode is narrowed
        // to 0600, while 0600 & 077 is 0 and needs no fchmod.
        const bool ok = fd >= 0 && fstat(fd, &st) == 0 && ((st.st_mode & 077) == 0 || fchmod(fd, 0600) == 0);
        // Built before close, which may overwrite errno.
        if (!ok) error = "cannot make " + file + " private: " + strerror(errno);
        if (fd >= 0) close(fd);
        if (!ok) return false;
    }
    return true;
}

}  // namespace

// Until the queue is open its reads prepare nothing and find nothing.
JobQueue::JobQueue() : reads_(std::make_unique<StatementCache>(nullptr)) {}

JobQueue::~JobQueue() {
    // The writer and the read cache work with statements of db_ and reader_, and sqlite3_close
    // refuses a connection with statements not yet finalized, so both go before their connections.
    writer_.reset();  // commits what is queued
    reads_.reset();
    if (reader_) sqlite3_close(reader_);
    if (db_) sqlite3_close(db_);
}

// Runs straight on db_, past the writer, so it is for open() and its column checks only, before
// the writer exists.
bool JobQueue::exec(const char* sql, std::string& error) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    // SQLite may leave `message` null, for which the connection's own text stands in; sqlite3_free
    // accepts null.
    error = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return false;
}

// Takes no lock of its own: mtx_ guards the reads and open(). Callers capture locals by reference
// and look at them after the return, so they count on the work being finished by then.
bool JobQueue::write(bool synced, std::string& error, const std::function<bool(std::string&)>& work) {
    if (!writer_) return error = "the job queue is not open", false;
    return writer_->write(synced, error, work);
}

bool JobQueue::open(const std::string& path, std::string& error) {
    std::lock_guard<std::mutex> hold(mtx_);
    // Has to come before SQLite opens the file: closing any descriptor of a file drops the POSIX
    // locks the process holds on it, and SQLite's locking rests on those.
    if (!make_private(path, error)) return false;
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // The handle is null only when memory ran out. Otherwise a failed open still sets it, it
        // carries the reason, and the destructor closes it.
        error = db_ ? sqlite3_errmsg(db_) : "out of memory";
        return false;
    }
    // A statement that meets another connection's lock retries for up to 10000 ms, ten seconds,
    // before it fails as busy.
    sqlite3_busy_timeout(db_, 10000);
    // WAL lets the reading connection go on beside a write, and FULL makes a commit sync the log.
    // The column checks follow SCHEMA because they need the jobs table to exist.
    if (!exec("PRAGMA journal_mode=WAL;", error) || !exec("PRAGMA synchronous=FULL;", error) || !exec(SCHEMA, error) ||
        !addUnfinishedCount(error) || !addUmask(error) || !addInteractive(error))
        return false;
    // Reads have a connection of their own: they see what the last batch
    // committed, and never wait for the writer's sync.
    if (sqlite3_open_v2(path.c_str(), &reader_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
        error = reader_ ? sqlite3_errmsg(reader_) : "out of memory";
        return false;
    }
    sqlite3_busy_timeout(reader_, 10000);
    // Replaces the cache without a connection that the constructor made, which is when reads begin
    // to find rows.
    reads_ = std::make_unique<StatementCache>(reader_);
    // Made last, so write() refuses work until everything before it has succeeded.
    writer_ = std::make_unique<QueueWriter>(db_);
    return true;
}

bool JobQueue::hasJobsColumn(const char* name, bool& has, std::string& error) {
    Statement st(db_, "SELECT COUNT(*) FROM pragma_table_info('jobs') WHERE name = ?1");
    if (!st.ok()) return error = sqlite3_errmsg(db_), false;
    st.bind(1, std::string(name));
    // COUNT(*) gives a row even when nothing matches, so anything but SQLITE_ROW is an error and
    // not a missing column.
    if (st.step() != SQLITE_ROW) return error = sqlite3_errmsg(db_), false;
    has = st.integer(0) != 0;
    return true;
}

// A queue made before its jobs counted their unfinished steps gets the
// count, -1 for its jobs until countSteps counted them.
bool JobQueue::addUnfinishedCount(std::string& error) {
    bool has = false;
    if (!hasJobsColumn("unfinished", has, error)) return false;
    // The added column keeps -1 as its default, where SCHEMA has 0, so an insert into jobs has to
    // name the count, as add() does.
    return has || exec("ALTER TABLE jobs ADD COLUMN unfinished INTEGER NOT NULL DEFAULT -1;", error);
}

// A queue made before jobs kept their submitter's umask gets the column;
// its jobs' umask is unknown (-1), and their steps keep the starter's.
bool JobQueue::addUmask(std::string& error) {
    bool has = false;
    if (!hasJobsColumn("umask", has, error)) return false;
    return has || exec("ALTER TABLE jobs ADD COLUMN umask INTEGER NOT NULL DEFAULT -1;", error);
}

// A queue made before interactive sessions holds batch jobs only.
bool JobQueue::addInteractive(std::string& error) {
    bool has = false;
    if (!hasJobsColumn("interactive", has, error)) return false;
    return has || exec("ALTER TABLE jobs ADD COLUMN interactive INTEGER NOT NULL DEFAULT 0;", error);
}

std::vector<long> JobQueue::uncountedJobs() {
    std::lock_guard<std::mutex> hold(mtx_);
    std::vector<long> out;
    // A negative count marks a job not yet counted. countSteps stores at least 0, so a job it has
    // counted does not show up here again.
    Statement st(*reads_, "SELECT number FROM jobs WHERE unfinished < 0 ORDER BY number");
    if (!st.ok()) return out;
    while (st.step() == SQLITE_ROW) out.push_back(st.integer(0));
    return out;
}

bool JobQueue::countSteps(long number, int steps, std::string& error) {
    return write(true, error, [&](std::string& e) {
        // With 5 steps of which 2 are completed and 1 is removed, the count becomes 5 - 3 = 2;
        // steps without a row count as unfinished. MAX keeps the result from falling below 0,
        // where it would read as not counted. Counting and storing are one statement, so no step
        // can end between them.
        Statement st(writer_->statements(),
                     "UPDATE jobs SET unfinished = MAX(0, ?2 - (SELECT COUNT(*) FROM steps WHERE job = ?1"
                     " AND state IN ('completed', 'removed'))) WHERE number = ?1");
        if (!st.ok()) return failed(db_, e);
        st.bind(1, number);
        st.bind(2, static_cast<long>(steps));
        return st.step() == SQLITE_DONE || failed(db_, e);
    });
}

long JobQueue::add(QueuedJob& job, const std::string& monitor_program, const std::string& monitor_arg,
                   std::string& error) {
    // Set before the insert and left in `job` even if storing fails, whereas job.number changes
    // only on success.
    job.queued = static_cast<long>(time(nullptr));
    const std::string env = joined(job.environment);
    long number = 0;
    // The job and its monitor program are committed (and synced) together;
    // the number is the job's only once its batch is committed.
    const bool stored = write(true, error, [&](std::string& e) {
        Statement st(writer_->statements(),
                     "INSERT INTO jobs (owner_uid, owner, command_file, initial_dir, environment, queued, unfinished,"
                     " umask, interactive) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
        Statement monitor(writer_->statements(), "INSERT INTO monitors (job, program, arg) VALUES (?1, ?2, ?3)");
        if (!st.ok() || !monitor.ok()) return failed(db_, e);
        st.bind(1, static_cast<long>(job.owner_uid));
        st.bind(2, job.owner);
        st.bind(3, job.command_file);
        st.bind(4, job.initial_dir);
        // Bound as a blob with its length because the text holds NUL bytes. An empty environment
        // gives a blob of length zero, not NULL, which the column would refuse.
        sqlite3_bind_blob(st.get(), 5, env.data(), static_cast<int>(env.size()), SQLITE_TRANSIENT);
        st.bind(6, job.queued);
        st.bind(7, static_cast<long>(job.steps));
        st.bind(8, static_cast<long>(job.umask));
        st.bind(9, static_cast<long>(job.interactive));
        if (st.step() != SQLITE_DONE) return failed(db_, e);
        // Taken between the two inserts because the monitor's row is keyed by the new job number.
        number = static_cast<long>(sqlite3_last_insert_rowid(db_));
        // Without a program no row is written, and findMonitor then answers false for this job.
        if (monitor_program.empty()) return true;
        monitor.bind(1, number);
        monitor.bind(2, monitor_program);
        monitor.bind(3, monitor_arg);
        return monitor.step() == SQLITE_DONE || failed(db_, e);
    });
    // 0 can stand for failure because AUTOINCREMENT numbers start at 1.
    if (!stored) return 0;
    job.number = number;
    return job.number;
}

namespace {

// The indexes follow the order of JOB_COLUMNS, so a column added there needs its line here at the
// same place. The unfinished count is not among them; unfinishedSteps reads it.
QueuedJob job_from(Statement& st) {
    QueuedJob j;
    j.number = st.integer(0);
    j.owner_uid = static_cast<uid_t>(st.integer(1));
    j.owner = st.text(2);
    j.command_file = st.text(3);
    j.initial_dir = st.text(4);
    // SQLite returns a null pointer for a blob of length zero; the empty literal replaces it so
    // that the string is built from a valid pointer.
    const void* blob = sqlite3_column_blob(st.get(), 5);
    j.environment = split(std::string(static_cast<const char*>(blob ? blob : ""), sqlite3_column_bytes(st.get(), 5)));
    j.queued = st.integer(6);
    j.handed_over = st.integer(7) != 0;
    j.umask = static_cast<int>(st.integer(8));
    j.interactive = static_cast<int>(st.integer(9));
    return j;
}

constexpr const char* JOB_COLUMNS =
    "SELECT number, owner_uid, owner, command_file, initial_dir, environment, queued, handed_over, umask,"
    " interactive FROM jobs";

}  // namespace

// Returns every row of jobs, handed over or not, lowest number first; the caller tells them apart
// by handed_over. An empty list may also mean that the queue is not open.
std::vector<QueuedJob> JobQueue::pending() {
    std::lock_guard<std::mutex> hold(mtx_);
    std::vector<QueuedJob> out;
    Statement st(*reads_, (std::string(JOB_COLUMNS) + " ORDER BY number").c_str());
    if (!st.ok()) return out;
    while (st.step() == SQLITE_ROW) out.push_back(job_from(st));
    return out;
}

bool JobQueue::find(long number, QueuedJob& job) {
    std::lock_guard<std::mutex> hold(mtx_);
    Statement st(*reads_, (std::string(JOB_COLUMNS) + " WHERE number = ?1").c_str());
    if (!st.ok()) return false;
    st.bind(1, number);
    if (st.step() != SQLITE_ROW) return false;
    job = job_from(st);
    return true;
}

// The mark is committed without a sync of its own: the next synced commit
// (a submission or an end) carries it to the disk. A mark lost with the
// machine only sends the job once more, and the central manager knows it
// already; a kill of the schedd loses nothing.
bool JobQueue::markHandedOver(long number, std::string& error) {
    return updateUnsynced("UPDATE jobs SET handed_over = 1 WHERE number = ?1", number, error);
}

bool JobQueue::markHandedOver(const std::vector<long>& numbers, std::vector<long>& unmarked, std::string& error) {
    std::vector<long> missing;
    const bool ok = write(false, error, [&](std::string& e) {
        missing.clear();  // a batch SQLite undid runs the work again
        Statement st(writer_->statements(), "UPDATE jobs SET handed_over = 1 WHERE number = ?1");
        if (!st.ok()) return failed(db_, e);
        for (long number : numbers) {
            // A statement that has been stepped must be reset before SQLite lets it be bound
            // again.
            sqlite3_reset(st.get());
            st.bind(1, number);
            if (st.step() != SQLITE_DONE) return failed(db_, e);
            // No row changed means that the job is no longer queued. That does not fail the list:
            // for 5, 6 and 7 with 6 gone, 5 and 7 are marked, `unmarked` becomes {6} and the
            // answer is true. A job marked before still counts as changed, since SQLite counts
            // matched rows.
            if (sqlite3_changes(db_) != 1) missing.push_back(number);
        }
        return true;
    });
    // `unmarked` is set only when the marks are committed; on failure it keeps what the caller had
    // in it.
    if (ok) unmarked = std::move(missing);
    return ok;
}

// `sql` takes `key` as its one parameter and should match a single row. True means committed and
// exactly one row changed, so a key that matches nothing gives false although the write itself
// succeeded.
bool JobQueue::updateUnsynced(const char* sql, long key, std::string& error) {
    bool changed = false;
    const bool ok = write(false, error, [&](std::string& e) {
        Statement st(writer_->statements(), sql);
        if (!st.ok()) return failed(db_, e);
        st.bind(1, key);
        if (st.step() != SQLITE_DONE) return failed(db_, e);
        changed = sqlite3_changes(db_) == 1;
        return true;
    });
    return ok && changed;
}

bool JobQueue::end(long number, int status, const std::string& how, std::string& error) {
    // Taken outside the work, so a second run of it stores the same time.
    const long ended = static_cast<long>(time(nullptr));
    // Moves the job to history and clears its rows from the other tables in one piece of work. The
    // reports table is left out on purpose of order: a job's reports stay until dropReport removes
    // them one by one.
    return write(true, error, [&](std::string&) {
        Statement copy(
            writer_->statements(),
            "INSERT INTO history (number, owner_uid, owner, command_file, initial_dir, queued, ended, status,"
            " how) SELECT number, owner_uid, owner, command_file, initial_dir, queued, ?2, ?3, ?4 FROM jobs"
            " WHERE number = ?1");
        Statement remove(writer_->statements(), "DELETE FROM jobs WHERE number = ?1");
        Statement steps(writer_->statements(), "DELETE FROM steps WHERE job = ?1");
        Statement monitor(writer_->statements(), "DELETE FROM monitors WHERE job = ?1");
        Statement marks(writer_->statements(), "DELETE FROM step_marks WHERE job = ?1");
        Statement changes(writer_->statements(), "DELETE FROM changes WHERE job = ?1");
        if (!copy.ok() || !remove.ok() || !steps.ok() || !monitor.ok() || !marks.ok() || !changes.ok()) return false;
        copy.bind(1, number);
        copy.bind(2, ended);
        copy.bind(3, static_cast<long>(status));
        copy.bind(4, how);
        for (Statement* st : {&remove, &steps, &monitor, &marks, &changes}) st->bind(1, number);
        // The copy reads the jobs row and so has to run before the deletes. When it copies
        // nothing, because the job is unknown or has ended already, the work fails here and no
        // delete is run.
        if (copy.step() != SQLITE_DONE || sqlite3_changes(db_) != 1) return false;
        return remove.step() == SQLITE_DONE && steps.step() == SQLITE_DONE && monitor.step() == SQLITE_DONE &&
               marks.step() == SQLITE_DONE && changes.step() == SQLITE_DONE;
    });
}

int JobQueue::unfinishedSteps(long number) {
    std::lock_guard<std::mutex> hold(mtx_);
    Statement st(*reads_, "SELECT unfinished FROM jobs WHERE number = ?1");
    if (!st.ok()) return -1;
    st.bind(1, number);
    // -1 covers a failed read, a job no longer queued and a job not yet counted, so a caller may
    // take only 0 to mean that every step has ended.
    return st.step() == SQLITE_ROW ? static_cast<int>(st.integer(0)) : -1;
}

void JobQueue::stepOutcome(long number, bool& all_completed, int& status) {
    std::lock_guard<std::mutex> hold(mtx_);
    // Steps without a row are not seen: a job with none reads as all completed with status 0. The
    // answer therefore speaks for the whole job only once unfinishedSteps is 0.
    all_completed = true;
    status = 0;
    Statement st(*reads_, "SELECT state, status FROM steps WHERE job = ?1 ORDER BY number");
    if (!st.ok()) return;
    st.bind(1, number);
    while (st.step() == SQLITE_ROW) {
        if (st.text(0) != "completed") all_completed = false;
        // Keeps the first status other than 0 in step order: 0, 3, 1 gives 3.
        if (status == 0) status = static_cast<int>(st.integer(1));
    }
}

int JobQueue::historyCount(long number) {
    std::lock_guard<std::mutex> hold(mtx_);
    Statement st(*reads_, "SELECT COUNT(*) FROM history WHERE number = ?1");
    if (!st.ok()) return 0;
    st.bind(1, number);
    // The number is the primary key of history, so the count is 0 or 1; a failed read also gives
    // 0.
    return st.step() == SQLITE_ROW ? static_cast<int>(st.integer(0)) : 0;
}

bool JobQueue::putStep(const QueuedStep& step, StepReport* report, std::string& error) {
    const std::string machines = joined(step.machines);
    return write(true, error, [&](std::string& e) {
        Statement st(writer_->statements(),
                     "INSERT OR REPLACE INTO steps (id, job, number, state, dispatch, machines, terminate, status)"
                     " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
        if (!st.ok()) return failed(db_, e);
        st.bind(1, step.id);
        st.bind(2, step.job);
        st.bind(3, static_cast<long>(step.number));
        st.bind(4, step.state);
        st.bind(5, step.dispatch);
        sqlite3_bind_blob(st.get(), 6, machines.data(), static_cast<int>(machines.size()), SQLITE_TRANSIENT);
        st.bind(7, static_cast<long>(step.terminate));
        st.bind(8, static_cast<long>(step.status));
        // countEnd has to run before the replace, because it compares the new state with the
        // stored row. The other way round it would find the ended state just written and never
        // lower the count. The report belongs to the same work, so a step's state and its report
        // are committed together.
        return countEnd(step, e) && st.step() == SQLITE_DONE && (!report || storeReport(*report, e));
    });
}

// Lowers the job's count when a step ends for the first time. Running to completed takes 1 off;
// completed stored again, or completed to removed, takes nothing. A step that ends without an
// earlier row counts too. It is part of putStep's work and uses the writer's statements.
bool JobQueue::countEnd(const QueuedStep& step, std::string& error) {
    if (!ended_state(step.state)) return true;
    Statement before(writer_->statements(), "SELECT state FROM steps WHERE id = ?1");
    // The test for more than 0 keeps the count from going negative and leaves a job at -1 alone;
    // countSteps later finds that step's ended row and includes it.
    Statement count(writer_->statements(), "UPDATE jobs SET unfinished = unfinished - 1 WHERE number = ?1 AND unfinished > 0");
    if (!before.ok() || !count.ok()) return error = sqlite3_errmsg(db_), false;
    before.bind(1, step.id);
    const int found = before.step();
    if (found == SQLITE_ROW && ended_state(before.text(0))) return true;
    // SQLITE_DONE only says that the step had no row yet; any other result is a failed read and
    // fails the whole work.
    if (found != SQLITE_ROW && found != SQLITE_DONE) return false;
    count.bind(1, step.job);
    return count.step() == SQLITE_DONE;
}

// Runs inside the work of putStep or dropStep, never by itself, so the report is committed with
// the change it tells of.
bool JobQueue::storeReport(StepReport& report, std::string& error) {
    Statement st(writer_->statements(), "INSERT INTO reports (code, step, dispatch, value, machine) VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!st.ok()) return error = sqlite3_errmsg(db_), false;
    st.bind(1, static_cast<long>(report.code));
    st.bind(2, report.step_id);
    st.bind(3, report.dispatch);
    st.bind(4, static_cast<long>(report.value));
    st.bind(5, report.machine);
    if (st.step() != SQLITE_DONE) return false;
    // This is the key dropReport needs later. It is written while the work runs, so it counts only
    // if write() succeeds; a second run sets it anew.
    report.sequence = static_cast<long>(sqlite3_last_insert_rowid(db_));
    return true;
}

namespace {

constexpr const char* STEP_COLUMNS = "SELECT id, job, number, state, dispatch, machines, terminate, status FROM steps";

// The indexes follow the order of STEP_COLUMNS; the two have to be changed together.
QueuedStep step_from(Statement& st) {
    QueuedStep s;
    s.id = st.text(0);
    s.job = st.integer(1);
    s.number = static_cast<int>(st.integer(2));
    s.state = st.text(3);
    s.dispatch = st.integer(4);
    const void* blob = sqlite3_column_blob(st.get(), 5);
    s.machines = split(std::string(static_cast<const char*>(blob ? blob : ""), sqlite3_column_bytes(st.get(), 5)));
    s.terminate = static_cast<int>(st.integer(6));
    s.status = static_cast<int>(st.integer(7));
    return s;
}

}  // namespace

bool JobQueue::findStep(const std::string& id, QueuedStep& step) {
    std::lock_guard<std::mutex> hold(mtx_);
    Statement st(*reads_, (std::string(STEP_COLUMNS) + " WHERE id = ?1").c_str());
    if (!st.ok()) return false;
    st.bind(1, id);
    if (st.step() != SQLITE_ROW) return false;
    step = step_from(st);
    return true;
}

std::vector<QueuedStep> JobQueue::steps() {
    std::lock_guard<std::mutex> hold(mtx_);
    std::vector<QueuedStep> out;
    Statement st(*reads_, (std::string(STEP_COLUMNS) + " ORDER BY job, number").c_str());
    if (!st.ok()) return out;
    while (st.step() == SQLITE_ROW) out.push_back(step_from(st));
    return out;
}

std::vector<QueuedStep> JobQueue::activeSteps() {
    std::lock_guard<std::mutex> hold(mtx_);
    std::vector<QueuedStep> out;
    // A step in a state not listed here is not returned, so a new state between start and end has
    // to be added. Comparing the bare column lets SQLite use the steps_by_state index.
    Statement st(*reads_,
                 (std::string(STEP_COLUMNS) + " WHERE state IN ('starting', 'running', 'suspending', 'suspended', 'resuming')"
                                             " ORDER BY job, number").c_str());
    if (!st.ok()) return out;
    while (st.step() == SQLITE_ROW) out.push_back(step_from(st));
    return out;
}

bool JobQueue::dropStep(const std::string& id, StepReport* report, std::string& error) {
    // The job's unfinished count is left as it is, because a dropped step has not ended. An id
    // without a row is no failure either, and the report is stored all the same.
    return write(true, error, [&](std::string& e) {
        Statement st(writer_->statements(), "DELETE FROM steps WHERE id = ?1");
        if (!st.ok()) return failed(db_, e);
        st.bind(1, id);
        return st.step() == SQLITE_DONE && (!report || storeReport(*report, e));
    });
}

std::vector<StepReport> JobQueue::reports() {
    std::lock_guard<std::mutex> hold(mtx_);
    std::vector<StepReport> out;
    // Sequence order is the order of storing, so reports come back in the order in which their
    // changes were made.
    Statement st(*reads_, "SELECT sequence, code, step, dispatch, value, machine FROM reports ORDER BY sequence");
    if (!st.ok()) return out;
    while (st.step() == SQLITE_ROW) {
        StepReport r;
        r.sequence = st.integer(0);
        r.code = static_cast<int>(st.integer(1));
        r.step_id = st.text(2);
        r.dispatch = st.integer(3);
        r.value = static_cast<int>(st.integer(4));
        r.machine = st.text(5);
        out.push_back(r);
    }
    return out;
}

// Committed without its own sync, as the hand-over mark is: a removal lost
// with the machine only sends the report again, which the central manager
// refuses for a step no longer in that state or of that dispatch.
bool JobQueue::dropReport(long sequence, std::string& error) {
    return updateUnsynced("DELETE FROM reports WHERE sequence = ?1", sequence, error);
}

bool JobQueue::findMonitor(long job, std::string& program, std::string& arg) {
    std::lock_guard<std::mutex> hold(mtx_);
    Statement st(*reads_, "SELECT program, arg FROM monitors WHERE job = ?1");
    if (!st.ok()) return false;
    st.bind(1, job);
    // Without a row, `program` and `arg` keep the caller's values.
    if (st.step() != SQLITE_ROW) return false;
    program = st.text(0);
    arg = st.text(1);
    return true;
}

namespace {

// The job and step numbers of a step id "<host>.<job>.<step>".
bool step_numbers(const std::string& id, long& job, long& step) {
    // Searches from the right because the host may hold dots itself: in a.b.12.0 the last dot
    // precedes 0 and the one before it precedes 12, giving job 12 and step 0.
    const size_t last = id.rfind('.');
    // A dot at index 0 is refused because last - 1 would wrap round to npos and search the whole
    // text again.
    if (last == std::string::npos || last == 0) return false;
    const size_t middle = id.rfind('.', last - 1);
    if (middle == std::string::npos) return false;
    const std::string job_text = id.substr(middle + 1, last - middle - 1), step_text = id.substr(last + 1);
    // Nine digits at most, so 999999999 still fits a 32-bit long and stol cannot throw. The digit
    // test also refuses signs and spaces, which stol would accept.
    for (const std::string* t : {&job_text, &step_text})
        if (t->empty() || t->size() > 9 || t->find_first_not_of("0123456789") != std::string::npos) return false;
    job = std::stol(job_text);
    step = std::stol(step_text);
    return true;
}

constexpr const char* STEP_MARKS_OF_JOB =
    "SELECT number, prio, ordered FROM step_marks WHERE job = ?1 ORDER BY number";
constexpr const char* CHANGES_OF_JOB =
    "SELECT sequence, step, op, op2, value, value2 FROM changes WHERE job = ?1 ORDER BY sequence";

// The rows of `st` (STEP_MARKS_OF_JOB, used again) for `job`.
std::vector<StepMark> step_marks_from(Statement& st, long job) {
    std::vector<StepMark> marks;
    sqlite3_reset(st.get());
    st.bind(1, job);
    while (st.step() == SQLITE_ROW)
        marks.push_back({static_cast<int>(st.integer(0)), static_cast<int>(st.integer(1)),
                         static_cast<int>(st.integer(2))});
    return marks;
}

// The rows of `st` (CHANGES_OF_JOB, used again) for `job`.
std::vector<StepChange> changes_from(Statement& st, long job) {
    std::vector<StepChange> out;
    sqlite3_reset(st.get());
    st.bind(1, job);
    while (st.step() == SQLITE_ROW) {
        StepChange c;
        c.sequence = st.integer(0);
        c.job = job;
        c.step_id = st.text(1);
        c.op = static_cast<int>(st.integer(2));
        c.op2 = static_cast<int>(st.integer(3));
        c.value = st.text(4);
        c.value2 = st.text(5);
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace

bool JobQueue::markStep(const std::string& id, int prio, int ordered, std::string& error) {
    long job = 0, number = 0;
    // An id without job and step numbers has nothing to mark, which is answered as success and
    // stores nothing.
    if (!step_numbers(id, job, number)) return true;
    return write(true, error, [&](std::string& e) {
        // A negative value keeps the stored one: over prio 50 and ordered 1, a call with -1 and 0
        // leaves 50 and 0. A first mark stores its -1 as it is, and apply_mark skips it. The
        // EXISTS test keeps marks from being added for a job whose end has already cleared them.
        // SQLite also needs some WHERE here, or it would read ON CONFLICT as a join's ON.
        Statement st(writer_->statements(),
                     "INSERT INTO step_marks (id, job, number, prio, ordered)"
                     " SELECT ?1, ?2, ?3, ?4, ?5 WHERE EXISTS (SELECT 1 FROM jobs WHERE number = ?2)"
                     " ON CONFLICT(id) DO UPDATE SET"
                     " prio = CASE WHEN excluded.prio >= 0 THEN excluded.prio ELSE prio END,"
                     " ordered = CASE WHEN excluded.ordered >= 0 THEN excluded.ordered ELSE ordered END");
        if (!st.ok()) return failed(db_, e);
        st.bind(1, id);
        st.bind(2, job);
        st.bind(3, number);
        st.bind(4, static_cast<long>(prio));
        st.bind(5, static_cast<long>(ordered));
        return st.step() == SQLITE_DONE || failed(db_, e);
    });
}

std::vector<StepMark> JobQueue::stepMarks(long job) {
    std::lock_guard<std::mutex> hold(mtx_);
    Statement st(*reads_, STEP_MARKS_OF_JOB);
    return st.ok() ? step_marks_from(st, job) : std::vector<StepMark>();
}

bool JobQueue::addChange(StepChange& change, std::string& error) {
    long sequence = 0;
    const bool kept = write(true, error, [&](std::string& e) {
        Statement st(writer_->statements(),
                     "INSERT INTO changes (job, step, op, op2, value, value2) SELECT ?1, ?2, ?3, ?4, ?5, ?6"
                     " WHERE EXISTS (SELECT 1 FROM jobs WHERE number = ?1)");
        if (!st.ok()) return failed(db_, e);
        st.bind(1, change.job);
        st.bind(2, change.step_id);
        st.bind(3, static_cast<long>(change.op));
        st.bind(4, static_cast<long>(change.op2));
        st.bind(5, change.value);
        st.bind(6, change.value2);
        if (st.step() != SQLITE_DONE) return failed(db_, e);
        // The EXISTS test let nothing in, so the job has ended or never was. Unlike markStep, this
        // tells the caller, whose change would otherwise seem to be kept.
        if (sqlite3_changes(db_) != 1) return e = "the job is not queued", false;
        sequence = static_cast<long>(sqlite3_last_insert_rowid(db_));
        return true;
    });
    if (kept) change.sequence = sequence;
    return kept;
}

std::vector<StepChange> JobQueue::changes(long job) {
    std::lock_guard<std::mutex> hold(mtx_);
    Statement st(*reads_, CHANGES_OF_JOB);
    return st.ok() ? changes_from(st, job) : std::vector<StepChange>();
}

std::vector<HandOverRead> JobQueue::handOverReads(const std::vector<long>& numbers) {
    std::lock_guard<std::mutex> hold(mtx_);
    // Sized in advance so that out[i] answers numbers[i] even for a job that is gone;
    // JobNewTransaction::build reads the result by that index.
    std::vector<HandOverRead> out(numbers.size());
    // The three statements are prepared once and reset for each job, so a long list costs no
    // further preparing.
    Statement unmarked(*reads_, "SELECT handed_over FROM jobs WHERE number = ?1");
    Statement marks(*reads_, STEP_MARKS_OF_JOB);
    Statement changes(*reads_, CHANGES_OF_JOB);
    if (!unmarked.ok() || !marks.ok() || !changes.ok()) return out;
    for (size_t i = 0; i < numbers.size(); ++i) {
        sqlite3_reset(unmarked.get());
        unmarked.bind(1, numbers[i]);
        // A job that has ended has no row and is not wanted, just like one already marked; for
        // both the marks and changes are not read.
        out[i].wanted = unmarked.step() == SQLITE_ROW && unmarked.integer(0) == 0;
        if (!out[i].wanted) continue;
        out[i].marks = step_marks_from(marks, numbers[i]);
        out[i].changes = changes_from(changes, numbers[i]);
    }
    return out;
}
