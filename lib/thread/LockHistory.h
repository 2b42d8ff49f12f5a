#ifndef CV_THREAD_LOCKHISTORY_H
#define CV_THREAD_LOCKHISTORY_H

#include <sys/time.h>

#include <cstdint>
#include <vector>

#include "util/string.h"

class Semaphore;

enum LockState {
    LOCK_REQUEST = 0,
    LOCK_REQ_XMOTE = 1,   // a promotion or demotion is requested
    LOCK_HOLD = 2,
    LOCK_RELEASE = 3,
};

// Access codes of the lock history.
enum : int {
    LOCK_ACCESS_SHARED = 0,
    LOCK_ACCESS_EXCLUSIVE = 1,
    LOCK_ACCESS_RELEASE = 2,
    LOCK_ACCESS_TIMER_RELEASE = 18,   // an interval timer's synchronisation lock
    LOCK_ACCESS_PROMOTABLE = 0x20,    // promotable shared, and a demotion to shared
    LOCK_ACCESS_PROMOTED = 0x21,      // exclusive reached by promotion
};

struct LOCK_RECORD {
    unsigned int lockid = 0;
    int threadid = 0;        // kernel thread id
    LockState state = LOCK_REQUEST;
    int type = 0;            // access code
    int sharedCount = 0;     // shared holders when recorded
    int unlocked = 0;        // 1 when the lock was free when recorded
    timeval timestamp{};
    string func_name;
    int line_no = 0;
    string desc;             // the lock's name
};

// Records one lock event in the process-wide history. Callers test
// D_LOCK_HISTORY first; this records unconditionally.
void loglock(Semaphore* lock, LockState state, int access, const char* function, int line,
             const char* name);

// The process-wide lock history: the last kCapacity records, oldest
// dropped first.
class LockHistory {
public:
    static constexpr int kCapacity = 4096;

    static void add(LOCK_RECORD&& record);
    // Oldest first.
    static std::vector<LOCK_RECORD> records();
    static void clear();
    // Writes the records, oldest first, as lines of category `mask`.
    static void dump(uint64_t mask);

    static const char* stateName(LockState state);
};

#endif
