/*
 * Decides whether a machine belongs on the server path, a list ordered by MACHPRIO, and keeps the
 * machine's step trees and sort orders. The decision has two halves: update_serverpath evaluates
 * state, MACHPRIO and START and leaves the outcome in SERVERPATH_CHANGE_PENDING and new_machprio;
 * do_update_serverpath later reads those two and changes the list. machprio is the key the machine
 * is filed under, so it changes only while the machine is out of the list. Steps are filed and
 * removed under one machine lock at a time, because a step can span several machines.
 */
#include "cmMachine.h"

#include <atomic>
#include <cstring>

#include "base/SchedulerNotices.h"
#include "MachineServices.h"
#include "config/CvAdapterStanza.h"
#include "config/CvCluster.h"
#include "config/Expression.h"
#include "job/Job.h"
#include "job/Node.h"
#include "thread/Clock.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"

cmMachine::cmMachine() {
    // "Down" is not a state check_state_avail accepts, so a new machine stays off the server path
    // until its state is replaced.
    set_startd_state("Down");
    MachineServices* daemon = MachineServices::current();
    if (!daemon) return;
    index_number = daemon->takeMachineNumber("cmMachine constructor");
}

namespace {

void releaseSteps(BTreeManager<cmStep, cmStep>& path) {
    // The references go back before destroy, while the steps can still be reached through the
    // tree.
    path.scan([](cmStep* step, void*, void*) { step->rel_ref(nullptr); });
    path.destroy();
}

void logAdapter(const string& adapter, const string& machine) {
    CvConfig* stanza = CvConfig::find_stanza(adapter, CV_AdapterType);
    auto* a = dynamic_cast<CvAdapterStanza*>(stanza);
    dprintfx(D_CM, "The adapter \"%s\" is in machine %s with type %s and isCurrent = %d\n", adapter.data(),
             machine.data(), a ? a->get_adapter_type().data() : "", a ? a->isCurrent() : 0);
    // Released through the base pointer, so a stanza that is not a CvAdapterStanza, logged with an
    // empty type, gives its reference back too.
    if (stanza) stanza->rel_ref(__PRETTY_FUNCTION__);
}

int nowSeconds() { return static_cast<int>(Clock::current()->now().tv_sec); }

}  // namespace

namespace {
// Counts machines, not steps: a machine with five such steps adds 1.
std::atomic<int> machines_with_virtually_preempted_steps{0};
}

// Only a move between zero and non-zero changes the shared count. From 0, a delta of 2 adds 1 to
// it; a following -1 (2 to 1) leaves it alone; another -1 (1 to 0) takes the 1 back.
void cmMachine::addVirtuallyPreemptedSteps(int delta) {
    const bool before = virtually_preempted_step_count != 0;
    virtually_preempted_step_count += delta;
    const bool after = virtually_preempted_step_count != 0;
    if (before != after) machines_with_virtually_preempted_steps += after ? 1 : -1;
}

int cmMachine::machinesWithVirtuallyPreemptedSteps() { return machines_with_virtually_preempted_steps.load(); }

cmMachine::~cmMachine() {
    // Brings this machine's count to 0 so that the shared count does not keep a machine that no
    // longer exists.
    if (virtually_preempted_step_count != 0) addVirtuallyPreemptedSteps(-virtually_preempted_step_count);
    releaseSteps(runningstepspath);
    releaseSteps(pendingstepspath);
    releaseSteps(schedd_steppath);
    releaseSteps(runningstepstree);
    release_booking_lists();
    cleanAllSummary();
    setMachineGroup(nullptr);
}

void cmMachine::init(const string& machine_name) {
    CvMachine::init(machine_name);
    CvResource* cpus = resources().resourceList().getResource(string("ConsumableCpus"), 0);
    admin_consumable_cpu = cpus ? static_cast<int>(cpus->initial()) : 0;
}

void cmMachine::cmInit(string machine_name) {
    const Vector<string>& adapters = get_adapter_stanzas();
    dprintfx(D_CM, "Machine Number index is %d, adapter list size is %d\n", index_number, adapters.size());
    for (int i = 0; i < adapters.size(); ++i) logAdapter(adapters[i], machine_name);
    CvResource* cpus = resources().resourceList().getResource(string("ConsumableCpus"), 0);
    admin_consumable_cpu = cpus ? static_cast<int>(cpus->initial()) : 0;
    if (MachineServices* daemon = MachineServices::current()) daemon->indexMachine(this);
}

// ---- the server path ----

