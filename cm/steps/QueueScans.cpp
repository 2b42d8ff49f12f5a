// Step selections over the daemon's queues (all steps, one job, one schedd,
// one user) through a ScanSteps filter, the debug dumps of the user, group
// and class queues, the numbering of the system-preempted and global wait
// queues that job queries show, and the status walks over the machines.
// Machines are collected under MachineSync and then visited one at a time,
// so no machine lock is held while the machine list is.

#include <vector>

#include "records/AuxClassRec.h"
#include "records/ClassRec.h"
#include "records/GroupRec.h"
#include "ScanSteps.h"
#include "StepQueueHelpers.h"
#include "records/UserRec.h"
#include "daemon/cm.h"
#include "config/CvCluster.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"

using namespace stepq;

namespace {

// The machines of the current configuration, each with a reference, in
// name order.
std::vector<cmMachine*> current_machines() {
    // The pointers outlive MachineSync because each reference is taken before the lock is
    // released. Whoever calls this owes one rel_ref per machine returned, including machines it
    // decides not to visit.
    std::vector<cmMachine*> machines;
    LOCK_TRACE(lockNamedRead, &Machine::MachineSync, "MachineSync");
    BTreeManager<Machine, char>::Cursor_t cursor(0, 5);
    for (Machine* m = Machine::machineNamePath.first(cursor); m; m = Machine::machineNamePath.next(cursor)) {
        // An entry that is no cmMachine casts to null and is passed over, as is one outside the
        // current configuration. Neither gets a reference, so nothing is owed for them.
        auto* cm_m = dynamic_cast<cmMachine*>(m);
        if (!cm_m || !cm_m->isCurrent()) continue;
        cm_m->get_ref(__func__);
        machines.push_back(cm_m);
    }
    LOCK_TRACE(unlockNamed, &Machine::MachineSync, "MachineSync");
    return machines;
}

// No lock is taken here. In the scan of all steps the Queues lock is already held, and for a
// machine's trees its write lock as well.
void pass_tree(BTreeManager<cmStep, cmStep>& tree, Vector<cmStep*>* list, ScanSteps* filter) {
    BTreeManager<cmStep, cmStep>::Cursor_t cursor(0, 5);
    for (cmStep* s = tree.first(cursor); s; s = tree.next(cursor)) ScanSteps::update_step_list(s, list, filter);
}

void pass_path(BTreePath<cmStep, cmStep>& path, Vector<cmStep*>* list, ScanSteps* filter) {
    BT_Path::Cursor_t cursor(0, 5);
    for (cmStep* s = path.locate_first(cursor); s; s = path.locate_next(cursor))
        ScanSteps::update_step_list(s, list, filter);
}

// Callback for classpath.scan, which carries both arguments as void*. The casts below check
// nothing, so the scan must be given a Vector<cmStep*>* first and a ScanSteps* second.
void class_scan(ClassRec* rec, void* list, void* filter) {
    if (!rec || !list || !filter)
        cvexcept("Invalid entry to ClassRec::scan (%p %p %p).", static_cast<void*>(rec), list, filter);
    auto* steps = static_cast<Vector<cmStep*>*>(list);
    auto* f = static_cast<ScanSteps*>(filter);
    pass_tree(rec->waittree, steps, f);
    pass_tree(rec->notqueuedtree, steps, f);
}

// `title` is itself the format string: it needs two %s (who, then class) when `who` is given, and
// exactly one, for the class, when `who` is null.
void show_tree(const char* title, const char* who, const char* cls, BTreeManager<cmStep, cmStep>& tree) {
    if (who)
        dprintfx(D_QUEUE_DUMP, title, who, cls);
    else
        dprintfx(D_QUEUE_DUMP, title, cls);
    BTreeManager<cmStep, cmStep>::Cursor_t cursor(0, 5);
    for (cmStep* s = tree.first(cursor); s; s = tree.next(cursor))
        dprintfx(D_QUEUE_DUMP, "\t\t\tFound step %s\n", id_of(s));
}

void show_user_class(AuxClassRec* rec) {
    show_tree("\t\tUser %s class %s queued queue\n", rec->userName(), rec->className(), rec->steptree);
    show_tree("\t\tUser %s class %s not queued queue\n", rec->userName(), rec->className(), rec->notqueuedtree);
}

void show_group_class(const char* group, AuxClassRec* rec) {
    show_tree("\t\tGroup %s class %s queued queue\n", group, rec->className(), rec->steptree);
    show_tree("\t\tGroup %s class %s not queued queue\n", group, rec->className(), rec->notqueuedtree);
}

// The renumbering's counter and kind, as set_queue_info receives them.
void renumber(BTreeManager<cmStep, cmStep>& tree, int kind) {
    // Every call starts again at 1, so each queue has its own numbering. With three steps they get
    // 1, 2 and 3, and the counter ends at 4.
    int counter = 1;
    tree.scan(cm::set_queue_info, &kind, &counter);
}

}  // namespace

