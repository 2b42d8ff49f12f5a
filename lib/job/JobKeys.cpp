/*
 * Hands out job keys from a fixed range, with one bit per key at index key minus base. A key held
 * more than once still has a single bit; its further holds are counted in a list of records, and
 * the bit is cleared only when no record for the key is left. Creating, recording, returning and
 * testing a key take the lock, while indexOf and findDuplicate take none and run with it held.
 */
#include "job/JobKeys.h"

JobKeys::JobKeys() : job_key_lock(1, 0, Semaphore::SEM_DEFAULT) {}

JobKeys::JobKeys(int base, int key_count)
    : job_key_base(base), job_key_base_set(true), job_keys(key_count), job_key_lock(1, 0, Semaphore::SEM_DEFAULT) {}

// The records belong to the pool alone; the list frees only its links.
JobKeys::~JobKeys() {
    for (DuplicateKey* d : duplicate_keys) delete d;
}

int JobKeys::indexOf(unsigned int key) const {
    if (!job_key_base_set) return -1;
    // Widened to long, so that a key below the base gives a negative index: with base 100, key 98
    // gives -2 and is answered as -1.
    long index = static_cast<long>(key) - job_key_base;
    return index >= 0 && index < job_keys.size() ? static_cast<int>(index) : -1;
}

JobKeys::DuplicateKey* JobKeys::findDuplicate(int key, Step* step) {
    for (DuplicateKey* d : duplicate_keys) {
        // A null step matches the first record for the key, whichever step made it.
        if (d->job_key == key && (!step || d->step == step)) return d;
    }
    return nullptr;
}

int JobKeys::createJobKey() {
    job_key_lock.p();
    int key = -1;
    int n = job_keys.size();
    if (job_key_base_set && n > 0) {
        // The search starts behind the key given out last: of 4 keys, after index 1 it starts at
        // 2, after index 3 at 0.
        int index = job_keys.nextClear(last_assigned_key + 1 < n ? last_assigned_key + 1 : 0);
        if (index < 0) index = job_keys.nextClear(0);
        if (index >= 0) {
            job_keys.set(index);
            last_assigned_key = index;
            key = job_key_base + index;
        }
    }
    job_key_lock.v();
    return key;
}

void JobKeys::recordJobKey(Step* step, unsigned int key) {
    job_key_lock.p();
    int index = indexOf(key);
    if (index >= 0) {
        // The first hold is the bit alone, without its step. A second step's hold adds a record
        // with count 1, and a repeat by that step raises it to 2.
        if (!job_keys.test(index)) {
            job_keys.set(index);
        } else if (DuplicateKey* d = findDuplicate(static_cast<int>(key), step)) {
            ++d->duplicate_count;
        } else {
            duplicate_keys.insert_last(new DuplicateKey{static_cast<int>(key), step, 1});
        }
    }
    job_key_lock.v();
}

void JobKeys::returnJobKey(Step* step, unsigned int key) {
    job_key_lock.p();
    int index = indexOf(key);
    if (index >= 0) {
        // The step's own duplicate first; else the first holder gives the key
        // back while others still hold it, and one of theirs takes its place.
        DuplicateKey* d = findDuplicate(static_cast<int>(key), step);
        if (!d) d = findDuplicate(static_cast<int>(key), nullptr);
        if (!d) {
            job_keys.clear(index);
        } else if (--d->duplicate_count == 0) {
            duplicate_keys.delete_elem(d);
            delete d;
        }
    }
    job_key_lock.v();
}

bool JobKeys::inUse(unsigned int key) const {
    job_key_lock.pr();
    int index = indexOf(key);
    bool used = index >= 0 && job_keys.test(index);
    job_key_lock.v();
    return used;
}
