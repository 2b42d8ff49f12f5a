#ifndef CV_FAIRSHARE_FAIRSHAREHASHTABLE_H
#define CV_FAIRSHARE_FAIRSHAREHASHTABLE_H

#include "FairShare/FairShareData.h"
#include "thread/Semaphore.h"
#include "util/Hashtable.h"
#include "util/string.h"

class CvStream;

// A named table of fair-share usage records by key, with a read/write lock
// of its own. The table holds one reference on each record it holds.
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
    // The record of `key`, no reference taken, or null.
    FairShareData* do_find(const string& key);
    // Releases every record (labelled `label`) and empties the table.
    void do_clear(const char* label);

    // Under the write lock: every user and group record leaves the table.
    void clear(const char* label);

private:
    string name_;
    Hashtable<string, FairShareData*> records_;
    mutable Semaphore lock_;
};

#endif
