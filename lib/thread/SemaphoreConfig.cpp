/*
 * Keeps each thread's shared-hold counts in a thread-local list, which pr() consults to choose
 * between queueing and joining at once.
 */
#include "thread/SemaphoreConfig.h"

#include <utility>
#include <vector>

namespace {

// The shared holds of this thread, per configuration lock (a process has
// one; tests build more).
thread_local std::vector<std::pair<const SemaphoreConfig*, int>> t_holds;

}  // namespace

int& SemaphoreConfig::holdsOfCaller() const {
    for (auto& entry : t_holds)
        if (entry.first == this) return entry.second;
    // Growing the list may move its entries, ending references returned earlier.
    t_holds.emplace_back(this, 0);
    return t_holds.back().second;
}

int SemaphoreConfig::readHolds() const {
    for (const auto& entry : t_holds)
        if (entry.first == this) return entry.second;
    return 0;
}

void SemaphoreConfig::pr() {
    int& holds = holdsOfCaller();
    if (holds > 0)
        sem()->pr_nested(callerIdentity());
    else
        Semaphore::pr();
    ++holds;
}

void SemaphoreConfig::prJoin() {
    int& holds = holdsOfCaller();
    sem()->pr_nested(callerIdentity());
    ++holds;
}

int SemaphoreConfig::v() {
    int& holds = holdsOfCaller();
    // An exclusive hold is released here too, with the count already 0, so it must not go
    // negative.
    if (holds > 0) --holds;
    return Semaphore::v();
}
