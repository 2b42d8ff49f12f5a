// Prepared statements kept between uses on one connection. What comes in:
// the SQL texts of the queue's statements, all of them constants of the
// code, so the cache holds a few dozen at most. What to watch: a statement
// goes back reset, or a kept SELECT would hold its read transaction (and the
// snapshot it saw) open for ever.
#include "StatementCache.h"

#include <sqlite3.h>

sqlite3_stmt* StatementCache::take(const char* sql) {
    Kept& kept = kept_[sql];
    if (kept.st && !kept.lent) {
        kept.lent = true;
        return kept.st;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
        sqlite3_finalize(st);
        return nullptr;
    }
    if (!kept.st) {
        kept.st = st;
        kept.lent = true;
    }
    return st;
}

void StatementCache::give(sqlite3_stmt* st) {
    if (!st) return;
    const auto found = kept_.find(sqlite3_sql(st));
    if (found == kept_.end() || found->second.st != st) {
        sqlite3_finalize(st);
        return;
    }
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    found->second.lent = false;
}

void StatementCache::clear() {
    for (auto& [sql, kept] : kept_) sqlite3_finalize(kept.st);
    kept_.clear();
}
