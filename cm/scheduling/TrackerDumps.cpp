// The tracker's dumps for an administrator's daemon-information request:
// the per-machine counts recomputed from the steps, every step with its
// part in the job-start collection, and the inventory of every amount the
// tracker keeps. They only read. The caller holds the server path for read
// and Queues, under which the negotiator changes the records and the
// tracker's amounts; each walk has a private cursor, the step path is
// walked under its shared lock (released before the collection's is
// taken), and each step and machine is read under its own shared lock, so
// that a dump beside a dispatching cycle sees every object whole.

#include <cinttypes>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "JobStartPreemptCollection.h"
#include "SchedulingServices.h"
#include "SchedWindow.h"
#include "TopDog.h"
#include "booking/PreemptResourcesTracker.h"
#include "config/CvAdapter.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "config/CvResource.h"
#include "config/CvSwitchAdapter.h"
#include "machines/MachineServices.h"
#include "records/ClassRec.h"
#include "records/GroupRec.h"
#include "records/RecordsState.h"
#include "records/UserRec.h"
#include "steps/StepsState.h"
#include "steps/cmStep.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"
#include "util/VirtualSpaces.h"

namespace {

// Recomputes what each machine should count and compares it with what it does count, lists the
// steps, and prints the tracked amounts, as log lines. Steps and machines are first gathered into
// vectors with a reference on each, then locked and read one at a time, and released under the
// label they were taken with. printAnalysis passes the steps through computeCounts and sets the
// result against each machine's own counters. printInventory goes from class, group and user
// records to machines, the cluster, the virtual spaces and the allocation list. Amounts with
// virtual parts become text in amountsText.
constexpr uint64_t kDump = D_ALWAYS;
constexpr uint64_t kMachineList = D_SCHED;

const char* idOf(cmStep* s) { return s->id().data(); }

// The step holds machines, or is about to, and its preemption did not
// give them back.
bool usesResources(cmStep* step) {
    // Tested ahead of the state, so a step with this flag counts nothing even while it is in
    // STATE_RUNNING.
    if (step->resources_preempted) return false;
    switch (step->state()) {
        case Step::STATE_PENDING:
        case Step::STATE_STARTING:
        case Step::STATE_RUNNING:
        case Step::STATE_COMPLETE_PENDING:
        case Step::STATE_REJECT_PENDING:
        case Step::STATE_REMOVE_PENDING:
        case Step::STATE_VACATE_PENDING:
        case Step::STATE_PREEMPT_PENDING:
        case Step::STATE_RESUME_PENDING: return true;
        // A state that is not listed counts as holding nothing. A new state in which a step holds
        // machines has to be added above, or computeCounts leaves its steps out.
        default: return false;
    }
}

// What one machine should show according to the steps. The zero defaults matter: computeCounts
// adds to a fresh entry, and printAnalysis uses a default object for a machine no step uses.
struct ComputedCounts {
    int steps = 0;
    int tasks = 0;
    int dstg_tasks = 0;
};

// Every step of the daemon, each with a reference the caller gives back,
// walked with a private cursor under the path's shared lock.
std::vector<cmStep*> allSteps(const char* label) {
    std::vector<cmStep*> steps;
    StepsState* state = steps::state();
    // Without a steps state the result is empty, and the callers go on as if there were no steps.
    if (!state) return steps;
    BTreeManager<cmStep, string>& path = state->global_steppath;
    LOCK_TRACE(lockNamedRead, &path.lock, "global_steppath");
    BTreeManager<cmStep, string>::Cursor_t cursor(0, 5);
    for (cmStep* s = path.first(cursor); s; s = path.next(cursor)) {
        // The reference is taken while the path is still locked. It is what keeps the pointer
        // usable after the unlock below, when the callers lock and read the step itself.
        s->get_ref(label);
        steps.push_back(s);
    }
    LOCK_TRACE(unlockNamed, &path.lock, "global_steppath");
    return steps;
}

// Gives back the references of allSteps. The vector is emptied so that no pointer is used after
// its reference is gone; pass the same label as at the gathering.
void releaseAll(std::vector<cmStep*>& steps, const char* label) {
    for (cmStep* s : steps) s->rel_ref(label);
    steps.clear();
}

// The machines of the server path in path order, each with a reference;
// the caller holds the path's lock.
std::vector<cmMachine*> serverMachines(const char* label) {
    std::vector<cmMachine*> machines;
    MachineServices* services = MachineServices::current();
    // With no machine services the vector stays empty, so the callers print no machine lines.
    if (!services) return machines;
    BTreeManager<cmMachine, cmMachine>& path = services->serverPath();
    BTreeManager<cmMachine, cmMachine>::Cursor_t cursor(0, 5);
    for (cmMachine* m = path.first(cursor); m; m = path.next(cursor)) {
        // This reference, unlike the one in allSteps, is taken under a lock that the caller holds
        // and keeps; no path lock is taken or released here.
        m->get_ref(label);
        machines.push_back(m);
    }
    return machines;
}

void releaseAll(std::vector<cmMachine*>& machines, const char* label) {
    for (cmMachine* m : machines) m->rel_ref(label);
    machines.clear();
}

// One pass over the steps: what each machine should count, by name.
std::unordered_map<std::string, ComputedCounts> computeCounts(std::vector<cmStep*>& steps) {
    // The keys are copies of the machine names, so the map stays valid after the caller has
    // released the steps.
    std::unordered_map<std::string, ComputedCounts> counts;
    for (cmStep* step : steps) {
        // The state, the nodes and their machine usages are read under one hold of the step's
        // lock, so the counts of a step belong to one moment.
        step->lockRead();
        if (usesResources(step)) {
            const bool dstg = step->isDstgStep();
            // A null link starts the walk at the first node; cmGetNextNode moves it on.
            UiLink<Node>* link = nullptr;
            // A step with several nodes on one machine counts once per node.
            for (Node* node = step->cmGetFirstNode(link); node; node = step->cmGetNextNode(link))
                for (NodeMachineUsage* usage : node->machineUsages()) {
                    // The first use of a name creates a zero entry. A step with two nodes on one
                    // machine, with 4 and 2 initiators there, adds 2 to steps and 6 to tasks, or
                    // to dstg_tasks for a DSTG step.
                    ComputedCounts& c = counts[usage->machineName().data()];
                    c.steps += 1;
                    (dstg ? c.dstg_tasks : c.tasks) += node->initiatorCount(*usage);
                }
        }
        step->unlock();
    }
    return counts;
}

// Prints both numbers in either case and adds the error line only when they differ. Returns true
// for a mismatch, not for a match.
bool compareLine(const char* label, int computed, int real) {
    dprintfx(kDump, "BF PR:   %s  (computed, real) = (%d, %d)\n", label, computed, real);
    if (computed == real) return false;
    dprintfx(kDump, "BF PR: ERROR!!! %s mismatch!\n", label);
    return true;
}

// Writes the real amount with `first`, then the amount of each virtual space with `each`, which
// brings its own separator. Both formats must fit the type of the amount: %d for int, %lu for
// unsigned long. A real 3 with virtual 0 and 1 gives " 3,  0,  1" with "%2d" and ", %2d", and
// "3,0,1" with "%d" and ",%d".
template <class Amount>
std::string amountsText(Amount& amount, const char* first, const char* each) {
    std::string text;
    // Holds one number at a time, not the whole line, so its size does not depend on the number of
    // spaces.
    char buf[64];
    std::snprintf(buf, sizeof buf, first, amount.getReal());
    text += buf;
    // The number of values follows the configured spaces, while the labels in the log lines name
    // just r, v0 and v1.
    const int spaces = virtual_spaces().getNumberVirtualSpaces();
    for (int v = 0; v < spaces; ++v) {
        std::snprintf(buf, sizeof buf, each, amount.getVirtual(v));
        text += buf;
    }
    return text;
}

const char* const kAmountLine = "BF PR: inventory,          ::%s(r,v0,v1) = %s\n";

void amountLine(const char* label, ResourceAmount<int>& amount) {
    // The string is a temporary that lives until the end of this statement, so its data() is valid
    // for the call but must not be stored.
    dprintfx(kDump, kAmountLine, label, PreemptResourcesTracker::resourceAmountToString(amount, 1).data());
}

// Makes the argument match the %ld of the formats, whatever type time_t is.
long asLong(time_t t) { return static_cast<long>(t); }

void printTopDog(const char* prefix, TopDog* top_dog) {
    dprintfx(kDump, "%s=%s VS=V%d start=%ld end=%ld\n", prefix, idOf(top_dog->cm_step), static_cast<int>(top_dog->virtual_space),
             asLong(top_dog->getStartTime()), asLong(top_dog->expectedEndTime()));
}

// A window allocation starts with its window (the time of its space when
// the window is gone).
void printWindowAllocation(SchedWindowAllocation* allocation) {
    const SchedWindow* window = allocation->getSchedWindow();
    // The qualified call takes the base class's version directly, without virtual dispatch, so it
    // does not go through the missing window.
    const time_t start = window ? window->startTime() : allocation->ResourceAllocation::getStartTime();
    dprintfx(kDump, "BF PR: inventory, SchedWindowAllocation=%s VS=V%d start=%ld end=%ld\n",
             window ? window->name().c_str() : "", static_cast<int>(allocation->virtual_space), asLong(start),
             asLong(allocation->expectedEndTime()));
}

// An aggregate adapter's windows a step could have now (the free ones, and
// the free preempted ones while they count) and its adapter memory, which
// no space plans apart, so every space reads the real amount.
void printAggregateAdapter(const CvSwitchAdapter& a) {
    // Worked out once from the windows really in use and printed for both r and v.
    const int available = a.windowIds().availableWindows(a.windowsUsed().getReal());
    dprintfx(kDump, "BF PR: inventory,          ::       ->avail.windows r,v= %2d, %2d\n", available, available);
    ResourceAmount<unsigned long> memory(ResourceAmount<unsigned long>::USED_CONNOTATION);
    // The second argument is the index of the last virtual space, 1 when there are two.
    memory.setReal(static_cast<unsigned long>(a.adapterMemory()), virtual_spaces().getNumberVirtualSpaces() - 1);
    dprintfx(kDump, "BF PR: inventory,          ::       ->memory    r,v0,v1= %s\n",
             PreemptResourcesTracker::resourceAmountToString(memory).data());
}

// Reads the machine's amounts, class counts, resources, adapters and allocations without locking
// anything itself. The caller holds the machine's read lock for the whole call, so the printed
// lines belong together.
void printMachineInventory(cmMachine* m) {
    dprintfx(kDump, "BF PR: inventory, cmMachine::name (SCHEDD/EXEC)        = [%s]\n", m->name.data());
    amountLine("steps_scheduled ", m->steps_scheduled);
    amountLine("steps_running   ", m->steps_running);
    amountLine("tasks_running   ", m->tasks_running);
    amountLine("dstg_tasks_run  ", m->dstg_tasks_running);
    amountLine("exclusive_use   ", m->exclusive_use);
    for (auto& [name, rcr] : m->runclasstree)
        dprintfx(kDump, "BF PR: inventory,          ::RCR->count(r,v0,v1), name = %s [%s]\n",
                 PreemptResourcesTracker::resourceAmountToString(rcr->_count, 1).data(), name.c_str());
    CvResourceList& resources = m->resources().resourceList();
    CvResourceList::cursor_t cursor = nullptr;
    for (CvResource* r = resources.getFirstResource(cursor); r; r = resources.getNextResource(cursor))
        dprintfx(kDump, "BF PR: inventory,          ::CVR->used (r,v0,v1), name = %s [%s]\n",
                 PreemptResourcesTracker::resourceAmountToString(r->amount()).data(), r->name().data());
    MachineResources::adapter_iterator at = 0;
    for (CvAdapter* a = m->resources().getFirstAdapter(at); a; a = m->resources().getNextAdapter(at)) {
        dprintfx(kDump, "BF PR: inventory,          ::adapter->name,type,isCur? = [%s,%s,%d]\n",
                 a->adapterName().data(), a->networkType().data(), a->isCurrent() ? 1 : 0);
        // resourceAmountToString takes a non-const reference and useCount() gives a const one,
        // hence the cast. The conversion calls getReal and getVirtual and sets nothing.
        dprintfx(kDump, "BF PR: inventory,          ::       ->use_count r,v0,v1= %s\n",
                 PreemptResourcesTracker::resourceAmountToString(const_cast<ResourceAmount<int>&>(a->useCount()), 1)
                     .data());
        dprintfx(kDump, "BF PR: inventory,          ::       ->exclusive r,v0,v1= %s\n",
                 PreemptResourcesTracker::resourceAmountToString(const_cast<ResourceAmount<int>&>(a->exclusiveUse()),
                                                                 1)
                     .data());
        // The type is tested first and the cast checked as well; an adapter that fails either gets
        // just the common lines above.
        if (a->isType(CV_AggregateAdapterType))
            if (const auto* aggregate = dynamic_cast<const CvSwitchAdapter*>(a)) printAggregateAdapter(*aggregate);
    }
    for (TopDog* top_dog : m->top_dogs) printTopDog("BF PR: inventory, TopDog", top_dog);
    for (SchedWindowAllocation* allocation : m->sched_window_allocations) printWindowAllocation(allocation);
}

}  // namespace

