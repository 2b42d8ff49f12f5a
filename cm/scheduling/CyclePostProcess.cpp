// The end of a backfill cycle: the global wait queue put back together, the
// job-start collection's sweep, the cycle's top dogs settled, the time line
// emptied, the query copies brought up to date; then the interactive steps
// that did not get machines told to their schedds.

#include "Hard.h"
#include "JobStartPreemptCollection.h"
#include "SchedWindow.h"
#include "SchedulingServices.h"
#include "TopDog.h"
#include "booking/MachineChunks.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "job/Node.h"
#include "machines/cmMachine.h"
#include "steps/DstgSchedHelper.h"
#include "steps/JobControlServices.h"
#include "steps/StepHooks.h"
#include "steps/StepsState.h"
#include "steps/cmStep.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"
#include "util/VirtualSpaces.h"

namespace {

constexpr unsigned long long kPostProcessTrace = 0x20000000000ULL;
constexpr unsigned long long kInteractiveTrace = 0x40000000000ULL;
constexpr unsigned long long kTopDogLog = 0x100000ULL;
constexpr unsigned long long kQueryLog = 0x20000ULL | 0x8000ULL;

using StepQueue = BTreeManager<cmStep, cmStep>;

// Every step the walk of the global wait queue took goes back, so that the
// queue's own order applies again.
void restore_global_wait(SchedulingServices& services) {
    StepQueue& wait = services.globalWaitSteps();
    StepQueue& taken = services.secondaryGlobalWaitSteps();
    LOCK_TRACE(lockNamedWrite, &wait.lock, "globalwaitpath");
    LOCK_TRACE(lockNamedWrite, &taken.lock, "secondary_globalwaitpath");
    while (cmStep* step = taken.first()) {
        // The step keeps a holder while it changes trees.
        step->get_ref(__PRETTY_FUNCTION__);
        taken.do_dequeue(step);
        wait.do_enqueue(step);
        step->rel_ref(__PRETTY_FUNCTION__);
    }
    LOCK_TRACE(unlockNamed, &taken.lock, "secondary_globalwaitpath");
    LOCK_TRACE(unlockNamed, &wait.lock, "globalwaitpath");
}

TopDog* as_top_dog(ResourceAllocation* allocation) { return dynamic_cast<TopDog*>(allocation); }

// The machines of the step's nodes forget their top dogs.
void clear_machines_top_dogs(cmStep* step) {
    UiLink<Node>* link = nullptr;
    for (Node* n = step->cmGetFirstNode(link); n; n = step->cmGetNextNode(link))
        visit_node_machines(n, [](const NodeMachine& nm) { nm.machine->top_dogs.clear(); });
}

bool keeps_query_copies() { return CvConfig::this_cluster && CvConfig::this_cluster->get_copy_step_for_query(); }

}  // namespace

void Hard::noteQueryChange(cmStep* cm_step) {
    if (!query_noted.insert(cm_step).second) return;
    cm_step->get_ref("void Hard::noteQueryChange(cmStep*)");
    query_changed.push_back(cm_step);
}

void Hard::do_dispatching_post_process() {
    dprintfx(kPostProcessTrace, "do_dispatching_post_process: Entered\n");
    SchedulingServices* services = SchedulingServices::current();
    if (!services) return;
    // The reusable partitioned-machine blocks are accounted here once Quazel
    // scheduling is built; no cluster runs it in this build.
    restore_global_wait(*services);
    JobStartPreemptCollection* collection = JobStartPreemptCollection::theInstance();
    collection->startStartableCMSteps();
    collection->removeStuckStartingCMSteps();

    SimpleVector<ResourceAllocation*>& allocations = services->resourceAllocations();
    for (int i = 0; i < allocations.size(); ++i) {
        TopDog* td = as_top_dog(allocations[i]);
        if (!td) continue;
        cmStep* step = td->cm_step;
        clear_machines_top_dogs(step);
        if (step->state() == Step::STATE_IDLE && !td->_persistent) {
            LOCK_TRACE(lockStepWrite, &step->stepLock(), step->id().data());
            virtual_unassign_single_step(step);
            LOCK_TRACE(unlockStep, &step->stepLock(), step->id().data());
        }
    }

    StepsState* steps_state = steps::state();
    if (steps_state) LOCK_TRACE(lockNamedWrite, &steps_state->global_steppath.lock, "global_steppath");
    dprintfx(kTopDogLog, "TD: cm::thecm->countOfTopDogs() = %d.\n", services->countOfTopDogs());
    SimpleVector<TopDog*>& persistent = services->persistentTopDogs();
    for (int i = 0; i < allocations.size(); ++i) {
        TopDog* td = as_top_dog(allocations[i]);
        if (!td) continue;
        printTopDogData(td);
        if (!td->_persistent) continue;
        dprintfx(kTopDogLog, "TD: TopDog %s will persist across dispatch cycles\n", td->cm_step->id().data());
        td->virtual_space = -1;
        persistent.insert(td);
    }
    SimpleVector<TopDog*>& former = services->lastCycleTopDogs();
    for (int i = 0; i < former.size(); ++i) {
        clearTopDogData(former[i]);
        noteQueryChange(former[i]->cm_step);
    }
    for (int i = 0; i < allocations.size(); ++i)
        if (TopDog* td = as_top_dog(allocations[i])) {
            setTopDogData(td);
            noteQueryChange(td->cm_step);
        }
    for (int i = 0; i < former.size(); ++i) {
        TopDog* td = former[i];
        if (!td->cm_step->isTopDogInLastDispatchingCycle()) formerTopDog(td);
        if (!td->_persistent) delete td;
    }
    former.clear();
    for (int i = 0; i < allocations.size(); ++i)
        if (TopDog* td = as_top_dog(allocations[i])) former.insert(td);

    if (const int windows = DstgSchedHelper::theInstance().countOfSchedWindows())
        dprintfx(D_CM, "DSTG: Total SchedWindows = %d.\n", windows);
    // Top dogs live on in the former list; window allocations end with the
    // cycle (the windows stay listed for the next); an entry taken out gets
    // the list's last entry in its place, which a window allocation's
    // deletion does itself as it undoes its bookings.
    for (int i = allocations.size() - 1; i >= 0; --i) {
        ResourceAllocation* entry = allocations[i];
        if (auto* window = dynamic_cast<SchedWindowAllocation*>(entry)) {
            delete window;
            continue;
        }
        if (!as_top_dog(entry)) continue;
        allocations[i] = allocations[allocations.size() - 1];
        allocations.resize(allocations.size() - 1);
    }
    virtual_spaces().setNumberVirtualSpaces(1);
    services->dropClusterAvailabilitySpace();
    useAvailabilitySpace(nullptr);
    if (steps_state) LOCK_TRACE(unlockNamed, &steps_state->global_steppath.lock, "global_steppath");

    refreshQueryCopies(steps_state);
    services->assignCpuUsages();
    dprintfx(kPostProcessTrace, "do_dispatching_post_process: Exiting(%d)\n", __LINE__);
}

