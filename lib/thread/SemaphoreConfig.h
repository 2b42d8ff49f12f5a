#ifndef CV_THREAD_SEMAPHORECONFIG_H
#define CV_THREAD_SEMAPHORECONFIG_H

#include "thread/Semaphore.h"

// The process-wide configuration lock. Every library thread holds it shared
// while it runs, and code running on such a thread takes it shared again
// around configuration reads. Shared holds are therefore counted per thread:
// a thread that already holds the lock shared joins again at once instead of
// queueing behind a waiting writer (which would deadlock: the writer waits
// for this very thread). A thread that holds it shared must give all its
// holds up before it asks for it exclusively.
class SemaphoreConfig : public Semaphore {
public:
    SemaphoreConfig() : Semaphore(1, 0, SEM_DEFAULT) {}

    using Semaphore::p;
    using Semaphore::pr;
    using Semaphore::v;
    void pr() override;
    int v() override;

    // A shared hold taken for work another thread hands over while it holds
    // the lock shared and waits for that work (a pool task): while the lock
    // is held shared it joins at once, even past a waiting writer, who waits
    // for the handing thread anyway; otherwise it waits as pr() does.
    void prJoin();

    // Shared holds of the calling thread.
    int readHolds() const;

private:
    int& holdsOfCaller() const;
};

#endif