// ---- selections ----

void cm::scan_steps(Vector<cmStep*>* list, ScanSteps* filter) {
    // Held until the last queue has been walked. Machine locks are taken inside it, so the order
    // is Queues lock first, then a machine's lock; taking them the other way round elsewhere could
    // deadlock with this scan.
    lockQueues("scan_steps - all");
    for (cmMachine* m : current_machines()) {
        dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", __func__, m->name.data());
        lockMachineWrite(m->machine_lock(), m->name.data(), __func__, __LINE__);
        dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", __func__, m->name.data());
        pass_tree(m->runningstepspath, list, filter);
        pass_tree(m->pendingstepspath, list, filter);
        unlockMachine(m->machine_lock(), m->name.data(), __func__, __LINE__);
        dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", __func__, m->name.data());
        // The reference goes last, because the unlock and the trace above still use the machine's
        // lock and name.
        m->rel_ref(__func__);
    }
    classpath.scan(class_scan, list, filter);
    dprintfx(D_LOCKING, " LOCK: classpath released for scan_steps - all\n");
    deferredqueue.scan(ScanSteps::update_context_list, list, filter);
    dprintfx(D_LOCKING, " LOCK: deferred released for scan_steps - all\n");
    pass_path(holdpath, list, filter);
    pass_path(completedpath, list, filter);
    unlockQueues("scan_steps - all");
}

void cm::scan_steps(Vector<cmStep*>* list, string* job_name, ScanSteps* filter) {
    static const char* const label = "void cm::scan_steps(Vector<cmStep*>*, String*, UserCommand*)";
    // An unknown name leaves the list as it was. A job that is found is held by a reference until
    // the end of the walk.
    cmJob* job = jobpath.find(job_name);
    if (!job) return;
    job->stepListLockRead();
    UiLink<JobStep>* link = nullptr;
    for (JobStep* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link)) {
        string id = s->id();
        dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", __func__);
        // The job's own step serves only to give the id; the step that is filtered and listed is
        // the one filed under that id in global_steppath. An id with no entry there is skipped.
        cmStep* step = global_steppath.find_r(&id);
        dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath\n", __func__);
        if (!step) continue;
        // The reference that came with the lookup passes to the list with an accepted step, so the
        // list's owner must release it. A rejected step's reference is given back at once.
        if (filter->check_step(step))
            list->insert(step);
        else
            step->rel_ref(label);
    }
    // Unlocked before the job's reference is dropped, since the lock belongs to the job.
    job->stepListUnlock();
    job->rel_ref(label);
}

void cm::scan_steps(Vector<cmStep*>* list, cmMachine* schedd, ScanSteps* filter) {
    schedd->schedd_steppath.scan(ScanSteps::update_list, list, filter);
}

void cm::scan_steps(Vector<cmStep*>* list, UserRec* user, ScanSteps* filter) {
    UserRec::ClassTree::Cursor_t classes(0, 5);
    for (AuxClassRec* rec = user->uclasstree.first(classes); rec; rec = user->uclasstree.next(classes)) {
        pass_tree(rec->steptree, list, filter);
        pass_tree(rec->notqueuedtree, list, filter);
    }
}

// ---- queue dumps ----

void cm::show_queues(cmStep* step) {
    // Tested before anything else, so that no tree is walked when the dump is switched off.
    if (!dprintf_flag_is_set(D_QUEUE_DUMP)) return;
    if (step->uclass_rec) show_user_class(step->uclass_rec);
    // The group dump needs both records: the queues come from gclass_rec, the name from group_rec.
    if (step->gclass_rec && step->group_rec) show_group_class(step->group_rec->name, step->gclass_rec);
    if (step->class_rec) {
        show_tree("\t\tClass %s waiting queue\n", nullptr, step->class_rec->name, step->class_rec->waittree);
        show_tree("\t\tClass %s not queued queue\n", nullptr, step->class_rec->name, step->class_rec->notqueuedtree);
    }
}

