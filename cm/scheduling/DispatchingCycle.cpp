// One dispatching cycle of the backfill scheduler: the phases in their
// order under the cycle's locks, the time limit that ends it early, and its
// number and timing.
#include <ctime>

#include "Hard.h"
#include "JobStartPreemptCollection.h"
#include "SchedulingServices.h"
#include "booking/DecrementCountWorkItem.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "thread/Clock.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"
#include "thread/RASModule.h"
#include "thread/RASMsg.h"

namespace {

using StepQueue = SchedulingServices::StepQueue;

constexpr const char* kCycleLocks = "do_dispatching";

RASModule* dp_ras() {
    RASModule* ras = RASModule::getDefRASModule();
    return ras && ras->isEnabledDP() ? ras : nullptr;
}

// The cycle's time limit from the clock's time: 0 when there is none.
time_t bailout_time_from(time_t now) {
    const int limit = CvConfig::this_cluster ? CvConfig::this_cluster->get_negotiator_cycle_time_limit() : 0;
    if (limit <= 0) return 0;
    dprintfx(D_ALWAYS, "NEGOTIATOR_CYCLE_TIME_LIMIT is set to %d seconds\n", limit);
    return now + limit;
}

bool multicluster_member() {
    CvCluster* cluster = CvConfig::this_cluster;
    return cluster && cluster->get_multicluster();
}

}  // namespace

bool Hard::do_dispatching_time_is_up(time_t bailout_time, const char* queueName) {
    if (bailout_time == 0 || Clock::current()->now().tv_sec <= bailout_time) return false;
    const int limit = CvConfig::this_cluster ? CvConfig::this_cluster->get_negotiator_cycle_time_limit() : 0;
    dprintfx(D_ALWAYS,
             "Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT of %d, ending this dispatching cycle without examining steps in "
             "the %s queue.\n",
             limit, queueName);
    return true;
}

// Reservations come with the reservations stage: none is active, so none
// has resources to give back.
bool Hard::do_dispatching_reservation(time_t& bailout_time) {
    (void)bailout_time;
    return false;
}

RASMsg* Hard::openInitRecord(int cycle, time_t now) {
    RASModule* ras = RASModule::getDefRASModule();
    if (!ras) return nullptr;
    ras->updateDPStatus();
    if (!ras->isEnabledDP()) return nullptr;
    auto* msg = new RASMsg(RAS_INFO);
    char when[32] = "";
    struct tm local {};
    localtime_r(&now, &local);
    strftime(when, sizeof when, "%a %b %e %H:%M:%S %Y", &local);
    msg->setSubject("Cycle %d (%s) initialize resource RASMsg", cycle, when);
    return msg;
}

void Hard::closeInitRecord() {
    RASMsg* msg = init_ras_msg;
    init_ras_msg = nullptr;
    if (!msg) return;
    if (RASModule* ras = dp_ras()) {
        msg->setFuncInfo(__PRETTY_FUNCTION__, __LINE__);
        const string& text = msg->toString();
        if (ras->getEnable()) ras->queueMsg(new string(text));
    }
    delete msg;
}

// An ended step leaves the step path at once, while the pool gives its
// machines back: a cycle counting the machines meanwhile would see them in
// use with no step to free them, and could plan no top dog behind them. No
// machine lock is held here, and the releases need no other lock.
void Hard::awaitReleasesInFlight() {
    const int in_flight = DecrementCountWorkItem::inFlight();
    if (in_flight == 0) return;
    dprintfx(D_SCHED, "BF PR: waiting for %d machine release(s) of ended steps before the cycle.\n", in_flight);
    DecrementCountWorkItem::awaitNoneInFlight();
}

// A step that ends after that wait and before the cycle takes Queues hands
// its release to the pool, which may come to it at any point of the cycle
// (behind other work that may wait for the cycle's locks). The cycle gives
// those machines back itself, before it counts them: they need only the
// machines' locks, and it holds none yet.
void Hard::finishReleasesInFlight() {
    const int taken = DecrementCountWorkItem::finishInFlightHere();
    if (taken > 0)
        dprintfx(D_SCHED, "BF PR: gave back the machines of %d ended step release(s) handed over since the wait.\n",
                 taken);
}

int Hard::do_dispatching() {
    SchedulingServices* services = SchedulingServices::current();
    if (!services) return 0;
    JobStartPreemptCollection::theInstance();
    awaitReleasesInFlight();
    // The topology trees change only in the configuration pass and the
    // reconfiguration, which hold the server path and Queues (and the
    // configuration exclusively): the cycle needs no lock of their own,
    // and node selection reads them under theirs.
    Semaphore& machines = services->serverPath().lock;
    LOCK_TRACE(lockNamedWrite, &machines, "serverpath");
    services->lockQueues(kCycleLocks);
    finishReleasesInFlight();

    time_t now = Clock::current()->now().tv_sec;
    const double started = services->basedTime();
    const int cycle = services->cycleNumber();
    dprintfx(D_ALWAYS, "CV: Enter Hard::do_dispatching(). NOW = %d. Cycle %d Start.\n", static_cast<int>(now), cycle);
    init_ras_msg = openInitRecord(cycle, now);
    time_t bailout_time = bailout_time_from(now);
    initializeResources(now, machines_avail, dstg_machines_avail, num_domains, false, nullptr);
    closeInitRecord();

    // A cluster of a multicluster would synchronise with the others here;
    // the daemon does not start in one, so neither that nor the
    // scale-across phases below run.
    if (services->migratingSteps().count() > 0 && !do_dispatching_time_is_up(bailout_time, "migrating steps"))
        do_dispatching_migration(bailout_time);

    StepQueue& preempted = services->systemPreemptedSteps();
    dprintfx(D_SCHED, "BF PR: total preempted job steps = %d\n", preempted.count());
    if (!do_dispatching_time_is_up(bailout_time, "preempted steps"))
        do_dispatching(preempted, bailout_time, nullptr, nullptr);
    const bool freed = do_dispatching_reservation(bailout_time);
    if (freed && preempted.count() > 0 && !do_dispatching_time_is_up(bailout_time, "preempted steps (2)")) {
        dprintfx(D_SCHED, "BF PR: reserved resources have been freed - reconsidering preempted steps.\n");
        dprintfx(D_SCHED, "BF PR: total preempted job steps = %d\n", preempted.count());
        do_dispatching(preempted, bailout_time, nullptr, nullptr);
    }
    if (!do_dispatching_time_is_up(bailout_time, "global wait")) {
        dprintfx(D_SCHED, "Calling do_dispatching for globalwaitpath.\n");
        do_dispatching(services->globalWaitSteps(), bailout_time, nullptr, &services->secondaryGlobalWaitSteps());
    }
    if (multicluster_member())
        dprintfx(D_SCHED, "The scale-across synchronisation of a multicluster is not in this build.\n");

    do_dispatching_post_process();
    LOCK_TRACE(unlockNamed, &machines, "serverpath");
    interactive_steps_post_process();
    services->unlockQueues(kCycleLocks);

    const double seconds = (services->basedTime() - started) / 1e6;
    const double cumulative = services->addNegotiationTime(seconds);
    dprintfx(D_ALWAYS, "CV: Do_hard_dispatching_time = %f seconds, cumulative = %f Cycle %d End.\n", seconds,
             cumulative, cycle);
    services->advanceCycle();
    return 0;
}
