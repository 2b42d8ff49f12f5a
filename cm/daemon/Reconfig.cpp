#include "Reconfig.h"

#include <vector>

#include "records/AuxClassRec.h"
#include "records/ClassRec.h"
#include "records/GroupRec.h"
#include "base/NotYetBuilt.h"
#include "steps/DstgSchedHelper.h"
#include "steps/ScanSteps.h"
#include "base/Stanzas.h"
#include "records/UserRec.h"
#include "cm.h"
#include "fairshare/cmFairShare.h"
#include "config/CvClassUser.h"
#include "config/CvCluster.h"
#include "config/CvGroup.h"
#include "config/CvUser.h"
#include "config/Machine.h"
#include "thread/BlockingWait.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"

namespace {

const char* const kLabel = "void cm::reconfig()";

int max_cycle_delay() { return CvConfig::this_cluster ? CvConfig::this_cluster->get_max_cm_cycle_delay() : 0; }

void rescan_tree(BTreeManager<cmStep, cmStep>& tree) {
    AuxClassRec::StepTree::Cursor_t cursor(0, 5);
    for (cmStep* step = tree.first(cursor); step; step = tree.next(cursor)) cm::set_rescan_on(step, nullptr, nullptr);
}

// Every step, queued or held back, of each class record of the tree.
void rescan_class_records(BTreeManager<AuxClassRec, char>& records) {
    BTreeManager<AuxClassRec, char>::Cursor_t cursor(0, 5);
    for (AuxClassRec* rec = records.first(cursor); rec; rec = records.next(cursor)) {
        rescan_tree(rec->steptree);
        rescan_tree(rec->notqueuedtree);
    }
}

template <class Record>
void log_reservation_limits(const char* kind, const char* expiration_name, const Record& r) {
    dprintfx(D_RESERVATION, "RES: cm::reconfig: %s %s, max_reservations = %d, cur_total_reservations = %d\n", kind,
             r.name, r.max_reservations, r.cur_total_reservations);
    dprintfx(D_RESERVATION, "RES: cm::reconfig: %s %s, max_reservation_duration = %d\n", kind, r.name,
             r.max_reservation_duration);
    dprintfx(D_RESERVATION, "RES: cm::reconfig: %s %s, %s = %d\n", kind, r.name, expiration_name,
             static_cast<int>(r.max_reservation_expiration));
    if (cmFairShare::isOn())
        dprintfx(D_FAIRSHARE, "FAIRSHARE: cm::reconfig: %s %s, fair_shares = %d\n", kind, r.name, r.fair_shares);
}

// The user's class-user records take their limits from the user's
// sub-stanza of each class stanza again, and release what they hold back
// when the new limits leave room.
void refresh_class_users(UserRec& user) {
    UserRec::ClassTree::Cursor_t cursor(0, 5);
    for (AuxClassRec* rec = user.uclasstree.first(cursor); rec; rec = user.uclasstree.next(cursor)) {
        rec->readLimits("cm::reconfig: Class stanza is NULL.\n", "cm::reconfig: User substanza is NULL.\n");
        dprintfx(D_CM,
                 "reconfig:: AuxClassRec user %s class %s, max_steps_queued=%d, max_steps_idle=%d, "
                 "max_steps_running=%d, max_total_tasks=%d\n",
                 user.name, rec->className(), rec->max_steps_queued, rec->max_steps_idle, rec->max_steps_running,
                 rec->max_total_tasks);
        if (rec->_max_queued) rec->check_maxqueued();
    }
}

void refresh_user(UserRec* user, void*, void*) {
    const int old_running = user->max_steps_running;
    CvConfig* stanza = find_stanza_or_default(user->name, CV_UserType);
    if (!stanza) stanza_missing("cm::reconfig: User stanza is NULL.\n");
    copy_stanza_limits(*static_cast<CvUser*>(stanza), *user);
    dprintfx(D_CM,
             "reconfig:: UserRec %s, max_steps_queued=%d, max_steps_idle=%d, max_steps_running=%d, "
             "max_total_tasks=%d\n",
             user->name, user->max_steps_queued, user->max_steps_idle, user->max_steps_running, user->max_total_tasks);
    log_reservation_limits("UserRec", "max_reservation_expiration", *user);
    refresh_class_users(*user);
    if (limit_change_needs_rescan(old_running, user->max_steps_running, user->steps_running.getReal())) {
        dprintfx(D_SCHED, "Rescanning all steps for user %s\n", user->name);
        rescan_class_records(user->uclasstree);
    }
    if (user->flags & UserRec::AT_LIMIT) user->check_maxqueued_user();
    stanza->rel_ref(kLabel);
}

void refresh_group(GroupRec* group, void*, void*) {
    const int old_running = group->max_steps_running;
    CvConfig* stanza = find_stanza_or_default(group->name, CV_GroupType);
    if (!stanza) stanza_missing("cm::reconfig: Group stanza is NULL.\n");
    copy_stanza_limits(*static_cast<CvGroup*>(stanza), *group);
    dprintfx(D_CM,
             "reconfig:: GroupRec %s, max_steps_queued=%d, max_steps_idle=%d, max_steps_running=%d, "
             "max_total_tasks=%d\n",
             group->name, group->max_steps_queued, group->max_steps_idle, group->max_steps_running,
             group->max_total_tasks);
    log_reservation_limits("GroupRec", "get_max_reservation_expiration", *group);
    if (limit_change_needs_rescan(old_running, group->max_steps_running, group->steps_running.getReal())) {
        dprintfx(D_SCHED, "Rescanning all steps for group %s\n", group->name);
        rescan_class_records(group->gclasstree);
    }
    if (group->flags & GroupRec::AT_LIMIT) group->check_maxqueued_group();
    stanza->rel_ref(kLabel);
}

// Whether this cluster takes scale-across jobs from a main cluster.
bool local_scale_across_member() {
    CvCluster* cluster = CvConfig::this_cluster;
    return cluster && cluster->get_multicluster() && cluster->isScaleAcrossLocal();
}

void reset_step_sysprio(cmStep* step, void*, void*) {
    step->get_ref(kLabel);
    step->lock();
    step->resetSysprio();
    step->unlock();
    if (CvConfig::this_cluster && CvConfig::this_cluster->get_copy_step_for_query()) {
        LOCK_TRACE(lockNamedRead, &step->step_for_query_lock, "step_for_query_lock");
        if (cmStep* copy = step->getStepForQuery()) {
            copy->lock();
            copy->resetSysprio();
            copy->unlock();
        }
        LOCK_TRACE(unlockNamed, &step->step_for_query_lock, "step_for_query_lock");
    }
    step->rel_ref(kLabel);
}

using Machines = std::vector<cmMachine*>;

// A machine whose daemons contacted the central manager but that the
// configuration no longer names left it; only machines that authenticate
// can be told apart from strangers, so only then is it declared gone.
bool leftConfiguration(cmMachine& machine, bool authenticate) {
    return authenticate && machine.flagIsSet(cmMachine::COLLECTOR_CONTACT) && !machine.isCurrent();
}

// Answers whether the schedd's steps are to be scanned again; they are
// marked after the machine's lock is given up, since a step comes before
// its machines.
bool refreshScheddLimit(cmMachine& machine) {
    const int old_limit = machine.max_steps_scheduled;
    machine.max_steps_scheduled = machine.get_max_jobs_scheduled();
    return limit_change_needs_rescan(old_limit, machine.max_steps_scheduled, machine.steps_scheduled.getReal());
}

void rescanScheddSteps(Machines& schedds) {
    for (cmMachine* machine : schedds) {
        dprintfx(D_SCHED, "Rescanning all steps for schedd %s\n", machine->name.data());
        rescan_tree(machine->schedd_steppath);
        machine->rel_ref(kLabel);
    }
    schedds.clear();
}

// A change of master-node exclusivity opens every class on the machine to
// the next negotiation again.
void refreshMasterNodeExclusive(cmMachine& machine) {
    const bool exclusive = machine.get_master_node_exclusive() != 0;
    if (exclusive == machine.flagIsSet(cmMachine::MASTER_NODE_EXCLUSIVE)) return;
    machine.rescan_machine();
    machine.setFlag(cmMachine::MASTER_NODE_EXCLUSIVE, exclusive);
}

// One machine of the pass, under its write lock. Answers whether it has a
// topology index. Machines carry no fence mark yet, so no schedd is taken
// down as fenced.
bool reconfigMachine(cm& daemon, cmMachine& machine, bool authenticate, Machines& left, Machines& rescans) {
    if (leftConfiguration(machine, authenticate)) {
        machine.setFlag(cmMachine::COLLECTOR_CONTACT, false);
        machine.get_ref(kLabel);
        left.push_back(&machine);
    }
    if (refreshScheddLimit(machine)) {
        machine.get_ref(kLabel);
        rescans.push_back(&machine);
    }
    refreshMasterNodeExclusive(machine);
    machine.markLookupsChanged();
    machine.resetDaemonFlags();
    machine.cm_island = nullptr;
    if (machine.flagIsSet(cmMachine::ON_SERVERPATH)) daemon.add_machine_to_island(&machine);
    return daemon.file_in_topology_trees(machine, kLabel);
}

// Every machine of the machine table, whether or not the new configuration
// names it, takes its settings, island and topology trees from it. The
// caller holds the server-path lock, under which the islands were dropped.
Machines reconfigMachines(cm& daemon) {
    CvCluster* cluster = CvConfig::this_cluster;
    const bool authenticate = cluster && cluster->get_machine_authenticate();
    Machines left, rescans;
    bool any_topology_index = false;
    LOCK_TRACE(lockNamedRead, &Machine::MachineSync, "MachineSync");
    LOCK_TRACE(lockNamedWrite, &daemon.globalTopologyPath_lock, "globalTopologyPath_lock");
    BTreeManager<Machine, char>::Cursor_t cursor(0, 5);
    for (Machine* m = Machine::machineNamePath.first(cursor); m; m = Machine::machineNamePath.next(cursor)) {
        auto* machine = dynamic_cast<cmMachine*>(m);
        if (!machine) continue;
        lockMachineWrite(machine->machine_lock(), machine->name.data(), kLabel, __LINE__);
        if (reconfigMachine(daemon, *machine, authenticate, left, rescans)) any_topology_index = true;
        unlockMachine(machine->machine_lock(), machine->name.data(), kLabel, __LINE__);
    }
    if (cluster) cluster->setTopologyScheduling(any_topology_index ? 1 : 0);
    LOCK_TRACE(unlockNamed, &daemon.globalTopologyPath_lock, "globalTopologyPath_lock");
    LOCK_TRACE(unlockNamed, &Machine::MachineSync, "MachineSync");
    rescanScheddSteps(rescans);
    return left;
}

// The machines that left stay in the machine tables, with their daemons
// down. The caller holds Queues.
void declareDown(Machines& left) {
    for (cmMachine* machine : left) {
        lockMachineWrite(machine->machine_lock(), machine->name.data(), kLabel, __LINE__);
        if (machine->flagIsSet(cmMachine::STARTD_AVAILABLE)) machine->startd_down();
        if (machine->flagIsSet(cmMachine::CONNECTED)) machine->schedd_down();
        unlockMachine(machine->machine_lock(), machine->name.data(), kLabel, __LINE__);
        machine->rel_ref(kLabel);
    }
    left.clear();
}

// The reconfiguration takes the configuration lock exclusively, which waits
// for every shared holder, this thread included: that wait is a blocking
// wait. Under another lock the thread would keep its holds and wait for
// itself; the configuration lock comes first.
void reconfig_giving_up_holds(cm& daemon) {
    if (heldNamedLockCount() > 0)
        cvexcept("Reconfiguration requested while holding %s.", heldNamedLockNames().data());
    BlockingWait wait("reconfiguration");
    daemon.reconfig();
}

}  // namespace