int cmMachine::check_state_avail() {
    const char* state = get_startd_state().data();
    dprintfx(D_MACHINE, "Machine %s with state %s in check_state_avail\n", name.data(), state);
    // The match is exact and case-sensitive; any other state, "Down" included, keeps the machine
    // from serving.
    return std::strcmp(state, "Idle") == 0 || std::strcmp(state, "Running") == 0 || std::strcmp(state, "Busy") == 0;
}

int cmMachine::check_server_avail() {
    if (max_starters < 1 || flagIsSet(JOBS_UNVERIFIED)) return 0;
    // Stays 1 when there is no policy or its START expression is empty, so such a machine may
    // serve.
    int result = 1;
    RunPolicy* policy = getRunPolicy();
    if (policy && policy->start_expr.length()) {
        // The parentheses keep the whole configured text as one operand of the assignment,
        // whatever operators it contains.
        string text = "START = (";
        text += policy->start_expr;
        text += ")";
        EXPR* expr = scan(text.data());
        // Text that cannot be scanned counts as a failed evaluation, and both refuse the machine.
        const int rc = expr ? evaluate_bool(expr, &result, this) : -1;
        free_expr(expr);
        if (rc < 0) {
            dprintfx(D_ALWAYS, "Machine %s - start expression cannot be evaluated\n", name.data());
            return 0;
        }
    }
    dprintfx(D_MACHINE, "%s: %s START expression evaluates to %s\n", __PRETTY_FUNCTION__, name.data(),
             result ? "TRUE" : "FALSE");
    return result ? 1 : 0;
}

// MACHPRIO is evaluated with the central manager's load estimate in place
// of the reported load average.
void cmMachine::evaluateMachprio() {
    // Kept so that the reported figure can be put back after either outcome; the estimate must not
    // outlast the evaluation.
    const double reported = get_load_average();
    set_load_average(loadavg);
    CvCluster* cluster = CvConfig::this_cluster;
    float value = 0.0f;
    if (!cluster || evaluate_float(cluster->get_machprio(), &value, this) < 0) {
        dprintfx(D_ALWAYS, "Cannot evaluate \"MACHPRIO\"for machine %s\n", name.data());
        // At -1e9 the machine sorts behind those with ordinary priorities but is not taken off the
        // path. A repeated failure gives the same value, so it does not count as a new change.
        new_machprio = MACHPRIO_FAILED;
    } else {
        new_machprio = value;
        dprintfx(D_CM, "machine %s has new MACHPRIO %f\n", name.data(), static_cast<double>(new_machprio));
    }
    set_load_average(reported);
}

void cmMachine::update_serverpath() {
    // Must be read before evaluateMachprio overwrites new_machprio: it tells whether an earlier
    // change was still waiting on entry.
    const bool settled = !flagIsSet(SERVERPATH_CHANGE_PENDING) && new_machprio == machprio;
    bool avail = false;
    if (flagIsSet(STARTD_AVAILABLE) && check_state_avail()) {
        evaluateMachprio();
        avail = check_server_avail() != 0;
    }
    if (flagIsSet(ON_SERVERPATH)) {
        dprintfx(D_ALWAYS, "machine %s previously on server path \n", name.data());
        // For a machine on the path the flag means removal. A mere change of priority, say 5 to 8,
        // leaves it clear and shows only as new_machprio differing from machprio. A machine that
        // can serve again before its removal was applied has the removal cancelled here.
        setFlag(SERVERPATH_CHANGE_PENDING, !avail);
        if (avail && new_machprio == machprio) return;
    } else {
        dprintfx(D_ALWAYS, "machine %s previously not on server path \n", name.data());
        // Off the path the new value is taken over at once, since do_update_serverpath treats two
        // different values on an unlisted machine as an invalid state.
        machprio = new_machprio;
        if (!avail) {
            // Cancels an addition that was waiting when the machine stopped being able to serve.
            setFlag(SERVERPATH_CHANGE_PENDING, false);
            return;
        }
        if (SchedulerNotices* scheduler = base::scheduler()) scheduler->inform_changes(this);
        setFlag(SERVERPATH_CHANGE_PENDING, true);
    }
    // A machine whose change was already pending is on the list already.
    if (settled) queueForServerPath();
}

void cmMachine::queueForServerPath() {
    MachineServices* daemon = MachineServices::current();
    if (!daemon) return;
    dprintfx(D_ALWAYS, "update server path thread with machine %s \n", name.data());
    daemon->queueServerPathUpdate(this);
}

