#ifndef CV_PEERS_SCHEDD_STATEMENTCACHE_H
#define CV_PEERS_SCHEDD_STATEMENTCACHE_H

#include <string>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

// The prepared statements of one SQLite connection, kept by their SQL text:
// the queue's writes run the same few statements for every job, and
// preparing one costs more than running it. A statement is lent to one user
// at a time (`take`) and comes back reset, its values cleared (`give`), so
// a kept statement holds no transaction open. A text whose statement is out
// on loan gets one of its own, finalized when it comes back.
//
// Not locked: its user keeps it to the one thread that uses the connection
// at a time (the queue's committer, or the holder of the reader's lock).
// Emptied before its connection closes.
class StatementCache {
public:
    explicit StatementCache(sqlite3* db) : db_(db) {}
    ~StatementCache() { clear(); }
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;

    // The statement of `sql`, ready to bind; null when it does not prepare
    // (the connection's error says why).
    sqlite3_stmt* take(const char* sql);
    // Returns a statement `take` lent; null is ignored.
    void give(sqlite3_stmt* st);
    // Finalizes every kept statement.
    void clear();

    sqlite3* db() const { return db_; }

private:
    struct Kept {
        sqlite3_stmt* st = nullptr;
        bool lent = false;
    };

    sqlite3* db_;
    std::unordered_map<std::string, Kept> kept_;
};

#endif