bool limit_change_needs_rescan(int old_limit, int new_limit, int count) {
    if (old_limit < 0 || new_limit == old_limit) return false;
    if (new_limit < 0) return true;
    return count < new_limit;
}

void cm::setReconfigFlag(bool on) {
    LOCK_TRACE(lockNamedWrite, &_reconfig_flag_lock, "void cm::setReconfigFlag(bool)");
    _reconfig_flag = on;
    LOCK_TRACE(unlockNamed, &_reconfig_flag_lock, "void cm::setReconfigFlag(bool)");
}

bool cm::needsReconfig() {
    LOCK_TRACE(lockNamedRead, &_reconfig_flag_lock, "bool cm::needsReconfig()");
    const bool pending = _reconfig_flag;
    LOCK_TRACE(unlockNamed, &_reconfig_flag_lock, "bool cm::needsReconfig()");
    return pending;
}

void cm::handleSighup() {
    if (max_cycle_delay() >= 1) {
        setReconfigFlag(true);
    } else {
        reconfig_giving_up_holds(*this);
    }
    if (max_cycle_delay() >= 1) request_negotiator_cycle("cm::handleSighup()");
}

bool cm::performPendingReconfig() {
    if (!needsReconfig()) return false;
    dprintfx(D_SCHED, "Reconfig is pending, perform the reconfig in the dispatch thread.\n");
    reconfig_giving_up_holds(*this);
    setReconfigFlag(false);
    return true;
}

