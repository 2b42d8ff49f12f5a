#include "JobQueue.h"

#include <sqlite3.h>

#include <ctime>

namespace {

// A prepared statement, finalized when it goes.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &st_, nullptr); }
    ~Statement() { sqlite3_finalize(st_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    bool ok() const { return st_ != nullptr; }
    sqlite3_stmt* get() { return st_; }
    void bind(int i, long v) { sqlite3_bind_int64(st_, i, v); }
    void bind(int i, const std::string& v) { sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }
    int step() { return sqlite3_step(st_); }
    std::string text(int col) {
        const unsigned char* t = sqlite3_column_text(st_, col);
        return t ? std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(st_, col)) : std::string();
    }
    long integer(int col) { return static_cast<long>(sqlite3_column_int64(st_, col)); }

private:
    sqlite3_stmt* st_ = nullptr;
};

// The environment as one text: entries separated by NUL bytes.
std::string joined(const std::vector<std::string>& list) {
    std::string out;
    for (const std::string& e : list) {
        out += e;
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
    return out;
}

constexpr const char* SCHEMA =
    "CREATE TABLE IF NOT EXISTS jobs ("
    " number INTEGER PRIMARY KEY AUTOINCREMENT, owner_uid INTEGER NOT NULL, owner TEXT NOT NULL,"
    " command_file TEXT NOT NULL, initial_dir TEXT NOT NULL, environment BLOB NOT NULL,"
    " queued INTEGER NOT NULL, handed_over INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS history ("
    " number INTEGER PRIMARY KEY, owner_uid INTEGER NOT NULL, owner TEXT NOT NULL,"
    " command_file TEXT NOT NULL, initial_dir TEXT NOT NULL, queued INTEGER NOT NULL,"
    " ended INTEGER NOT NULL, status INTEGER NOT NULL, how TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS steps ("
    " id TEXT PRIMARY KEY, job INTEGER NOT NULL, number INTEGER NOT NULL, state TEXT NOT NULL,"
    " dispatch INTEGER NOT NULL, machines BLOB NOT NULL, terminate INTEGER NOT NULL, status INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS monitors ("
    " job INTEGER PRIMARY KEY, program TEXT NOT NULL, arg TEXT NOT NULL);"
    // A job's steps leave with it: found by job, not by a scan of every step.
    "CREATE INDEX IF NOT EXISTS steps_by_job ON steps (job);";

}  // namespace

JobQueue::~JobQueue() {
    if (db_) sqlite3_close(db_);
}

bool JobQueue::exec(const char* sql, std::string& error) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    error = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return false;
}

bool JobQueue::open(const std::string& path, std::string& error) {
    std::lock_guard<std::mutex> hold(mtx_);
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        error = db_ ? sqlite3_errmsg(db_) : "out of memory";
        return false;
    }
    sqlite3_busy_timeout(db_, 10000);
    return exec("PRAGMA journal_mode=WAL;", error) && exec("PRAGMA synchronous=FULL;", error) &&
           exec(SCHEMA, error);
}

