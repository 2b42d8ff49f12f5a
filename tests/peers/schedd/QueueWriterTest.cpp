// The job queue's group commit against the disk: every file SQLite opens
// goes through a file system layer of this test that counts the syncs of the
// write-ahead log, so a writer can tell whether a sync began after its work
// ran and ended before it was answered. A caller answered earlier (before
// its batch's COMMIT, or by a commit that skipped the sync) would learn a
// job number that a power cut could take back.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "QueueWriter.h"

namespace {

// The default file system of SQLite, with the syncs of every "-wal" file
// counted: `begun` numbers each sync as it starts, `ended` is the highest
// number of a sync that returned success.
struct WalSyncs {
    static std::atomic<long> begun;
    static std::atomic<long> ended;
};
std::atomic<long> WalSyncs::begun{0};
std::atomic<long> WalSyncs::ended{0};

// A file of the watching layer: our header, then the real file's own.
struct WatchedFile {
    sqlite3_file base;
    bool wal;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

WatchedFile* watched(sqlite3_file* f) { return reinterpret_cast<WatchedFile*>(f); }
sqlite3_file* real(sqlite3_file* f) { return watched(f)->real(); }

int watched_sync(sqlite3_file* f, int flags) {
    if (!watched(f)->wal) return real(f)->pMethods->xSync(real(f), flags);
    const long ticket = ++WalSyncs::begun;
    const int rc = real(f)->pMethods->xSync(real(f), flags);
    if (rc == SQLITE_OK) {
        long seen = WalSyncs::ended.load();
        while (seen < ticket && !WalSyncs::ended.compare_exchange_weak(seen, ticket)) {}
    }
    return rc;
}

// Every other operation of a file goes to the real one.
const sqlite3_io_methods kWatchedMethods = {
    3,
    [](sqlite3_file* f) {
        const int rc = real(f)->pMethods ? real(f)->pMethods->xClose(real(f)) : SQLITE_OK;
        f->pMethods = nullptr;
        return rc;
    },
    [](sqlite3_file* f, void* buf, int n, sqlite3_int64 at) { return real(f)->pMethods->xRead(real(f), buf, n, at); },
    [](sqlite3_file* f, const void* buf, int n, sqlite3_int64 at) {
        return real(f)->pMethods->xWrite(real(f), buf, n, at);
    },
    [](sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); },
    watched_sync,
    [](sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); },
    [](sqlite3_file* f, int lock) { return real(f)->pMethods->xLock(real(f), lock); },
    [](sqlite3_file* f, int lock) { return real(f)->pMethods->xUnlock(real(f), lock); },
    [](sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); },
    [](sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); },
    [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); },
    [](sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); },
    [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
        return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
    },
    [](sqlite3_file* f, int offset, int n, int flags) {
        return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
    },
    [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); },
    [](sqlite3_file* f, int remove) { return real(f)->pMethods->xShmUnmap(real(f), remove); },
    [](sqlite3_file* f, sqlite3_int64 at, int n, void** out) { return real(f)->pMethods->xFetch(real(f), at, n, out); },
    [](sqlite3_file* f, sqlite3_int64 at, void* p) { return real(f)->pMethods->xUnfetch(real(f), at, p); },
};

sqlite3_vfs* below(sqlite3_vfs* v) { return static_cast<sqlite3_vfs*>(v->pAppData); }

int watched_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* out_flags) {
    sqlite3_vfs* under = below(vfs);
    WatchedFile* file = watched(f);
    file->base.pMethods = nullptr;
    file->wal = (flags & SQLITE_OPEN_WAL) != 0;
    const int rc = under->xOpen(under, name, file->real(), flags, out_flags);
    if (file->real()->pMethods) file->base.pMethods = &kWatchedMethods;
    return rc;
}

// Registered as the default for the fixture's life: the writer's connection
// is opened after it.
class WatchedVfs {
public:
    WatchedVfs() {
        sqlite3_vfs* under = sqlite3_vfs_find(nullptr);
        vfs_ = *under;
        vfs_.iVersion = 2;
        vfs_.szOsFile = static_cast<int>(sizeof(WatchedFile)) + under->szOsFile;
        vfs_.zName = "watched-wal-syncs";
        vfs_.pAppData = under;
        vfs_.xOpen = watched_open;
        vfs_.xDelete = [](sqlite3_vfs* v, const char* n, int d) { return below(v)->xDelete(below(v), n, d); };
        vfs_.xAccess = [](sqlite3_vfs* v, const char* n, int f, int* o) {
            return below(v)->xAccess(below(v), n, f, o);
        };
        vfs_.xFullPathname = [](sqlite3_vfs* v, const char* n, int size, char* o) {
            return below(v)->xFullPathname(below(v), n, size, o);
        };
        vfs_.xDlOpen = nullptr;
        vfs_.xDlError = nullptr;
        vfs_.xDlSym = nullptr;
        vfs_.xDlClose = nullptr;
        vfs_.xRandomness = [](sqlite3_vfs* v, int n, char* o) { return below(v)->xRandomness(below(v), n, o); };
        vfs_.xSleep = [](sqlite3_vfs* v, int us) { return below(v)->xSleep(below(v), us); };
        vfs_.xCurrentTime = [](sqlite3_vfs* v, double* o) { return below(v)->xCurrentTime(below(v), o); };
        vfs_.xGetLastError = [](sqlite3_vfs* v, int n, char* o) { return below(v)->xGetLastError(below(v), n, o); };
        vfs_.xCurrentTimeInt64 = [](sqlite3_vfs* v, sqlite3_int64* o) {
            return below(v)->xCurrentTimeInt64(below(v), o);
        };
        sqlite3_vfs_register(&vfs_, 1);
    }
    ~WatchedVfs() { sqlite3_vfs_unregister(&vfs_); }
    WatchedVfs(const WatchedVfs&) = delete;
    WatchedVfs& operator=(const WatchedVfs&) = delete;

private:
    sqlite3_vfs vfs_{};
};