// Pending and listed: the machine is removed. Pending and not listed: it joins. Listed with only a
// new priority: it is taken out and filed again. If the change was cancelled meanwhile, the list
// stays as it is.
void cmMachine::do_update_serverpath() {
    MachineServices* daemon = MachineServices::current();
    lockMachineWrite(machine_lock(), name.data(), __PRETTY_FUNCTION__, __LINE__);
    const bool pending = flagIsSet(SERVERPATH_CHANGE_PENDING);
    if (pending || new_machprio != machprio) {
        if (daemon->serverPath().do_find(this)) {
            rel_ref(nullptr);   // the look-up's reference
            daemon->leaveServerPath(this);
            dprintfx(D_ALWAYS, "Deleting machine %s from server list \n", name.data());
            // Only after leaving the list: changing the key while the machine is filed would leave
            // it at a position that no longer matches its priority.
            machprio = new_machprio;
            if (!pending) joinServerPath(false);
        } else {
            if (new_machprio != machprio) {
                unlockMachine(machine_lock(), name.data(), __PRETTY_FUNCTION__, __LINE__);
                cvexcept("Invalid state for machine %s, not on server list and %f != %f.", name.data(),
                         static_cast<double>(machprio), static_cast<double>(new_machprio));
            }
            if (pending) joinServerPath(true);
        }
        // Cleared under the machine lock, so the next update_serverpath sees a settled machine and
        // can queue it again.
        setFlag(SERVERPATH_CHANGE_PENDING, false);
    }
    // Read while the machine is still held: the schedd's and startd's
    // reports change its flags under its lock.
    const bool on_path = flagIsSet(ON_SERVERPATH);
    unlockMachine(machine_lock(), name.data(), __PRETTY_FUNCTION__, __LINE__);
    if (dprintf_flag_is_set(D_MACHINE)) {
        dprintfx(D_ALWAYS, "Server list reordered\n");
        daemon->serverPath().do_scan();
    }
    // Runs after the unlock, and also when this call changed nothing but the machine is off the
    // path.
    if (!on_path) daemon->releaseAssigned(this);
}

void cmMachine::joinServerPath(bool pending_addition) {
    MachineServices* daemon = MachineServices::current();
    daemon->enterServerPath(this);
    dprintfx(D_ALWAYS, "Adding machine %s to server list with priority %f\n", name.data(),
             static_cast<double>(machprio));
    // A machine filed again under a new priority stops here; only a newcomer has its classes
    // rescanned and a negotiator cycle requested.
    if (!pending_addition) return;
    dprintfx(D_ALWAYS, "set machine rescan in machine %s \n", name.data());
    if (SchedulerNotices* scheduler = base::scheduler()) scheduler->inform_changes(this);
    rescan_machine();
    daemon->requestNegotiatorCycle("do_update_server_path");
}

void cmMachine::rescan_machine() {
    for (auto& [name, rec] : runclasstree) {
        // The loop's name is the class name and hides the machine's own. Other flag bits of the
        // record are kept.
        rec->flags &= ~RunClassRec::RESCANNED;
        rec->run_stamp = 0;
        rec->defer_stamp = 0;
    }
}

// ---- the step lists ----

namespace {

int file_on_machine(cmMachine& machine, BTreeManager<cmStep, cmStep>& tree, cmStep* step) {
    lockMachineWrite(machine.machine_lock(), machine.name.data(), __PRETTY_FUNCTION__, __LINE__);
    const int added = tree.enqueue(step);
    unlockMachine(machine.machine_lock(), machine.name.data(), __PRETTY_FUNCTION__, __LINE__);
    return added;
}

// The step on the running-steps tree of each of its run machines; the
// machine's own lock is not held here, so one lock at a time.
void file_on_run_machines(cmStep* step) {
    for (int i = 0; i < step->num_nodes; ++i) {
        cmMachine* m = step->runMachine(i);
        if (!m) continue;
        string lock_name;
        lock_name.sprintf("cm_machine[%d] for machine %s", i, m->name.data());
        lockMachineWrite(m->machine_lock(), lock_name.data(), __PRETTY_FUNCTION__, __LINE__);
        // A machine may fill several of the step's run slots. enqueue answers 0 from the second
        // on, so the id is appended once.
        if (m->runningstepstree.enqueue(step)) m->append_step(step->id());
        unlockMachine(m->machine_lock(), lock_name.data(), __PRETTY_FUNCTION__, __LINE__);
    }
}

int take_off_machine(cmMachine& machine, BTreeManager<cmStep, cmStep>& tree, cmStep* step) {
    lockMachineWrite(machine.machine_lock(), machine.name.data(), __PRETTY_FUNCTION__, __LINE__);
    const int removed = tree.dequeue(step);
    unlockMachine(machine.machine_lock(), machine.name.data(), __PRETTY_FUNCTION__, __LINE__);
    return removed;
}

}  // namespace

