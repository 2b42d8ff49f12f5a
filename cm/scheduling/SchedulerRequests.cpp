// The daemon's and the inbound side's requests of the configured scheduler
// and of the job-start collection: each is the scheduler's or the
// collection's own routine, reached without their headers (see
// SchedulerRequests.h). The scheduler's creation is the daemon's, moved
// here with its log lines unchanged.
#include "SchedulerRequests.h"

#include "base/SchedulingState.h"
#include "ClusterAvailabilityVSpace.h"
#include "Hard.h"
#include "JobStartPreemptCollection.h"
#include "SchedStructs.h"
#include "Scheduler.h"
#include "TopDog.h"
#include "steps/cmStep.h"
#include "machines/cmMachine.h"
#include "config/CvCluster.h"
#include "util/ExactClassCast.h"
#include "util/Printer.h"

// Passes requests on to a scheduler object and to the job-start collection, so that callers need
// neither class's definition. createScheduler picks the class and stores the object in the state;
// later calls get it as an argument, except adaptersServeNow, which looks it up through the global
// state. The collection is reached through theInstance() on each call, so nothing here keeps a
// pointer to it. Taking its lock and calling its event handlers are separate requests, and the
// caller must put them in that order.
void scheduling::createScheduler(const CvCluster& cluster, SchedulingState& state) {
    Scheduler* scheduler = nullptr;
    if (cluster.isApi()) {
        scheduler = new API_scheduler;
        state.disable_internal_scheduler = 1;
        scheduler->set_number_bits(32);
        dprintfx(D_ALWAYS, "The API scheduler will be used, the bitmap is currently %d bit long .n", 32);
    } else if (cluster.isBackfill()) {
        scheduler = new Hard;
        state.disable_internal_scheduler = 0;
        scheduler->set_number_bits(32);
        scheduler->scheduler_init();
        dprintfx(D_ALWAYS, "The BACKFILL scheduler will be used, the bitmap is currently %d bit long .\n", 32);
    } else {
        scheduler = new HoldandDefer;
        state.disable_internal_scheduler = 0;
        scheduler->set_number_bits(32);
        scheduler->scheduler_init();
        dprintfx(D_ALWAYS, "The Hold_and_Defer scheduler will be used.\n");
    }
    state.the_scheduler = scheduler;
}

// The pointer comes by value, so a copy left in the SchedulingState still names the destroyed
// object until the caller clears it; adaptersServeNow tests that copy for null.
void scheduling::destroyScheduler(Scheduler* scheduler) { delete scheduler; }

void scheduling::runDispatchingCycle(Scheduler& scheduler) { scheduler.do_dispatching(); }

void scheduling::mergeNewJobs(Scheduler& scheduler) { scheduler.processNewJobs(nullptr); }

bool scheduling::adaptersServeNow(cmStep* step, Node* node, cmMachine* machine,
                                  const std::vector<CvNetworkUsage*>& usages, const char* label) {
    SchedulingState* state = scheduling::state();
    Scheduler* scheduler = state ? state->the_scheduler : nullptr;
    if (!scheduler) return false;
    // The allocation is reference counted: it is given up through rel_ref with the same label and
    // not deleted directly, so the check may take references of its own meanwhile.
    auto* ma = new Machine_Allocation;
    ma->cm_machine = machine;
    ma->get_ref(label);
    const int tasks = scheduler->check_adapter_usage(step, node, ma, usages, CvAdapter::NOW, step->mplID());
    ma->rel_ref(label);
    // One task is enough: a count of 1 answers true, 0 or a negative result false.
    return tasks > 0;
}

void scheduling::destroyAvailabilitySpace(ClusterAvailabilityVSpace* space) { delete space; }

bool scheduling::countsAsTopDog(const ResourceAllocation* allocation) {
    const auto* top_dog = exact_class_cast<const TopDog>(allocation);
    if (!top_dog || !top_dog->cm_step) return false;
    cmStep* step = top_dog->cm_step;
    // The secondary mark matters for coscheduled steps alone. In a pair marked 0 and 1 the first
    // answers true and the second false, so countOfTopDogs adds 1 for the two.
    return !step->stepVars().coschedule() || !step->secondary_coschedule_step;
}

int scheduling::countOfTopDogs(const SimpleVector<ResourceAllocation*>& allocations) {
    int count = 0;
    for (int i = 0; i < allocations.size(); ++i)
        if (countsAsTopDog(allocations[i])) ++count;
    return count;
}

void scheduling::addMachine(Scheduler& scheduler, cmMachine& machine) {
    scheduler.addMachine(machine.index_number, machine);
}

Semaphore& scheduling::jobStartCollectionLock() { return JobStartPreemptCollection::theInstance()->lock; }

void scheduling::lockJobStartCollection() { JobStartPreemptCollection::theInstance()->locksem(); }

void scheduling::lockJobStartCollectionRead() { JobStartPreemptCollection::theInstance()->locsemread(); }

void scheduling::unlockJobStartCollection() { JobStartPreemptCollection::theInstance()->unlocksem(); }

void scheduling::printJobStartCollection() {
    JobStartPreemptCollection* collection = JobStartPreemptCollection::theInstance();
    // The lock is taken here, unlike in the event handlers below, so the caller must not already
    // hold it for write.
    collection->locsemread();
    collection->print();
    collection->unlocksem();
}

void scheduling::jobStartSucceeded(cmStep* step) { JobStartPreemptCollection::theInstance()->startSuccessEventHandler(step); }

void scheduling::jobPreemptSucceeded(cmStep* step) {
    JobStartPreemptCollection::theInstance()->preemptSuccessEventHandler(step);
}

void scheduling::stepLeftRunning(cmStep* step, const std::function<void(cmStep*)>& requeue) {
    JobStartPreemptCollection* collection = JobStartPreemptCollection::theInstance();
    // The iterator found before the requeue is used again after it, so the callback must leave
    // that starting-list entry in place. The callback must also be set: calling an empty
    // std::function throws, and the second handler would then not run.
    starting_list_iterator waiting = collection->terminateSuccessEventHandler(step);
    requeue(step);
    collection->postTerminateSuccessEventHandler(step, waiting);
}

void scheduling::notePreemptPending(cmStep* step) {
    JobStartPreemptCollection::theInstance()->getPreemptPendingCMStepContainer(step);
}

int scheduling::buildPreemptWaitList(cmStep* step) {
    return JobStartPreemptCollection::theInstance()->buildPreemptWaitList(step);
}
