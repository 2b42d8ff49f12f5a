#include "thread/Condition.h"

#include "thread/BlockingWait.h"

Condition::~Condition() {
    delete internal_cnd;
    internal_cnd = nullptr;
}

// Taking the configuration holds back may block behind a writer; doing that
// with `m` held could deadlock with the writer, who may need `m`.
void Condition::resumeAfterWait(Mutex& m, BlockingWait& wait) {
    if (wait.dropped() == 0) return;
    m.unlock();
    wait.resume();
    m.lock();
}

void Condition::wait(Mutex& m) {
    BlockingWait wait("condition wait");
    internal_cnd->wait(m.mutex());
    resumeAfterWait(m, wait);
}

int Condition::wait(Mutex& m, int milliseconds) {
    BlockingWait wait("timed condition wait");
    int rc = internal_cnd->wait(m.mutex(), milliseconds);
    resumeAfterWait(m, wait);
    return rc;
}
