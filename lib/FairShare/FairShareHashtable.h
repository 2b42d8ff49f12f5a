#ifndef CV_FAIRSHARE_FAIRSHAREHASHTABLE_H
#define CV_FAIRSHARE_FAIRSHAREHASHTABLE_H

#include <cstdint>

#include "FairShare/FairShareData.h"
#include "thread/Semaphore.h"
#include "util/Hashtable.h"
#include "util/string.h"

class CvStream;

// A named table of fair-share usage records by key, with a read/write lock
// of its own. The table holds one reference on each record it holds (it
// never owns a record outright: a record it shares with another table lives
// until both let it go). Lock order: the table before any of its records.
class FairShareHashtable {
public:
    explicit FairShareHashtable(const char* name);
    virtual ~FairShareHashtable();
    FairShareHashtable(const FairShareHashtable&) = delete;
    FairShareHashtable& operator=(const FairShareHashtable&) = delete;

    // The table travels only as its records; it has no form of its own.
    virtual int encode(CvStream&) { return 0; }

    const string& fshName() const { return name_; }
    Semaphore& getLock() { return lock_; }
    int lockValue() const { return lock_.value(); }
    int count() const { return records_.size(); }

    // The table lock with its trace lines, naming `caller`.
    void lock(const char* caller);
    void lockRead(const char* caller);
    void unlock(const char* caller);

    // Without locking (the caller holds the lock): stores `record` under its
    // key, taking a reference labelled `label`; a record it replaces is
    // released.
    void do_insert(FairShareData* record, const char* label);
    // The same under a key of the caller's choice (a schedd's name in a
    // table of contributions).
    void do_insert(const string& key, FairShareData* record, const char* label);
    // The record of `key`, no reference taken, or null.
    FairShareData* do_find(const string& key);
    // Releases every record (labelled `label`) and empties the table.
    void do_clear(const char* label);

    // Calls fn(key, record) for every record, in iteration order (which
    // carries no meaning). The caller holds the lock; fn must not insert.
    template <class Fn>
    void do_for_each(Fn&& fn) {
        for (auto it = records_.begin(); it != records_.end(); ++it) fn(it.key(), *it);
    }

    // Under the write lock: every user and group record leaves the table.
    void clear(const char* label);
    // Under the write lock: every record, under its own lock, is decayed to
    // `now`. Logs with `caller`.
    void update_all(const char* caller, int64_t now);

private:
    string name_;
    Hashtable<string, FairShareData*> records_;
    mutable Semaphore lock_;
};

#endif
