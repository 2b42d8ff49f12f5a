#ifndef CV_JOB_JOBKEYS_H
#define CV_JOB_JOBKEYS_H

#include "thread/Semaphore.h"
#include "util/BitVector.h"
#include "util/UiList.h"

class Step;

// The pool of job keys: keys base .. base + count - 1, handed out round-robin
// so that a key given back is reused as late as possible. A key that more
// than one step records stays in use until every one of them gives it back.
class JobKeys {
public:
    // A key recorded by a step while another step already held it.
    struct DuplicateKey {
        int job_key;
        Step* step;
        int duplicate_count;    // times that step recorded it beyond the first holder
    };

    JobKeys();                             // no range yet: every request fails
    JobKeys(int base, int key_count);
    JobKeys(const JobKeys&) = delete;
    JobKeys& operator=(const JobKeys&) = delete;
    ~JobKeys();

    // A key not in use, now marked in use; -1 when every key is.
    int createJobKey();
    // Marks `key` as in use by `step`. Keys outside the range are not the
    // pool's and are ignored.
    void recordJobKey(Step* step, unsigned int key);
    // Gives one use of `key` by `step` back.
    void returnJobKey(Step* step, unsigned int key);

    bool inUse(unsigned int key) const;
    int duplicateCount() const { return duplicate_keys.size(); }

private:
    int indexOf(unsigned int key) const;   // -1 outside the range
    DuplicateKey* findDuplicate(int key, Step* step);

    int job_key_base = 0;
    bool job_key_base_set = false;
    int last_assigned_key = -1;
    BitVector job_keys;
    UiList<DuplicateKey> duplicate_keys;
    mutable Semaphore job_key_lock;
};

#endif
