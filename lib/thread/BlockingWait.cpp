#include "thread/BlockingWait.h"

#include "thread/ConfigLock.h"
#include "thread/SemaphoreConfig.h"

// The plain SemaphoreConfig operations: a dropped hold is no lock event of
// its own, so nothing is logged or recorded.
int blockingWaitBegin() {
    SemaphoreConfig* lock = config_lock();
    if (!lock) return 0;
    int holds = lock->readHolds();
    for (int i = 0; i < holds; ++i) lock->v();
    return holds;
}

void blockingWaitEnd(int dropped) {
    if (dropped <= 0) return;
    SemaphoreConfig* lock = config_lock();
    if (!lock) return;
    for (int i = 0; i < dropped; ++i) lock->pr();
}
