#include "thread/Condition.h"

#include "thread/BlockingWait.h"

Condition::~Condition() {
    delete internal_cnd;
    internal_cnd = nullptr;
}

// Taking the configuration holds back may block behind a writer; doing that
// with `m` held could deadlock with the writer, who may need `m`.
void Condition::resumeAfterWait(Mutex& m, int dropped) {
    if (dropped == 0) return;
    m.unlock();
    blockingWaitEnd(dropped);
    m.lock();
}

void Condition::wait(Mutex& m) {
    int dropped = blockingWaitBegin();
    internal_cnd->wait(m.mutex());
    resumeAfterWait(m, dropped);
}

int Condition::wait(Mutex& m, int milliseconds) {
    int dropped = blockingWaitBegin();
    int rc = internal_cnd->wait(m.mutex(), milliseconds);
    resumeAfterWait(m, dropped);
    return rc;
}
