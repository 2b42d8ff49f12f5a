// The backfill cycle's set-up: the time line back to the present, the
// class, machine, island and idle-machine inventories counted from the
// machines, the waiting steps' queue positions and the longest wall-clock
// limit the top-dog search looks past.
#include <algorithm>

#include "Hard.h"
#include "JobStartPreemptCollection.h"
#include "SchedulingServices.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "machines/MachineServices.h"
#include "machines/cmIsland.h"
#include "machines/cmMachine.h"
#include "records/ClassRec.h"
#include "records/RunClassRec.h"
#include "steps/cmStep.h"
#include "thread/Clock.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"
#include "thread/RASModule.h"
#include "thread/RASMsg.h"
#include "util/VirtualSpaces.h"

namespace {

constexpr long kFarFuture = 0x7fffffff;

bool dp_ras_enabled() {
    RASModule* ras = RASModule::getDefRASModule();
    return ras && ras->isEnabledDP();
}

// The cycle's initialisation record while it exists and dispatching-cycle
// records are on; else null.
RASMsg* init_record(RASMsg* msg) { return msg && dp_ras_enabled() ? msg : nullptr; }

// V0 alone in use at `now`; V1's slot keeps the far-future sentinel, so the
// first space the cycle adds takes that slot and overwrites its time.
void reset_time_line(VirtualSpaces& vs, time_t now) {
    vs.initialize();
    vs.setCurrentVirtualSpace(0);
    vs.setLastInterferingVirtualSpace(0);
    vs.setNumberVirtualSpaces(2);
    for (int v = 0; v < 2; ++v) vs.vsMap(v, v);
    vs.setTimeAtVirtualSpace(0, now);
    vs.setTimeAtVirtualSpace(1, kFarFuture);
    vs.setNumberVirtualSpaces(1);
}

bool scale_across_main() {
    CvCluster* cluster = CvConfig::this_cluster;
    return cluster && cluster->isScaleAcrossMain();
}

// The scale-across main cluster runs no step of its own: each class may
// start what its total-task limit leaves.
void reset_classes_for_scale_across(BTreeManager<ClassRec, char>& classes) {
    LOCK_TRACE(lockNamedWrite, &classes.lock, "classpath");
    classes.do_scan(
        [](ClassRec* rec, void*, void*) {
            const int allowed = rec->max_total_tasks < 0 ? 0x7fffffff : rec->max_total_tasks;
            rec->num_init_avail.setReal(allowed - rec->cur_total_tasks.getReal(), -1);
            rec->num_init_avail.resetVirtual(0);
            rec->can_backfill = 1;
            rec->total_top_dogs = 0;
        },
        nullptr, nullptr);
    LOCK_TRACE(unlockNamed, &classes.lock, "classpath");
}

void reset_classes(BTreeManager<ClassRec, char>& classes) {
    LOCK_TRACE(lockNamedWrite, &classes.lock, "classpath");
    classes.do_scan(
        [](ClassRec* rec, void*, void*) {
            rec->num_node_avail.setReal(0, 0);
            rec->num_node_avail.resetVirtual(0);
            rec->num_init_avail.setReal(0, 0);
            rec->num_init_avail.resetVirtual(0);
            rec->can_backfill = 1;
            rec->lowest_preemptor_class_index = 0;
            rec->total_top_dogs = 0;
        },
        nullptr, nullptr);
    LOCK_TRACE(unlockNamed, &classes.lock, "classpath");
}

void zero_now_and_v0(ResourceAmount<int>& amount) {
    amount.setReal(0, 0);
    amount.resetVirtual(0);
}

// Free initiators of one kind, now and at V0.
struct FreeInitiators {
    int now;
    int v0;
};

// The class counts one machine adds: its room for the class now and at V0
// against the free initiators of the class's kind.
void count_run_class(RunClassRec* rc, const FreeInitiators& free) {
    if (free.now < 1) return;
    ClassRec* cls = rc->class_rec;
    const int room_now = rc->max_count - rc->_count.getReal();
    const int room_v0 = rc->max_count - rc->_count.getVirtual(0);
    int real_increment = 0;
    if (room_now >= 1) {
        cls->num_node_avail.increaseReal(1, 0);
        if (room_v0 < 1 || free.v0 < 1) cls->num_node_avail.decreaseVirtual(1, 0, 0);
        real_increment = std::min(free.now, room_now);
    }
    cls->num_init_avail.increaseReal(real_increment, 0);
    const int v0_increment = std::max(0, std::min(free.v0, room_v0));
    cls->num_init_avail.increaseVirtual(v0_increment - real_increment, 0, 0);
}

struct MachineCounts {
    int machines_avail = 0;
    int dstg_machines_avail = 0;
};

void count_machine(cmMachine* m, Scheduler& scheduler, RASMsg* record, MachineCounts& counts) {
    const char* name = m->name.data();
    dprintfx(D_SCHED, "Machine %s with index number %d\n", name, m->index_number);
    if (RASMsg* msg = init_record(record)) msg->appendDetail(">>:index %d:%s", m->index_number, name);
    m->top_dogs.clear();
    const FreeInitiators ordinary{m->max_starters - m->tasks_running.getReal(),
                                  m->max_starters - m->tasks_running.getVirtual(0)};
    const FreeInitiators staging{m->dstg_max_starters - m->dstg_tasks_running.getReal(),
                                 m->dstg_max_starters - m->dstg_tasks_running.getVirtual(0)};
    if (m->steps_running.getReal() == 0) {
        scheduler.num_idle_machines_avail.increaseReal(1, -1);
        if (m->cm_island) m->cm_island->_num_idle_machines_avail.increaseReal(1, -1);
    }
    if (m->steps_running.getVirtual(0) == 0) {
        scheduler.num_idle_machines_avail.increaseVirtual(1, 0, 0);
        if (m->cm_island) m->cm_island->_num_idle_machines_avail.increaseVirtual(1, 0, 0);
    }
    if (ordinary.now > 0) ++counts.machines_avail;
    if (staging.now > 0) ++counts.dstg_machines_avail;
    for (auto& [class_name, rc] : m->runclasstree)
        count_run_class(rc.get(), rc->class_rec && rc->class_rec->data_stage ? staging : ordinary);
    Scheduler::printResourceInventoryForMachine(m);
}

// Every machine of the server path, each under its shared lock only while
// it is counted.
MachineCounts count_machines(SchedulingServices::MachinePath& machines, Scheduler& scheduler, RASMsg* record) {
    const char* fn = "Hard::initializeResources";
    MachineCounts counts;
    SchedulingServices::MachinePath::Cursor_t cursor(0, 5);
    for (cmMachine* m = machines.first(cursor); m; m = machines.next(cursor)) {
        const char* name = m->name.data();
        dprintfx(D_LOCKING, "%s: Requesting shared lock for machine %s.\n", fn, name);
        lockMachineRead(m->machine_lock(), name, fn, __LINE__);
        dprintfx(D_LOCKING, "%s: Acquired shared lock for machine %s.\n", fn, name);
        count_machine(m, scheduler, record, counts);
        unlockMachine(m->machine_lock(), name, fn, __LINE__);
        dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", fn, name);
    }
    return counts;
}

void log_inventory_summary(Scheduler& scheduler, RASMsg* record, int avail, int dstg_avail, int domains, int bits) {
    const int idle_now = scheduler.num_idle_machines_avail.getReal();
    const int idle_v0 = scheduler.num_idle_machines_avail.getVirtual(0);
    dprintfx(D_SCHED, "\t\t# of idle machines available (R, V0): (%d, %d) \n", idle_now, idle_v0);
    if (RASMsg* msg = init_record(record)) {
        msg->appendDetail(">:Summary of machine resources");
        msg->appendDetail(">>:Real Space>>>:available idle machines:%d", idle_now);
        msg->appendDetail(">>:V0   Space>>>:available idle machines:%d", idle_v0);
        msg->appendDetail(">>:Machines that have free initiators:%d", avail);
        msg->appendDetail(">>:Machines that have free dstg initiators:%d", dstg_avail);
    }
    dprintfx(D_SCHED, "\t\t# of machines that have free initiators: %d \n", avail);
    dprintfx(D_SCHED, "\t\t# of machines that have free dstg initiators: %d \n", dstg_avail);
    dprintfx(D_ALWAYS, "CV: Resource inventory completed\n");
    dprintfx(D_SCHED, "num_domains is %d, NumberOfBits %d\n", domains, bits);
}

}  // namespace