// Only the steps the cycle changed get new copies: a copy is the routed form
// of the whole step, and refreshing every step whenever one was considered
// would cost the whole queue each cycle for what a handful of steps changed.
void Hard::refreshQueryCopies(StepsState* steps_state) {
    std::vector<cmStep*> changed;
    changed.swap(query_changed);
    query_noted.clear();
    if (keeps_query_copies()) {
        const int considered = steps_considered;
        steps_considered = 0;
        if (steps_state) LOCK_TRACE(lockNamedRead, &steps_state->global_steppath.lock, "global_steppath");
        if (considered > 0)
            dprintfx(kQueryLog, "%s: there are %d steps considered at this diapatching cycle, update the steps query.\n",
                     __PRETTY_FUNCTION__, considered);
        // The step's own lock: the schedd's answers change the step on
        // other threads meanwhile.
        for (cmStep* step : changed) {
            lockStepRead(&step->stepLock(), step->id().data(), __PRETTY_FUNCTION__, __LINE__);
            step->copyStepForQuery(1);
            unlockStep(&step->stepLock(), step->id().data(), __PRETTY_FUNCTION__, __LINE__);
        }
        if (steps_state) LOCK_TRACE(unlockNamed, &steps_state->global_steppath.lock, "global_steppath");
    }
    for (cmStep* step : changed) step->rel_ref("void Hard::noteQueryChange(cmStep*)");
}

void Hard::interactive_steps_post_process() {
    JobStartPreemptCollection* collection = JobStartPreemptCollection::theInstance();
    dprintfx(kInteractiveTrace, "interactive_steps_post_process: Entered\n");
    StepsState* steps_state = steps::state();
    JobControlServices* queues = JobControlServices::current();
    if (steps_state && queues) {
        Vector<cmStep*>& list = steps_state->immediate_steps_list;
        for (int i = 0; i < list.size(); ++i) {
            cmStep* step = list[i];
            if (step->num_nodes > 0 || step->_waitingOnIdleQueue) continue;
            string messages;
            step->getMessages(messages);
            if (messages.length() == 0) {
                messages = not_considered_message(step);
                step->setMessages(messages);
            }
            collection->locksem();
            LOCK_TRACE(lockStepWrite, &step->stepLock(), step->id().data());
            auto position = collection->terminateSuccessEventHandler(step);
            collection->postTerminateSuccessEventHandler(step, position);
            LOCK_TRACE(unlockStep, &step->stepLock(), step->id().data());
            collection->unlocksem();
            send_not_run_notice(step);
            dprintfx(D_ALWAYS,
                     "Sent JobNotRunCommand to schedd on %s for immediate step %s that was not scheduled in this "
                     "cycle\n",
                     step->cm_machine ? step->cm_machine->name.data() : "", step->id().data());
            // A step already not run stays where it is: filing it again
            // would count its end in its job a second time.
            LOCK_TRACE(lockStepWrite, &step->stepLock(), step->id().data());
            if (step->state() != Step::STATE_NOTRUN) {
                queues->leaveStateQueues(step);
                step->state(Step::STATE_NOTRUN);
                queues->enterStateQueues(step);
            }
            LOCK_TRACE(unlockStep, &step->stepLock(), step->id().data());
        }
        // The references the list held since the steps' arrival.
        for (int i = 0; i < list.size(); ++i) list[i]->rel_ref("void cm::check_new_steps(UiList<string>*)");
        list.clear();
    }
    dprintfx(kInteractiveTrace, "interactive_steps_post_process: Exiting(%d)\n", __LINE__);
}
