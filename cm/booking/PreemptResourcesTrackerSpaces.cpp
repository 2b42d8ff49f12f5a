// A space that joins the backfill scheduler's time line starts from the one
// before it: every counter the tracker keeps gets, at the new space, its
// amount of the previous space (the real amount for space 0). Class-group
// records are not tracked and stay as they are.
#include "PreemptResourcesTracker.h"
#include "MachineManagers.h"
#include "base/SchedulerNotices.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "machines/MachineServices.h"
#include "machines/cmCpuManager.h"
#include "machines/cmIsland.h"
#include "machines/cmMcmManager.h"
#include "machines/cmPCoreManager.h"
#include "records/AuxClassRec.h"
#include "records/ClassRec.h"
#include "records/GroupRec.h"
#include "records/RecordsState.h"
#include "records/UserRec.h"
#include "thread/BTreeManager.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"

namespace {

constexpr uint64_t kTracker = 0x40000000000ULL;

// Every element of `tree` in order, read with a cursor of its own and no
// lock: the scheduler does not change these trees while it plans.
template <class T, class K, class Visit>
void each_of(BTreeManager<T, K>& tree, Visit visit) {
    typename BTreeManager<T, K>::Cursor_t cursor(0, 5);
    for (T* e = tree.first(cursor); e; e = tree.next(cursor)) visit(e);
}

void initialize_resources(CvResourceList& list, int space) {
    CvResourceList::cursor_t cursor{};
    for (CvResource* r = list.getFirstResource(cursor); r; r = list.getNextResource(cursor))
        r->initializeVirtualResources(space);
}

void initialize_machine(cmMachine* m, int space) {
    const char* fn = "static void PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(const int&)";
    lockMachineWrite(m->machine_lock(), m->name.data(), fn, __LINE__);
    for (ResourceAmount<int>* a : {&m->steps_running, &m->tasks_running, &m->dstg_tasks_running, &m->exclusive_use,
                                   &m->steps_scheduled, &m->reserved})
        a->resetVirtual(space);
    for (auto& [name, rec] : m->runclasstree) rec->_count.resetVirtual(space);
    initialize_resources(m->resources().resourceList(), space);
    MachineResources::adapter_iterator it{};
    for (CvAdapter* a = m->resources().getFirstAdapter(it); a; a = m->resources().getNextAdapter(it))
        a->initializeVirtualResources(space);
    if (auto* cpus = cpu_manager(m)) cpus->initializeVirtualResources(space);
    if (auto* mcms = mcm_manager(m)) mcms->initializeVirtualResources(space);
    if (auto* cores = core_manager(m)) cores->initializeVirtualResources(space);
    unlockMachine(m->machine_lock(), m->name.data(), fn, __LINE__);
}

}  // namespace

void PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(const int& virtualSpace) {
    const int space = virtualSpace;
    dprintfx(kTracker, "initializeVirtualResourcesFromVirtualSpace: Entered\n");
    each_of(RecordsState::userpath, [space](UserRec* user) {
        user->steps_running.resetVirtual(space);
        user->cur_total_tasks.resetVirtual(space);
        each_of(user->uclasstree, [space](AuxClassRec* uclass) {
            uclass->steps_running.resetVirtual(space);
            uclass->cur_total_tasks.resetVirtual(space);
        });
    });
    // A group's class-group records are not tracked.
    each_of(RecordsState::grouppath, [space](GroupRec* group) {
        group->steps_running.resetVirtual(space);
        group->cur_total_tasks.resetVirtual(space);
    });
    if (RecordsState* records = records::state()) {
        const char* fn = __PRETTY_FUNCTION__;
        lockNamedRead(&records->classpath.lock, "classpath", fn, __LINE__);
        each_of(records->classpath, [space](ClassRec* cls) {
            for (ResourceAmount<int>* a : {&cls->steps_running, &cls->num_init_avail, &cls->num_node_avail,
                                           &cls->cur_total_tasks})
                a->resetVirtual(space);
        });
        unlockNamed(&records->classpath.lock, "classpath", fn, __LINE__);
    }
    MachineServices* machines = MachineServices::current();
    if (machines) each_of(machines->serverPath(), [space](cmMachine* m) { initialize_machine(m, space); });
    if (SchedulerNotices* scheduler = base::scheduler()) scheduler->idleMachines().resetVirtual(space);
    if (CvCluster* cluster = CvConfig::this_cluster) initialize_resources(cluster->resourceList(), space);
    // No step runs in a Quazel block before the Quazel machine keeps planned
    // amounts: it has no space to initialise yet.
    initializeTopDogsFromVirtualSpace(space);
    if (machines)
        for (cmIsland* island : machines->islands()) island->_num_idle_machines_avail.resetVirtual(space);
    dprintfx(kTracker, "initializeVirtualResourcesFromVirtualSpace: Exiting\n");
}