void Hard::initializeResources(time_t& now, int& avail, int& dstg_avail, int& domains, bool for_reservation,
                               string* res) {
    SchedulingServices* services = SchedulingServices::current();
    if (!services) return;
    JobStartPreemptCollection* collection = JobStartPreemptCollection::theInstance();
    VirtualSpaces& vs = virtual_spaces();
    reset_time_line(vs, now);
    now = vs.getTimeAtVirtualSpace(0);
    if (scale_across_main()) {
        // The main cluster of a scale-across multicluster takes no
        // machine, island or idle-machine inventory of its own.
        reset_classes_for_scale_across(services->classes());
        avail = 0;
    } else {
        reset_classes(services->classes());
        if (MachineServices* machines = MachineServices::current())
            for (cmIsland* island : machines->islands()) zero_now_and_v0(island->_num_idle_machines_avail);
        zero_now_and_v0(num_idle_machines_avail);
        if (RASMsg* msg = init_record(init_ras_msg)) msg->appendDetail(">:Detail of Machines");
        const MachineCounts counts = count_machines(services->serverPath(), *this, init_ras_msg);
        avail = counts.machines_avail;
        dstg_avail = counts.dstg_machines_avail;
        // The partitioned-machine set-up of `res` comes with Quazel
        // scheduling; a cluster without a Quazel machine has none.
        (void)res;
        printResourceInventoryForAllIslands();
        printResourceInventoryForCluster();
        log_inventory_summary(*this, init_ras_msg, avail, dstg_avail, domains, NumberOfBits);
    }
    collection->removePreemptSuccessCMSteps();
    services->dropClusterAvailabilitySpace();
    useAvailabilitySpace(nullptr);
    computeLongestWallClockLimit();
    // Queue positions and the scale-across time basis serve only the
    // synchronisation of a multicluster, which this build does not join.
    if (!for_reservation) initializePersistentTopDogs();
    initializeStepPreemptDependencies();
}

