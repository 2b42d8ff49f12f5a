// The master's drain and resume orders: a drained schedd takes no new
// submission and tells the central manager so.
#include "Schedd.h"
#include "util/Printer.h"

void Schedd::drain() {
    drained_ = true;
    dprintfx(D_ALWAYS, "Corv_schedd: drained; the jobs held go on, no new job is accepted.\n");
    sendRecordNow();
}

void Schedd::resume() {
    drained_ = false;
    dprintfx(D_ALWAYS, "Corv_schedd: resumed; new jobs are accepted again.\n");
    sendRecordNow();
}

int Schedd::reportedState() {
    if (!drained_) return 0;
    return queue_.pending().empty() ? 1 : 2;
}
