/*
 * Wraps a std::mutex so that its lock-trace entry is added after locking and removed before
 * unlocking.
 */
#include "thread/CountedMutex.h"

#include "thread/LockTrace.h"

void CountedMutex::lock() {
    mtx_.lock();
    noteCountedMutexHeld(this, name_);
}

bool CountedMutex::try_lock() {
    if (!mtx_.try_lock()) return false;
    noteCountedMutexHeld(this, name_);
    return true;
}

void CountedMutex::unlock() {
    noteCountedMutexReleased(this);
    mtx_.unlock();
}
