#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "cm.h"
#include "util/Printer.h"
#include "util/RASModule.h"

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
    if (CvNetProcess::theCvNetProcess)
        while (CvNetProcess::theCvNetProcess->configLock().readHolds() > 0) CvNetProcess::unlockConfig();
    for (;;) pause();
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
    if (RASModule* ras = RASModule::getDefRASModule()) ras->finalize();
    if (theCvNetProcess && configLock().readHolds() > 0) unlockConfig();
    waitForListenSockets();
    if (Printer::defPrinter()) Printer::disablePrint();
    lockQueues("shutdown");
    endProcess(exit_status);
}
