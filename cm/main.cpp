#include "daemon/cm.h"

namespace {

// Runs before the program's static objects are built: a SIGTERM (or another
// signal the daemon handles) that comes while it starts waits for its signal
// thread, which ends it in order with status 0, instead of killing it.
__attribute__((constructor(101))) void blockHandledSignalsFirst() { NetProcess::blockHandledSignals(); }

}  // namespace

int main(int argc, char** argv) {
    cm* daemon = new cm;
    daemon->main(argc, argv);
    delete daemon;
    Machine::clear_machine_table();
    return 0;
}
