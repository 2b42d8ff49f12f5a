#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>

#include "outbound/CMnotifyTxOut.h"
#include "cm.h"
#include "config/CvCluster.h"
#include "config/CvMachine.h"
#include "config/ConfigKeywords.h"
#include "thread/LockTrace.h"
#include "thread/Thread.h"
#include "thread/ThreadPool.h"
#include "util/Printer.h"

namespace {

constexpr int kListenerCount = 3;
constexpr int kMaxDefaultPoolThreads = 8;
constexpr int kDefaultCollectorStreamPort = 9612;

// The decimal value of the whole text, or 0 when it is not one.
long decimalValue(const char* text) {
    if (!text || !*text) return 0;
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value > INT_MAX) return 0;
    return value;
}

void logListeningCount(const char* fn, Semaphore* lock) {
    dprintfx(D_LOCKING,
             "LOCK: (%s) Initialized lock listening_count as held for read by %d readers.  Current state is %s, %d "
             "shared locks\n",
             fn, lock->readerCount(), lock->state().data(), lock->readerCount());
}

}  // namespace

void cm::set_sigs() {
    registerSignal(SIGINT);
    registerSignal(SIGTERM);
    registerSignal(SIGHUP);
    registerSignal(SIGUSR2);
    Thread::ignore_signal(SIGPIPE);
}

void cm::handleSigterm() {
    dprintfx(D_ALWAYS, "Killed by SIGTERM\n");
    shutdown(0);
}

void cm::handleSigint() {
    dprintfx(D_ALWAYS, "Killed by SIGINT\n");
    shutdown(0);
}

int cm::threadPoolSize(const char* setting, long online_processors) {
    const long configured = decimalValue(setting);
    if (configured >= 1) return static_cast<int>(configured);
    if (online_processors > kMaxDefaultPoolThreads) return kMaxDefaultPoolThreads;
    // A count the system cannot report still gives a working pool.
    return online_processors >= 1 ? static_cast<int>(online_processors) : 1;
}

int cm::startCollectorConnectionThread() {
    const CvCluster* c = CvConfig::this_cluster;
    cmCollectorStreamListenInfo.port = c ? c->get_cm_collector_stream_port() : kDefaultCollectorStreamPort;
    cmCollectorStreamListenInfo._id = NegotiatorCollectorService;
    return startStreamConnectionThread(&cmCollectorStreamListenInfo);
}

void cm::wakeUpListenSockets() {
    CvNetProcess::wakeUpListenSockets();
    if (cmCollectorStreamListenInfo.isActive()) cmCollectorStreamListenInfo.wakeUp();
}

void cm::waitForListenSockets() {
    CvNetProcess::waitForListenSockets();
    cmCollectorStreamListenInfo.waitTillInactive();
}

// Runs on a listener's thread. During start-up a failed open is left to the
// start-up thread, which shuts the daemon down once every listener has
// reported: shutting down here would wait for this very listener to stop.
void cm::handleOpenReturn(int result) {
    Semaphore* barrier = listening_count;
    if (result != 0 && barrier) listener_open_failure = result;
    if (barrier && barrier->readerCount() > 0) {
        dprintfx(D_LOCKING, "LOCK: (%s, %d) Releasing lock on %s.  state = %s, %d shared locks\n",
                 __PRETTY_FUNCTION__, __LINE__, "listening_count", barrier->state().data(), barrier->readerCount());
        barrier->v();
    }
    if (result != 0 && !barrier) shutdown(1);
}

void cm::startThreads() {
    const int size = threadPoolSize(getenv("CORV_THREAD_POOL_THREADS"), sysconf(_SC_NPROCESSORS_ONLN));
    dprintfx(D_ALWAYS, "Creating ThreadPool with %d threads...\n", size);
    cm_thread_pool = new ThreadPool(size);

    listening_count = new Semaphore(0, kListenerCount, Semaphore::SEM_DEFAULT);
    logListeningCount(__PRETTY_FUNCTION__, listening_count);
    // A listener whose thread did not start never reports its open.
    if (startStreamConnectionThread() < 0) handleOpenReturn(EAGAIN);
    if (startCollectorConnectionThread() < 0) handleOpenReturn(EAGAIN);
    if (startUnixConnectionThread() < 0) handleOpenReturn(EAGAIN);
    LOCK_TRACE(lockNamedWrite, listening_count, "listening_count");
    LOCK_TRACE(unlockNamed, listening_count, "listening_count");
    delete listening_count;
    listening_count = nullptr;
    if (listener_open_failure != 0) shutdown(1);

    startServiceThreads();
    notifyMaster();
    if (dprintf_flag_is_set(D_THREAD_COUNT)) display_thread_count.update_interval(300000);
    // A configuration that joins clusters is refused at start-up, so there
    // is no other central manager to contact.
    startNegotiatorThread();
}

// A thread that cannot start is reported by Thread::start; start-up goes
// on without it. Both run in the process's service group, which wakes them
// at its stop (their loops end once it stops) and joins them before the
// daemon's members go.
void cm::startServiceThreads() {
    services().addStopHook([this] {
        forward_startd_info_event.post(0);
        update_serverpath_event.post(0);
    });
    services().start([] { process_forward_startd_info_work_items(); }, "process_forward_startd_info_work_items");
    services().start([] { process_update_serverpath_list(); }, "process_update_serverpath_list");
}

void cm::notifyMaster() {
    Machine* own = Machine::get_machine(official_hostname().data());
    auto* machine = dynamic_cast<CvMachine*>(own);
    if (machine) machine->queueStreamMaster(new CMnotifyTxOut);
    if (own) own->rel_ref(__PRETTY_FUNCTION__);
}

// Without its dispatch loop the daemon is of no use: a failed start is a
// failure shutdown.
void cm::startNegotiatorThread() {
    const int rc = Thread::start(Thread::default_attrs, negotiateThread, this, "negotiateThread");
    if (rc >= 0) return;
    dprintfx(D_ALWAYS, "Cannot start new negotiation thread. rc = %d.\n", rc);
    shutdown(1);
}