namespace {

// Under the external scheduler the steps of the assigned queue are filed
// again: collected first (the queue's own lock is held only for that), then
// each refiled under its write lock, stamped and its class marked for
// rescan.
void refile_assigned_steps(cm& daemon) {
    Vector<Context*> assigned;
    daemon.assignedqueue.scan(insert_context, &assigned, nullptr);
    for (int i = 0; i < assigned.size(); ++i) {
        auto* step = dynamic_cast<cmStep*>(assigned[i]);
        if (step) {
            step->lock();
            daemon.dequeue_step(step);
            daemon.enqueue_step(step);
            step->step_stamp = daemon.get_based_time();
            if (step->class_rec) step->class_rec->flags |= ClassRec::RESCAN_NEEDED;
            step->unlock();
        }
        assigned[i]->rel_ref(nullptr);
    }
}

// Just in time an application step is queued while its inbound step has
// still to end (the staging scheduler holds it back); at submit such a step
// waits unqueued, and one found queued there is a broken invariant that
// ends the daemon at its next filing. After a change to staging at submit
// those steps are uncounted and filed again, which puts them on the
// not-queued side until the steps they wait for have ended.
void collect_queued_staging_dependent(cmStep* step, void* list, void*) {
    if (step->isQueued() && step->isDstgDependent() && !step->stepVars().flagIsSet(STEPVARS_FLAG_STAGE_OUT_STEP))
        static_cast<std::vector<cmStep*>*>(list)->push_back(step);
}

bool still_waits(cmStep* step) {
    string text = step->stepVars().dstgDependency();
    text.strip();
    return !text.empty();
}

void hold_back_queued_staging_dependents(cm& daemon) {
    std::vector<cmStep*> queued;
    daemon.global_steppath.scan(collect_queued_staging_dependent, &queued, nullptr);
    for (cmStep* step : queued) {
        step->lock();
        DstgSchedHelper::theInstance().verifyDstgDependencies(step);
        if (still_waits(step)) {
            dprintfx(D_CM, "DSTG: %s waits unqueued for %s with staging at submit\n", step->id().data(),
                     step->stepVars().dstgDependency().data());
            daemon.dequeue_step(step);
            step->dequeue_usergroup();
            daemon.unqueue_step(step);
            daemon.add_to_user(step);
            daemon.enqueue_step(step);
        }
        step->unlock();
    }
}

}  // namespace