struct Case {
    const char* name;
    int writers;
    int rounds;
    int unsynced_every;  // every n-th writer's writes want no sync (0: none)
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// What one answered write saw.
struct Answer {
    bool synced = false;
    bool ok = false;
    long begun_at_work = -1;    // WAL syncs begun when its work ran
    long ended_at_answer = -1;  // the highest WAL sync ended when it was answered
    bool visible = false;       // its row was committed when it was answered
    std::string error;
};

constexpr int kBusyWaitMs = 10000;

class QueueWriterTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/queuewriterXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ASSERT_EQ(sqlite3_open_v2(path().c_str(), &db_,
                                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr),
                  SQLITE_OK);
        // As the job queue's own connections wait: the readers below take
        // the log's locks for a moment, and a writer that met one without
        // waiting would fail its batch with "database is locked".
        sqlite3_busy_timeout(db_, kBusyWaitMs);
        ASSERT_EQ(sqlite3_exec(db_,
                               "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                               " CREATE TABLE t (writer INTEGER NOT NULL, round INTEGER NOT NULL);",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }
    void TearDown() override {
        if (db_) sqlite3_close(db_);
        std::system(("rm -rf " + dir_).c_str());
    }
    std::string path() const { return dir_ + "/q.db"; }

    // Whether a fresh connection sees the row of (writer, round).
    static bool committed(sqlite3* reader, int writer, int round) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(reader, "SELECT COUNT(*) FROM t WHERE writer = ?1 AND round = ?2", -1, &st, nullptr) !=
            SQLITE_OK)
            return false;
        sqlite3_bind_int(st, 1, writer);
        sqlite3_bind_int(st, 2, round);
        const bool found = sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int(st, 0) == 1;
        sqlite3_finalize(st);
        return found;
    }

    WatchedVfs vfs_;  // before the connections
    std::string dir_;
    sqlite3* db_ = nullptr;
};

// Each answered write, whether its caller committed its batch or left it to
// a committer already at work, was answered after its row was committed,
// and one that wants a sync after a sync of the log that began once its work
// had run.
TEST_P(QueueWriterTest, EveryWriteIsAnsweredOnlyAfterItsCommitAndItsSync) {
    const Case c = GetParam();
    std::vector<Answer> answers(static_cast<size_t>(c.writers * c.rounds));
    {
        QueueWriter writer(db_);
        std::vector<std::thread> threads;
        for (int w = 0; w < c.writers; ++w)
            threads.emplace_back([&, w] {
                sqlite3* reader = nullptr;
                sqlite3_open_v2(path().c_str(), &reader, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr);
                sqlite3_busy_timeout(reader, kBusyWaitMs);
                for (int round = 0; round < c.rounds; ++round) {
                    Answer& a = answers[static_cast<size_t>(round * c.writers + w)];
                    a.synced = c.unsynced_every == 0 || w % c.unsynced_every != 0;
                    a.ok = writer.write(a.synced, a.error, [&, w, round](std::string&) {
                        a.begun_at_work = WalSyncs::begun.load();
                        const std::string sql =
                            "INSERT INTO t VALUES (" + std::to_string(w) + ", " + std::to_string(round) + ")";
                        return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
                    });
                    a.ended_at_answer = WalSyncs::ended.load();
                    a.visible = committed(reader, w, round);
                }
                sqlite3_close(reader);
            });
        for (std::thread& t : threads) t.join();
    }
    for (size_t i = 0; i < answers.size(); ++i) {
        const Answer& a = answers[i];
        SCOPED_TRACE("write " + std::to_string(i));
        ASSERT_TRUE(a.ok) << a.error;
        EXPECT_TRUE(a.visible);
        if (a.synced) {
            EXPECT_GT(a.ended_at_answer, a.begun_at_work);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Writers, QueueWriterTest,
                         ::testing::Values(Case{"ALoneWriter", 1, 20, 0}, Case{"WritersAtOnce", 8, 20, 0},
                                           Case{"SyncedAmongUnsynced", 8, 20, 2},
                                           Case{"MoreWritersThanABatch", 300, 2, 0}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