int cmMachine::enqueue_pending(cmStep* step) {
    // The lock is given back before the walk, which locks this machine again if it is one of the
    // step's run machines.
    const int added = file_on_machine(*this, pendingstepspath, step);
    file_on_run_machines(step);
    return added;
}

int cmMachine::enqueue_running(cmStep* step) {
    const int added = file_on_machine(*this, runningstepspath, step);
    // For a step that was pending before, the walk finds it on the trees already and adds nothing.
    file_on_run_machines(step);
    return added;
}

// Leaves runningstepstree alone: a step that goes from pending to running still uses its machines,
// and forget_running_step ends that.
int cmMachine::dequeue_pending(cmStep* step) { return take_off_machine(*this, pendingstepspath, step); }
int cmMachine::dequeue_running(cmStep* step) { return take_off_machine(*this, runningstepspath, step); }
int cmMachine::forget_running_step(cmStep* step) { return take_off_machine(*this, runningstepstree, step); }

// ---- the machine's daemons ----

void cmMachine::startd_down() {
    // Stamped even when the startd was already marked down, while the rest is done once per loss.
    time_stamp = nowSeconds();
    if (!flagIsSet(STARTD_AVAILABLE)) return;
    // Has to precede update_serverpath, which reads this flag and then marks a listed machine for
    // removal.
    setFlag(STARTD_AVAILABLE, false);
    set_startd_state("Down");
    if (MachineServices* daemon = MachineServices::current()) daemon->machineDown(this);
    dprintfx(D_ALWAYS, "Startd on machine %s is down\n", name.data());
    update_serverpath();
}

// ---- ordering ----

int machine_prio_compare(void* a, void* b) {
    auto* ma = static_cast<cmMachine*>(a);
    auto* mb = static_cast<cmMachine*>(b);
    if (ma->machprio > mb->machprio) return -1;
    if (ma->machprio < mb->machprio) return 1;
    // The name breaks ties, so two machines of equal priority still have a fixed order and do not
    // compare as the same entry.
    const int order = std::strcmp(ma->name.data(), mb->name.data());
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

int machine_name_compare(void* a, void* b) {
    const int order = std::strcmp(static_cast<cmMachine*>(a)->name.data(), static_cast<cmMachine*>(b)->name.data());
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

int RESmachine_prio_compare(void* a, void* b) {
    auto* ma = static_cast<cmMachine*>(a);
    auto* mb = static_cast<cmMachine*>(b);
    // Each key counts only when those before it are equal: a reserved machine rated 3 comes before
    // an unreserved one rated 9.
    if (ma->already_reserved != mb->already_reserved) return ma->already_reserved > mb->already_reserved ? -1 : 1;
    if (ma->RESprio != mb->RESprio) return ma->RESprio > mb->RESprio ? -1 : 1;
    if (ma->latest_end_time != mb->latest_end_time) return ma->latest_end_time < mb->latest_end_time ? -1 : 1;
    return machine_prio_compare(a, b);
}

int machine_index_compare(void* a, void* b) {
    const int ia = static_cast<cmMachine*>(a)->index_number;
    const int ib = static_cast<cmMachine*>(b)->index_number;
    // The signs are reversed on purpose for descending order: index 7 comes before index 3.
    if (ia < ib) return 1;
    if (ia > ib) return -1;
    return 0;
}

// ---- step requirements ----

int cmMachine::checkStepRequirements(cmStep* step) {
    Node* node = step->firstNode();
    // A step without a first node, or with empty requirements, fits every machine.
    if (!node || node->requirements().length() == 0) return 0;
    string text = "REQUIREMENTS = (";
    text += node->requirements();
    text += ")";
    dprintfx(D_SCHED, "requirement str %s \n", text.data());
    EXPR* expr = scan(text.data());
    int result = 1;
    const int rc = expr ? evaluate_bool(expr, &result, this, step, step->job()) : -1;
    free_expr(expr);
    // Tested before result, which may still hold its initial 1 after a failure and would pass for
    // a match.
    if (rc < 0) return -8;
    return result ? 0 : -9;
}