// A spacing of 1 pads each number to two places so that columns line up; any other value gives the
// compact form, as printInventory uses for a top dog's instances.
std::string PreemptResourcesTracker::resourceAmountToString(ResourceAmount<int>& amount, int spacing) {
    return spacing == 1 ? amountsText(amount, "%2d", ", %2d") : amountsText(amount, "%d", ",%d");
}

std::string PreemptResourcesTracker::resourceAmountToString(ResourceAmount<unsigned long>& amount) {
    return amountsText(amount, "%2lu", ", %2lu");
}

// Returns true when at least one machine's kept count differs from the one computed from the
// steps. The loop runs over the machines of the server path, so a name that appears only in a
// step's usages is computed but not reported.
bool PreemptResourcesTracker::printAnalysis() {
    const char* label = __PRETTY_FUNCTION__;
    std::vector<cmStep*> steps = allSteps(label);
    const std::unordered_map<std::string, ComputedCounts> counts = computeCounts(steps);
    // The steps can go here because the counts hold no pointers to them.
    releaseAll(steps, label);
    std::vector<cmMachine*> machines = serverMachines(label);
    bool mismatch = false;
    const ComputedCounts none;
    for (cmMachine* m : machines) {
        auto found = counts.find(m->name.data());
        // A machine no step uses is compared with zeros, so a counter left at 1 there shows as (0,
        // 1) and is reported.
        const ComputedCounts& c = found == counts.end() ? none : found->second;
        // The lock covers just the copying of four numbers; the comparing and printing come after
        // the unlock.
        lockMachineRead(m->machine_lock(), m->name.data(), label, __LINE__);
        const int steps_running = m->steps_running.getReal();
        const int tasks_running = m->tasks_running.getReal();
        const int dstg_tasks_running = m->dstg_tasks_running.getReal();
        const int virtually_preempted = m->virtually_preempted_step_count;
        unlockMachine(m->machine_lock(), m->name.data(), label, __LINE__);
        dprintfx(kDump, "BF PR: Analysis for machine %s:\n", m->name.data());
        // With |= each comparison is still made after an earlier mismatch, so all three lines are
        // printed for every machine.
        mismatch |= compareLine("steps_running", c.steps, steps_running);
        mismatch |= compareLine("tasks_running", c.tasks, tasks_running);
        mismatch |= compareLine("dstg_tasks_running", c.dstg_tasks, dstg_tasks_running);
        // Printed for information; it has no computed counterpart and does not affect the result.
        dprintfx(kDump, "BF PR:   virtuallyPreemptedStepCount     = (%d)\n", virtually_preempted);
    }
    releaseAll(machines, label);
    return mismatch;
}