void cm::reconfig() {
    if (theCvNetProcess) lockConfigWrite();
    LOCK_TRACE(lockNamedWrite, &serverpath.lock, "serverpath");
    lockQueues("cm::reconfig");

    // Usage decays to now while the divisors are still the old configuration's.
    if (cmFairShare::isOn() && globalCMFairShareHashtable)
        globalCMFairShareHashtable->update_ALL("void cm::reconfig()");
    const bool was_local_member = local_scale_across_member();
    const int old_dstg_time = CvConfig::this_cluster ? CvConfig::this_cluster->get_dstg_time() : DSTG_JIT;

    dprintfx(D_ALWAYS, "Re reading config file\n");
    init_params();

    if (CvConfig::this_cluster && !CvConfig::this_cluster->isScaleAcrossMain() &&
        was_local_member != local_scale_across_member()) {
        static NotYetBuilt role{"Scale-across role change notices to the main cluster"};
        note_not_yet_built(role);
    }
    if (cmFairShare::isOn()) {
        cmFairShare::calculateCpuPerShare("cm::reconfig");
        cmFairShare::calculateCnodeSecondsPerShare("cm::reconfig");
        cmFairShare::printData("cm::reconfig");
    }

    userpath.do_scan(refresh_user);
    grouppath.do_scan(refresh_group);
    classpath.scan(ClassRec::reconfig);
    // The rules read during the scan get their records after it.
    ClassRec::resolve_rules(classpath);
    ClassRec::rescan_noted_classes();

    destroy_islands();
    Machines left = reconfigMachines(*this);
    LOCK_TRACE(unlockNamed, &serverpath.lock, "serverpath");
    declareDown(left);

    if (disable_internal_scheduler) refile_assigned_steps(*this);
    BTreeManager<cmStep, string>::Cursor_t steps(0, 5);
    global_steppath.scan(steps, reset_step_sysprio);

    const int dstg_time = CvConfig::this_cluster ? CvConfig::this_cluster->get_dstg_time() : DSTG_JIT;
    if (old_dstg_time == DSTG_JIT && dstg_time == DSTG_AT_SUBMIT) {
        DstgSchedHelper& dstg = DstgSchedHelper::theInstance();
        dprintfx(D_CM, "DSTG: JIT was changed to AT_SUBMIT upon reconfig. Current number of SchedWindows = %d\n",
                 dstg.countOfSchedWindows());
        dstg.removeAllSchedWindows();
        hold_back_queued_staging_dependents(*this);
    }

    unlockQueues("cm::reconfig");
    if (theCvNetProcess) unlockConfig();
}
