#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "cm.h"
#include "thread/BlockingWait.h"
#include "util/Printer.h"
#include "thread/RASModule.h"

namespace {

// However long a listener, the RAS writer or a holder of the Queues lock
// takes, the process ends this long after the shutdown began.
constexpr auto kShutdownBound = std::chrono::seconds(20);

std::atomic<bool> shutdown_begun{false};

[[noreturn]] void endProcess(int exit_status) {
    fflush(nullptr);
    // Other threads still run: the static destructors of a normal exit
    // would free what they use.
    _exit(exit_status);
}

void armShutdownBound(int exit_status) {
    std::thread([exit_status] {
        std::this_thread::sleep_for(kShutdownBound);
        endProcess(exit_status);
    }).detach();
}

// A second shutdown (a signal during a failure's shutdown, or the other
// way round) waits for the first to end the process.
[[noreturn]] void awaitFirstShutdown() {
    BlockingWait wait("second shutdown");
    for (;;) pause();
}

// The module's reference is the shutdown's own: a reconfiguration that
// replaces the default module meanwhile finalizes it too, but cannot free
// it under this thread.
void finalizeRAS() {
    RASModule* ras = RASModule::useDefRASModule();
    if (!ras) return;
    ras->finalize();
    ras->release();
}

}  // namespace

void cm::shutdown() { shutdown(0); }

// The main sequence's wait is not ended: the process ends here, and a main
// thread let go would delete the daemon object under this thread.
void cm::shutdown(int exit_status) {
    if (shutdown_begun.exchange(true)) awaitFirstShutdown();
    armShutdownBound(exit_status);
    // A configuration that joins clusters is refused at start-up, so there
    // is no main cluster to tell.
    wakeUpListenSockets();
    finalizeRAS();
    // The listeners may need their configuration holds back to stop, and a
    // reconfiguration may be waiting for this thread's; the process ends
    // inside this wait.
    BlockingWait wait("shutdown");
    waitForListenSockets();
    if (Printer::defPrinter()) Printer::disablePrint();
    lockQueues("shutdown");
    endProcess(exit_status);
}