void PreemptResourcesTracker::printGlobalStepPath() {
    const char* label = __PRETTY_FUNCTION__;
    // The step path comes before the collection.
    std::vector<cmStep*> steps = allSteps(label);
    JobStartPreemptCollection* collection = JobStartPreemptCollection::theInstance();
    // Held over the whole loop, so all marks come from one state of the collection. Each step's
    // lock is taken inside it, in that order.
    collection->locsemread();
    dprintfx(kDump, "BF PR: global_step_path:\n");
    for (cmStep* step : steps) {
        // The starting steps are looked up first, so a step found in both sets is marked "s". "p"
        // means found only among the preempt-pending steps, "r" in neither.
        const char* mark = collection->findStartingStep(step) != collection->startingStepsEnd() ? "s"
                           : collection->findPreemptPendingStep(step) != collection->preemptPendingStepsEnd() ? "p"
                                                                                                               : "r";
        step->lockRead();
        dprintfx(kDump, "BF PR:   - %s(%s) %s\n", idOf(step), mark, Step::stateName(step->state()));
        // Called before the unlock because it walks the step's nodes without locking the step
        // itself.
        printMachineList(step);
        step->unlock();
    }
    dprintfx(kDump, "BF PR: end of global_step_path\n");
    collection->unlocksem();
    releaseAll(steps, label);
}

