/*
 * Keeps counted references to usage records by key and pairs each insertion with a later release.
 * The do_ methods work on the table without locking, while clear() and update_all() take the write
 * lock around them. A record's own lock is taken only inside the table's, and both are given up in
 * reverse order.
 */
#include "FairShare/FairShareHashtable.h"

#include "thread/LockTrace.h"
#include "util/Printer.h"

FairShareHashtable::FairShareHashtable(const char* name)
    : name_(name ? name : ""), records_(19, 0.75f), lock_(1, 0, Semaphore::SEM_DEFAULT) {
    dprintfx(D_FAIRSHARE, "FAIRSHARE: FairShareHashtable %s has been created.\n", name_.data());
}

// Goes through clear(), so the records are released under the write lock, labelled with the
// table's name.
FairShareHashtable::~FairShareHashtable() {
    string label(name_);
    label += " Destructor";
    clear(label.data());
}

void FairShareHashtable::lock(const char* caller) {
    lockFairShareTableWrite(&lock_, name_.data(), caller, __LINE__);
}

void FairShareHashtable::lockRead(const char* caller) {
    lockFairShareTableRead(&lock_, name_.data(), caller, __LINE__);
}

void FairShareHashtable::unlock(const char* caller) { unlockFairShareTable(&lock_, name_.data(), caller, __LINE__); }

void FairShareHashtable::do_insert(FairShareData* record, const char* label) {
    if (!record) return;
    do_insert(record->getKey(), record, label);
}

void FairShareHashtable::do_insert(const string& key, FairShareData* record, const char* label) {
    if (!record) return;
    // The new reference comes before the old one is released: if the same record is stored again
    // under its key, its count can't drop to zero in between.
    record->get_ref(label);
    FairShareData** present = records_.find(key);
    // The old pointer is copied out first because insert() may overwrite the slot that `present`
    // points to.
    FairShareData* replaced = present ? *present : nullptr;
    records_.insert(key, record);
    if (replaced) replaced->rel_ref(label);
}

FairShareData* FairShareHashtable::do_find(const string& key) {
    FairShareData** present = records_.find(key);
    return present ? *present : nullptr;
}

void FairShareHashtable::do_clear(const char* label) {
    // After this loop the table's pointers may refer to deleted records, so the table must be
    // emptied before the lock is given up.
    for (auto it = records_.begin(); it != records_.end(); ++it) (*it)->rel_ref(label);
    records_.clear();
}

void FairShareHashtable::update_all(const char* caller, int64_t now) {
    lock(caller);
    do_for_each([&](const string&, FairShareData* record) {
        record->lockWrite(caller);
        record->update(now);
        record->unlock(caller);
    });
    unlock(caller);
}

void FairShareHashtable::clear(const char* label) {
    const char* caller = label ? label : "void FairShareHashtable::clear(const char*)";
    lock(caller);
    do_clear(caller);
    unlock(caller);
}
