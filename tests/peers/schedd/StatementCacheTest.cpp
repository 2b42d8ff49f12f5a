// The job queue's kept statements on a real database in the write-ahead log
// mode the queue uses: a statement given back must leave its connection as
// a finalized one would (no read open, no values bound), or the queue's
// reads would keep seeing an old snapshot and a write would take the last
// job's values.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "StatementCache.h"

namespace {

class StatementCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/corv-statements.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        const std::string path = dir_ + "/queue.db";
        ASSERT_EQ(sqlite3_open(path.c_str(), &writer_), SQLITE_OK);
        ASSERT_EQ(exec(writer_, "PRAGMA journal_mode=WAL; CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1);"),
                  SQLITE_OK);
        ASSERT_EQ(sqlite3_open(path.c_str(), &reader_), SQLITE_OK);
    }
    void TearDown() override {
        cache_.reset();
        sqlite3_close(reader_);
        sqlite3_close(writer_);
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    static int exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

    // The rows of `t`, read through the cache.
    long count() {
        sqlite3_stmt* st = cache().take("SELECT COUNT(*) FROM t");
        const long n = st && sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
        cache().give(st);
        return n;
    }

    StatementCache& cache() {
        if (!cache_) cache_ = std::make_unique<StatementCache>(reader_);
        return *cache_;
    }

    std::string dir_;
    sqlite3* writer_ = nullptr;
    sqlite3* reader_ = nullptr;
    std::unique_ptr<StatementCache> cache_;
};

// A SELECT given back after its first row, as a find stops, keeps no read
// open: the next read sees what was committed meanwhile.
TEST_F(StatementCacheTest, AReadGivenBackMidwaySeesLaterCommits) {
    sqlite3_stmt* first = cache().take("SELECT n FROM t");
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(sqlite3_step(first), SQLITE_ROW);
    cache().give(first);
    ASSERT_EQ(exec(writer_, "INSERT INTO t VALUES (2);"), SQLITE_OK);
    EXPECT_EQ(count(), 2);
    ASSERT_EQ(exec(writer_, "INSERT INTO t VALUES (3);"), SQLITE_OK);
    EXPECT_EQ(count(), 3);
}

// The value bound for one use is gone for the next: an unbound parameter
// reads as NULL, as in a freshly prepared statement.
TEST_F(StatementCacheTest, ValuesBoundForOneUseAreClearedForTheNext) {
    const char* sql = "SELECT ?1";
    sqlite3_stmt* st = cache().take(sql);
    ASSERT_NE(st, nullptr);
    sqlite3_bind_int64(st, 1, 42);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(st, 0), 42);
    cache().give(st);
    st = cache().take(sql);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_type(st, 0), SQLITE_NULL);
    cache().give(st);
}

// A text taken again while its statement is out gets one of its own; each
// runs on its own, and the kept one is lent again once it is back.
TEST_F(StatementCacheTest, ATextTakenTwiceAtOnceGetsTwoStatementsAndKeepsOne) {
    const char* sql = "SELECT n FROM t WHERE n >= ?1 ORDER BY n";
    ASSERT_EQ(exec(writer_, "INSERT INTO t VALUES (2);"), SQLITE_OK);
    sqlite3_stmt* outer = cache().take(sql);
    sqlite3_stmt* inner = cache().take(sql);
    ASSERT_NE(outer, nullptr);
    ASSERT_NE(inner, nullptr);
    ASSERT_NE(outer, inner);
    sqlite3_bind_int64(outer, 1, 1);
    sqlite3_bind_int64(inner, 1, 2);
    ASSERT_EQ(sqlite3_step(outer), SQLITE_ROW);
    ASSERT_EQ(sqlite3_step(inner), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(outer, 0), 1);
    EXPECT_EQ(sqlite3_column_int64(inner, 0), 2);
    cache().give(inner);
    cache().give(outer);
    EXPECT_EQ(cache().take(sql), outer);
    cache().give(outer);
}

// A text that does not prepare lends nothing and leaves the connection's
// reason; giving back nothing is harmless.
TEST_F(StatementCacheTest, ATextThatDoesNotPrepareLendsNothing) {
    EXPECT_EQ(cache().take("SELEC n FROM t"), nullptr);
    EXPECT_NE(std::string(sqlite3_errmsg(reader_)).find("syntax error"), std::string::npos);
    cache().give(nullptr);
    EXPECT_EQ(count(), 1);
}

}  // namespace