void PreemptResourcesTracker::printMachineList(cmStep* cm_step) {
    // Returns early so that the nodes are not walked when the lines would not be shown. The test
    // uses the same flag as the prints below.
    if (!dprintf_flag_is_set(kMachineList)) return;
    dprintfx(kMachineList, "BF PR: VR Machine List for %s\n", idOf(cm_step));
    UiLink<Node>* link = nullptr;
    // One line for each node and machine pair, so a machine that serves two nodes of the step
    // appears twice, where computeCounts adds them up.
    for (Node* node = cm_step->cmGetFirstNode(link); node; node = cm_step->cmGetNextNode(link))
        for (NodeMachineUsage* usage : node->machineUsages())
            dprintfx(kMachineList, "BF PR: VR    %s has %d tasks wind={%s}\n", usage->machineName().data(),
                     node->initiatorCount(*usage), "");
}

void PreemptResourcesTracker::printInventory() {
    const char* label = __PRETTY_FUNCTION__;
    dprintfx(kDump, "BF PR: inventory, START\n");
    // Without a records state just the classes are left out. The group and user paths are static
    // members and are walked in any case.
    if (RecordsState* records = records::state()) {
        BTreeManager<ClassRec, char>& classes = records->classpath;
        // Each record path is locked for its own walk and released before the next one, so no two
        // of these locks are held together here.
        LOCK_TRACE(lockNamedRead, &classes.lock, "classpath");
        BTreeManager<ClassRec, char>::Cursor_t cursor(0, 5);
        for (ClassRec* c = classes.first(cursor); c; c = classes.next(cursor)) {
            dprintfx(kDump, "BF PR: inventory, ClassRec ::name                      = [%s]\n", c->name);
            amountLine("steps_running   ", c->steps_running);
            amountLine("num_node_avail  ", c->num_node_avail);
            amountLine("num_init_avail  ", c->num_init_avail);
            amountLine("cur_total_tasks ", c->cur_total_tasks);
        }
        LOCK_TRACE(unlockNamed, &classes.lock, "classpath");
    }
    {
        BTreeManager<GroupRec, char>& groups = RecordsState::grouppath;
        LOCK_TRACE(lockNamedRead, &groups.lock, "grouppath");
        BTreeManager<GroupRec, char>::Cursor_t cursor(0, 5);
        for (GroupRec* g = groups.first(cursor); g; g = groups.next(cursor)) {
            dprintfx(kDump, "BF PR: inventory, GroupRec ::name                      = [%s]\n", g->name);
            amountLine("steps_running   ", g->steps_running);
            amountLine("cur_total_tasks ", g->cur_total_tasks);
        }
        LOCK_TRACE(unlockNamed, &groups.lock, "grouppath");
    }
    {
        BTreeManager<UserRec, char>& users = RecordsState::userpath;
        LOCK_TRACE(lockNamedRead, &users.lock, "userpath");
        BTreeManager<UserRec, char>::Cursor_t cursor(0, 5);
        for (UserRec* u = users.first(cursor); u; u = users.next(cursor)) {
            dprintfx(kDump, "BF PR: inventory, UserRec  ::name                      = [%s]\n", u->name);
            amountLine("steps_running   ", u->steps_running);
            amountLine("cur_total_tasks ", u->cur_total_tasks);
        }
        LOCK_TRACE(unlockNamed, &users.lock, "userpath");
    }
    std::vector<cmMachine*> machines = serverMachines(label);
    for (cmMachine* m : machines) {
        // Here the lock stays on while the machine is printed, since printMachineInventory walks
        // its containers and not just a few copied numbers.
        lockMachineRead(m->machine_lock(), m->name.data(), label, __LINE__);
        printMachineInventory(m);
        unlockMachine(m->machine_lock(), m->name.data(), label, __LINE__);
    }
    releaseAll(machines, label);
    // With no cluster configured this part is skipped and the dump goes on with the virtual
    // spaces.
    if (CvCluster* cluster = CvConfig::this_cluster) {
        CvResourceList& resources = cluster->resourceList();
        CvResourceList::cursor_t cursor = nullptr;
        for (CvResource* r = resources.getFirstResource(cursor); r; r = resources.getNextResource(cursor))
            dprintfx(kDump, "BF PR: inventory, CvCluster::CVR->used (r,v0,v1), name = %s [%s]\n",
                     resourceAmountToString(r->amount()).data(), r->name().data());
        // The Quazel machine's inventory comes with the Quazel stage: no
        // cluster of this build has one in use.
    }
    VirtualSpaces& vs = virtual_spaces();
    for (int v = 0; v < vs.getNumberVirtualSpaces(); ++v)
        dprintfx(kDump, "BF PR: inventory, V%d: TIME = %ld vsMap[%d] = %d\n", v, vs.getTimeAtVirtualSpace(v), v,
                 vs.vsMap(v));
    if (SchedulingServices* daemon = SchedulingServices::current()) {
        SimpleVector<ResourceAllocation*>& allocations = daemon->resourceAllocations();
        for (int i = 0; i < allocations.size(); ++i) {
            // The cast gives null for other allocations and for a null entry, and both are
            // skipped. The printed index is the place in the list, so top dogs at 0 and 2 with a
            // window allocation between them print as [0] and [2].
            auto* top_dog = dynamic_cast<TopDog*>(allocations[i]);
            if (!top_dog) continue;
            dprintfx(kDump,
                     "BF PR: inventory, TopDog in resource_allocation_list[%d]=%s (%s) VS=V%d start=%ld end=%ld\n", i,
                     idOf(top_dog->cm_step), resourceAmountToString(top_dog->instances, 0).data(),
                     static_cast<int>(top_dog->virtual_space), asLong(top_dog->getStartTime()), asLong(top_dog->expectedEndTime()));
        }
    }
    dprintfx(kDump, "BF PR: inventory, virtual space = V%d..%d\n", vs.getCurrentVirtualSpace(),
             vs.getLastInterferingVirtualSpace());
}