int Hard::initializeStepQueuePositions(BTreeManager<cmStep, cmStep>& queue, int queue_position) {
    BTreeManager<cmStep, cmStep>::Cursor_t cursor(0, 5);
    for (cmStep* step = queue.first(cursor); step; step = queue.next(cursor)) step->_queue_position = queue_position++;
    return queue_position;
}

void Hard::initializeStepQueuePositions() {
    SchedulingServices* services = SchedulingServices::current();
    if (!services) return;
    int position = initializeStepQueuePositions(services->systemPreemptedSteps(), 0);
    // Reservations hold no wait queue of their own yet: their steps wait in
    // the global wait queue.
    initializeStepQueuePositions(services->globalWaitSteps(), position);
}

time_t Hard::computeLongestWallClockLimit(BTreeManager<cmStep, cmStep>& queue) {
    time_t longest = 0;
    BTreeManager<cmStep, cmStep>::Cursor_t cursor(0, 5);
    for (cmStep* step = queue.first(cursor); step; step = queue.next(cursor))
        longest = std::max<time_t>(longest, step->expectedWallClockRemaining());
    return longest;
}

void Hard::computeLongestWallClockLimit() {
    SchedulingServices* services = SchedulingServices::current();
    if (!services) return;
    services->setLongestWallClockLimit(0);
    const time_t longest = std::max(computeLongestWallClockLimit(services->systemPreemptedSteps()),
                                    computeLongestWallClockLimit(services->globalWaitSteps()));
    services->setLongestWallClockLimit(longest);
}