long JobQueue::add(QueuedJob& job, std::string& error) {
    std::lock_guard<std::mutex> hold(mtx_);
    Statement st(db_,
                 "INSERT INTO jobs (owner_uid, owner, command_file, initial_dir, environment, queued)"
                 " VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (!st.ok()) return error = sqlite3_errmsg(db_), 0;
    job.queued = static_cast<long>(time(nullptr));
    st.bind(1, static_cast<long>(job.owner_uid));
    st.bind(2, job.owner);
    st.bind(3, job.command_file);
    st.bind(4, job.initial_dir);
    const std::string env = joined(job.environment);
    sqlite3_bind_blob(st.get(), 5, env.data(), static_cast<int>(env.size()), SQLITE_TRANSIENT);
    st.bind(6, job.queued);
    // In autocommit mode the insert is committed (and synced) when the step ends.
    if (st.step() != SQLITE_DONE) return error = sqlite3_errmsg(db_), 0;
    job.number = static_cast<long>(sqlite3_last_insert_rowid(db_));
    return job.number;
}

namespace {

QueuedJob job_from(Statement& st) {
    QueuedJob j;
    j.number = st.integer(0);
    j.owner_uid = static_cast<uid_t>(st.integer(1));
    j.owner = st.text(2);
    j.command_file = st.text(3);
    j.initial_dir = st.text(4);
    const void* blob = sqlite3_column_blob(st.get(), 5);
    j.environment = split(std::string(static_cast<const char*>(blob ? blob : ""), sqlite3_column_bytes(st.get(), 5)));
    j.queued = st.integer(6);
    j.handed_over = st.integer(7) != 0;
    return j;
}

constexpr const char* JOB_COLUMNS =
    "SELECT number, owner_uid, owner, command_file, initial_dir, environment, queued, handed_over FROM jobs";

}  // namespace

std::vector<QueuedJob> JobQueue::pending() {
    std::lock_guard<std::mutex> hold(mtx_);
    std::vector<QueuedJob> out;
    Statement st(db_, (std::string(JOB_COLUMNS) + " ORDER BY number").c_str());
    if (!st.ok()) return out;
    while (st.step() == SQLITE_ROW) out.push_back(job_from(st));
    return out;
}

bool JobQueue::find(long number, QueuedJob& job) {
    std::lock_guard<std::mutex> hold(mtx_);
    Statement st(db_, (std::string(JOB_COLUMNS) + " WHERE number = ?1").c_str());
    if (!st.ok()) return false;
    st.bind(1, number);
    if (st.step() != SQLITE_ROW) return false;
    job = job_from(st);
    return true;
}

// The mark is committed without its own sync: the next synced commit (a
// submission or an end) carries it to the disk. A mark lost with the
// machine only sends the job once more, and the central manager knows it
// already; a kill of the schedd loses nothing.
bool JobQueue::markHandedOver(long number, std::string& error) {
    std::lock_guard<std::mutex> hold(mtx_);
    if (!exec("PRAGMA synchronous=NORMAL;", error)) return false;
    Statement st(db_, "UPDATE jobs SET handed_over = 1 WHERE number = ?1");
    bool ok = st.ok();
    if (ok) st.bind(1, number), ok = st.step() == SQLITE_DONE;
    if (!ok) error = sqlite3_errmsg(db_);
    const bool marked = ok && sqlite3_changes(db_) == 1;
    std::string ignored;
    if (!exec("PRAGMA synchronous=FULL;", ignored)) {
        error = "the queue's full sync could not be set again: " + ignored;
        return false;
    }
    return marked;
}

bool JobQueue::end(long number, int status, const std::string& how, std::string& error) {
    std::lock_guard<std::mutex> hold(mtx_);
    if (!exec("BEGIN IMMEDIATE;", error)) return false;
    Statement copy(db_,
                   "INSERT INTO history (number, owner_uid, owner, command_file, initial_dir, queued, ended, status, how)"
                   " SELECT number, owner_uid, owner, command_file, initial_dir, queued, ?2, ?3, ?4 FROM jobs"
                   " WHERE number = ?1");
    Statement remove(db_, "DELETE FROM jobs WHERE number = ?1");
    bool ok = copy.ok() && remove.ok();
    if (ok) {
        copy.bind(1, number);
        copy.bind(2, static_cast<long>(time(nullptr)));
        copy.bind(3, static_cast<long>(status));
        copy.bind(4, how);
        ok = copy.step() == SQLITE_DONE && sqlite3_changes(db_) == 1;
    }
    if (ok) {
        remove.bind(1, number);
        ok = remove.step() == SQLITE_DONE;
    }
    if (ok) {
        Statement steps(db_, "DELETE FROM steps WHERE job = ?1");
        ok = steps.ok();
        if (ok) steps.bind(1, number), ok = steps.step() == SQLITE_DONE;
    }
    if (!ok) {
        error = sqlite3_errmsg(db_);
        std::string ignored;
        exec("ROLLBACK;", ignored);
        return false;
    }
    return exec("COMMIT;", error);
}

int JobQueue::historyCount(long number) {
    std::lock_guard<std::mutex> hold(mtx_);
    Statement st(db_, "SELECT COUNT(*) FROM history WHERE number = ?1");
    if (!st.ok()) return 0;
    st.bind(1, number);
    return st.step() == SQLITE_ROW ? static_cast<int>(st.integer(0)) : 0;
}

bool JobQueue::putStep(const QueuedStep& step, std::string& error) {
    std::lock_guard<std::mutex> hold(mtx_);
    Statement st(db_,
                 "INSERT OR REPLACE INTO steps (id, job, number, state, dispatch, machines, terminate, status)"
                 " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    if (!st.ok()) return error = sqlite3_errmsg(db_), false;
    st.bind(1, step.id);
    st.bind(2, step.job);
    st.bind(3, static_cast<long>(step.number));
    st.bind(4, step.state);
    st.bind(5, step.dispatch);
    const std::string machines = joined(step.machines);
    sqlite3_bind_blob(st.get(), 6, machines.data(), static_cast<int>(machines.size()), SQLITE_TRANSIENT);
    st.bind(7, static_cast<long>(step.terminate));
    st.bind(8, static_cast<long>(step.status));
    if (st.step() != SQLITE_DONE) return error = sqlite3_errmsg(db_), false;
    return true;
}

namespace {

constexpr const char* STEP_COLUMNS = "SELECT id, job, number, state, dispatch, machines, terminate, status FROM steps";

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
    Statement st(db_, (std::string(STEP_COLUMNS) + " WHERE id = ?1").c_str());
    if (!st.ok()) return false;
    st.bind(1, id);
    if (st.step() != SQLITE_ROW) return false;
    step = step_from(st);
    return true;
}

std::vector<QueuedStep> JobQueue::steps() {
    std::lock_guard<std::mutex> hold(mtx_);
    std::vector<QueuedStep> out;
    Statement st(db_, (std::string(STEP_COLUMNS) + " ORDER BY job, number").c_str());
    if (!st.ok()) return out;
    while (st.step() == SQLITE_ROW) out.push_back(step_from(st));
    return out;
}

bool JobQueue::dropStep(const std::string& id, std::string& error) {
    std::lock_guard<std::mutex> hold(mtx_);
    Statement st(db_, "DELETE FROM steps WHERE id = ?1");
    if (!st.ok()) return error = sqlite3_errmsg(db_), false;
    st.bind(1, id);
    if (st.step() != SQLITE_DONE) return error = sqlite3_errmsg(db_), false;
    return true;
}

bool JobQueue::putMonitor(long job, const std::string& program, const std::string& arg, std::string& error) {
    std::lock_guard<std::mutex> hold(mtx_);
    Statement st(db_, "INSERT OR REPLACE INTO monitors (job, program, arg) VALUES (?1, ?2, ?3)");
    if (!st.ok()) return error = sqlite3_errmsg(db_), false;
    st.bind(1, job);
    st.bind(2, program);
    st.bind(3, arg);
    if (st.step() != SQLITE_DONE) return error = sqlite3_errmsg(db_), false;
    return true;
}

bool JobQueue::findMonitor(long job, std::string& program, std::string& arg) {
    std::lock_guard<std::mutex> hold(mtx_);
    Statement st(db_, "SELECT program, arg FROM monitors WHERE job = ?1");
    if (!st.ok()) return false;
    st.bind(1, job);
    if (st.step() != SQLITE_ROW) return false;
    program = st.text(0);
    arg = st.text(1);
    return true;
}

bool JobQueue::dropMonitor(long job, std::string& error) {
    std::lock_guard<std::mutex> hold(mtx_);
    Statement st(db_, "DELETE FROM monitors WHERE job = ?1");
    if (!st.ok()) return error = sqlite3_errmsg(db_), false;
    st.bind(1, job);
    if (st.step() != SQLITE_DONE) return error = sqlite3_errmsg(db_), false;
    return true;
}