void cm::show_queues_usergroup() {
    if (!dprintf_flag_is_set(D_QUEUE_DUMP)) return;
    UserRec::ClassTree::Cursor_t users(0, 5);
    for (UserRec* u = userpath.first(users); u; u = userpath.next(users)) {
        UserRec::ClassTree::Cursor_t classes(0, 5);
        for (AuxClassRec* rec = u->uclasstree.first(classes); rec; rec = u->uclasstree.next(classes))
            show_user_class(rec);
    }
    BTreeManager<GroupRec, char>::Cursor_t groups(0, 5);
    for (GroupRec* g = grouppath.first(groups); g; g = grouppath.next(groups)) {
        GroupRec::ClassTree::Cursor_t classes(0, 5);
        for (AuxClassRec* rec = g->gclasstree.first(classes); rec; rec = g->gclasstree.next(classes))
            show_group_class(g->name, rec);
    }
}

// ---- queue positions ----

void cm::update_queue_info() {
    LOCK_TRACE(lockNamedRead, &queue_dirty_flags_lock, "queue_dirty_flags");
    // A first look under the read lock, so that a call with nothing to renumber never takes the
    // write lock.
    const int seen = queue_dirty_flags;
    LOCK_TRACE(unlockNamed, &queue_dirty_flags_lock, "queue_dirty_flags");
    if (!(seen & (kSystemPreemptedDirty | kGlobalWaitDirty))) return;
    LOCK_TRACE(lockNamedWrite, &queue_dirty_flags_lock, "queue_dirty_flags");
    // The flags are read again, not taken from `seen`: between the two locks another thread may
    // have renumbered the queue and cleared its flag.
    if (queue_dirty_flags & kSystemPreemptedDirty) {
        renumber(systempreemptedpath, 1);
        // Clears only this queue's bit, under the same write lock as the renumbering, so the other
        // queue's mark survives.
        queue_dirty_flags &= ~kSystemPreemptedDirty;
    }
    if (queue_dirty_flags & kGlobalWaitDirty) {
        renumber(globalwaitpath, 2);
        queue_dirty_flags &= ~kGlobalWaitDirty;
    }
    LOCK_TRACE(unlockNamed, &queue_dirty_flags_lock, "queue_dirty_flags");
}

void cm::set_queue_info(cmStep* step, void* kind, void* counter) {
    if (!step || !kind || !counter)
        cvexcept("Invalid entry to set_queue_info(%p %p %p).", static_cast<void*>(step), kind, counter);
    const int k = *static_cast<int*>(kind);
    int& position = *static_cast<int*>(counter);
    // Kind and position change under one hold of the lock, so a reader that takes it sees a
    // matching pair.
    step->waitingqueueLock(__func__);
    step->queueId(k);
    step->queueIndex(position);
    step->waitingqueueUnLock(__func__);
    // Counted before the early return below, so numbering goes on when no query copies are kept.
    ++position;
    // The query copy shows the same position.
    if (!CvConfig::this_cluster || !CvConfig::this_cluster->get_copy_step_for_query()) return;
    LOCK_TRACE(lockNamedWrite, &step->step_for_query_lock, "step_for_query_lock");
    if (cmStep* copy = step->getStepForQuery()) {
        copy->waitingqueueLock(__func__);
        copy->queueId(k);
        // The counter has already moved on. If the step got 3, `position` is now 4 and the copy
        // gets 4 - 1 = 3.
        copy->queueIndex(position - 1);
        copy->waitingqueueUnLock(__func__);
    }
    LOCK_TRACE(unlockNamed, &step->step_for_query_lock, "step_for_query_lock");
}

// ---- status walks ----

int cm::send_status(int (*fn)(cmMachine*, void*), void* arg) {
    // Stays 1 when no machine has the flag; otherwise the result is that of the last call made.
    int result = 1;
    bool stopped = false;
    for (cmMachine* m : current_machines()) {
        // A result of 0 ends the calls but not the loop, because every remaining machine still has
        // a reference to release.
        if (!stopped) {
            dprintfx(D_LOCKING, "%s: Requesting shared lock for machine %s.\n", __func__, m->name.data());
            lockMachineRead(m->machine_lock(), m->name.data(), __func__, __LINE__);
            dprintfx(D_LOCKING, "%s: Acquired shared lock for machine %s.\n", __func__, m->name.data());
            if (m->flagIsSet(cmMachine::COLLECTOR_CONTACT)) {
                // Runs under the machine's shared lock, so `fn` must not ask for that lock for
                // write.
                result = fn(m, arg);
                stopped = result == 0;
            }
            unlockMachine(m->machine_lock(), m->name.data(), __func__, __LINE__);
            dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", __func__, m->name.data());
        }
        m->rel_ref(__func__);
    }
    return result;
}

// One call for the whole cluster, with no machine: `fn` must accept null here.
int cm::send_cluster_status(int (*fn)(cmMachine*, void*), void* arg) { return fn(nullptr, arg); }
