// A step's life in the central manager: construction, initialisation once
// its job is in the job tree, destruction, and the small step operations
// (state storage, wall-clock arithmetic, node iteration).
#include <sys/time.h>

#include <algorithm>
#include <cstdint>

#include "records/GroupRec.h"
#include "base/NegotiatorClock.h"
#include "base/NotYetBuilt.h"
#include "base/Stanzas.h"
#include "records/UserRec.h"
#include "StepsState.h"
#include "cmStep.h"
#include "machines/cmMachine.h"
#include "reservation/Reservation.h"
#include "config/CvClass.h"
#include "config/CvCluster.h"
#include "job/Job.h"
#include "thread/Clock.h"
#include "thread/LockTrace.h"
#include "util/BitVector.h"
#include "util/Printer.h"
#include "util/VirtualSpaces.h"
#include "util/i64toi32.h"

unsigned int cmStep::GlobalStepCnt = 0;

namespace {

constexpr const char* kStanzaLabel = "void build_step_context(cmStep*)";
constexpr const char* kDestructorLabel = "virtual cmStep::~cmStep()";
// Category of the object life lines of steps.
constexpr uint64_t kStepLife = 0x28000;
// Category of dependency and task-geometry lines.
constexpr uint64_t kDependency = 0x100000;

// A step time from a 64-bit sum: at most the end of time, at least the
// smallest 32-bit time.
int clampTime(int64_t t) { return i64toi32(std::min<int64_t>(t, cmStep::END_OF_TIME)); }

// Only class stanzas carry a priority keyword; user and group stanzas leave
// it unset, which reads as 0.
int stanzaPriority(CvConfig* stanza, CV_Type type) {
    if (type == CV_ClassType) return static_cast<CvClass*>(stanza)->get_priority();
    return 0;
}

}  // namespace

cmStep::cmStep() : step_for_query_lock(1, 0) {}

cmStep::~cmStep() {
    dprintfx(kStepLife, "Entering cmStep destructor for Step (%p)%s\n", static_cast<void*>(this), id().data());
    dispatched(0);
    clearNetworkUsages();
    if (_booking) release_cpu_refs(_booking->machine_bookings);
    delete[] run_mach;
    run_mach = nullptr;
    freeStepVectors();
    freeMigrationVectors();
    if (bound_reservation) bound_reservation->rel_ref(kDestructorLabel);
    bound_reservation = nullptr;
    // A step still in its job's step list is held by that list, so a step
    // that reaches its destructor has left the list already.
    if (cm_job) cm_job->rel_ref(kDestructorLabel);
    cm_job = nullptr;
    if (held_schedd_machine) held_schedd_machine->rel_ref(kDestructorLabel);
    held_schedd_machine = nullptr;
    cm_machine = nullptr;
    // The step's own reference on its copy; a query list still listing the
    // copy keeps it until the list is rebuilt.
    if (step_for_query) step_for_query->rel_ref(kDestructorLabel);
    step_for_query = nullptr;
}

void cmStep::freeStepVectors() {
    for (BitVector* v : step_vector) delete v;
    step_vector.clear();
}

void cmStep::freeMigrationVectors() {
    if (!_migration) return;
    for (BitVector* v : _migration->step_vector_for_migration) delete v;
    _migration->step_vector_for_migration.clear();
}

void cmStep::initialize() {
    lock();
    Job* base_job = job();
    if (base_job) {
        Machine* schedd = Machine::get_machine(base_job->scheddHost().data());
        cm_machine = dynamic_cast<cmMachine*>(schedd);
        if (schedd && !cm_machine) schedd->rel_ref(nullptr);
        if (held_schedd_machine) held_schedd_machine->rel_ref(kDestructorLabel);
        held_schedd_machine = cm_machine;
    }
    attachRecords();

    int total = 0;
    nodes().list.traverse([&total](Node* node) { total += std::max(node->maxInstances(), 0); });
    delete[] run_mach;
    run_mach = nullptr;
    run_mach_count = total;
    freeStepVectors();
    step_vector.assign(static_cast<size_t>(nodes().list.size()), nullptr);

    q_date = adj_q_date = base_job ? static_cast<int>(base_job->queued()) : 0;
    last_status = -1;
    disk_needed = stepVars().imageSize;
    readStanzaPriorities();
    NegotiatorClock* clock = base::negotiatorClock();
    const time_t negotiator_time = clock ? clock->NegotiatorTime : 0;
    _qdate = q_date - negotiator_time;
    if (!cm_machine) cvexcept("get_machine returned NULL for step %s", id().data());
    cm_step_flags |= ACTIVE_IN_JOB;
    last_stamp = 0;
    assigned_stamp = 0;
    timeval now{};
    gettimeofday(&now, nullptr);
    step_stamp = static_cast<double>(now.tv_sec - negotiator_time) * 1000000.0 + static_cast<double>(now.tv_usec);

    // The job tree's lock is given back before the job's own lock is taken:
    // the job lock always goes before "jobpath".
    StepsState* steps_state = steps::state();
    if (steps_state && base_job) {
        string key = base_job->id();
        LOCK_TRACE(lockNamedWrite, &steps_state->jobpath.lock, "jobpath");
        cm_job = steps_state->jobpath.do_get(&key);
        LOCK_TRACE(unlockNamed, &steps_state->jobpath.lock, "jobpath");
        cm_job->job_new();
    }
    StepCnt = ++GlobalStepCnt;
    fixUpArrivedState();
    buildArrivedNetworkUsage();
    if (dependency().length() > 0) {
        dprintfx(kDependency, "Step %s has dependency\n", id().data());
        setFlag(FLAG_DEPENDENT_STEP);
    }
    if (taskGeometry().length() > 0) orderTasks();
    refresh_sysprio();
    if (scaleAcross()) {
        static NotYetBuilt scale_across{"Scale-across data of a step"};
        note_not_yet_built(scale_across);
    }
    unlock();
    if (CvConfig::this_cluster && CvConfig::this_cluster->get_copy_step_for_query()) copyStepForQuery(0);
}

// A held or deferred step arrives as a waiting one: filing it from IDLE
// holds or defers it again by its hold flags and start date.
Step::state_code cmStep::arrivedState(state_code s) {
    switch (s) {
        case STATE_UNEXPANDED:
        case STATE_HOLD:
        case STATE_DEFERRED: return STATE_IDLE;
        case STATE_PENDING: return STATE_STARTING;
        case STATE_REMOVE_PENDING: return STATE_REMOVED;
        case STATE_REJECT_PENDING:
        case STATE_COMPLETE_PENDING: return STATE_RUNNING;
        default: return s;
    }
}

void cmStep::fixUpArrivedState() { state(arrivedState(state())); }

void cmStep::readStanzaPriorities() {
    struct Source {
        const char* name;
        CV_Type type;
        const char* missing;
    };
    const Source sources[] = {
        {ownerName(), CV_UserType, "cmStep::build_step_context: User stanza is NULL.\n"},
        {groupName(), CV_GroupType, "cmStep::build_step_context: Group stanza is NULL.\n"},
        {className(), CV_ClassType, "cmStep::build_step_context: Class stanza is NULL.\n"},
    };
    int priority[3] = {0, 0, 0};
    for (int i = 0; i < 3; i++) {
        CvConfig* stanza = find_stanza_or_default(sources[i].name, sources[i].type);
        if (!stanza) stanza_missing(sources[i].missing);
        priority[i] = stanzaPriority(stanza, sources[i].type);
        stanza->rel_ref(kStanzaLabel);
        if (i == 1) dprintfx(D_CM, "Step %s group prio is %d\n", id().data(), priority[1]);
    }
    stanzaSysprios(priority[2], priority[1], priority[0]);
}

// Nodes by decreasing initiator count, the lower index first among equals.
void cmStep::orderTasks() {
    dprintfx(kDependency, "Step %s has task geometry %s\n", id().data(), taskGeometry().data());
    std::vector<int> counts;
    nodes().list.traverse([&counts](Node* node) { counts.push_back(node->initiatorCount(0)); });
    task_ordering.resize(counts.size());
    for (size_t i = 0; i < counts.size(); i++) task_ordering[i] = static_cast<int>(i);
    std::stable_sort(task_ordering.begin(), task_ordering.end(),
                     [&counts](int a, int b) { return counts[static_cast<size_t>(a)] > counts[static_cast<size_t>(b)]; });
    dprintfx(kDependency, "Ordering:\n");
    for (int index : task_ordering) dprintfx(kDependency, "%d ", index);
    dprintfx(kDependency, "\n End ordering.\n");
}

void cmStep::insertState(state_code s) {
    if (s >= STATE_MIGRATE_PENDING && s <= STATE_MIGRATE_TERMINATING) s = STATE_RUNNING;
    Step::insertState(s);
}

bool cmStep::isSchedulable() const {
    return (state() == STATE_IDLE || state() == STATE_PREEMPTED) && !_waitingOnIdleQueue;
}

// ---- wall clock ----

int cmStep::expectedWallClockRemaining() {
    int64_t remaining = 0;
    if (state() == STATE_PREEMPTED || state() == STATE_RESUME_PENDING)
        remaining = static_cast<int64_t>(expected_end_time) - preemptionTime();
    else
        remaining = i64toi32(stepVars().wallClockLimit.hard());
    return clampTime(remaining + _persistent_top_dog_fudge + 5);
}

bool cmStep::willEndBy(time_t end_time) {
    const int64_t end = static_cast<int64_t>(virtual_spaces().getTimeAtCurrentVirtualSpace()) + expectedWallClockRemaining();
    dprintfx(0x100000, "%s: Step end time (%i); Reservation end time(%i) \n", __PRETTY_FUNCTION__,
             static_cast<int>(end), static_cast<int>(end_time));
    if (end > 0x7fffffff) return false;
    return end <= static_cast<int64_t>(end_time);
}

bool cmStep::overlapsTimeRegion(time_t start, time_t end) {
    const int64_t now = virtual_spaces().getTimeAtCurrentVirtualSpace();
    const int64_t run_end = now + expectedWallClockRemaining();
    return run_end > static_cast<int64_t>(start) && static_cast<int64_t>(end) > now;
}

int cmStep::expectedEndTime(long now) { return clampTime(static_cast<int64_t>(now) + expectedWallClockRemaining()); }

void cmStep::adj_expected_end_time(int d) { expected_end_time = clampTime(static_cast<int64_t>(expected_end_time) + d); }

void cmStep::adj_soft_limit_end_time(int d) {
    soft_limit_end_time = clampTime(static_cast<int64_t>(soft_limit_end_time) + d);
}

void cmStep::updateWallClockUsed() {
    if (!isRunningLike()) {
        wallClockUsed(0);
        return;
    }
    // The end time was set on the daemon's clock: so is the time it is
    // measured from.
    const int64_t reference = (state() == STATE_PREEMPTED || state() == STATE_RESUME_PENDING)
                                  ? static_cast<int64_t>(preemptionTime())
                                  : static_cast<int64_t>(Clock::current()->now().tv_sec);
    const int64_t used = stepVars().wallClockLimit.hard() - (static_cast<int64_t>(expected_end_time) - reference);
    wallClockUsed(clampTime(used));
}

// ---- nodes ----

void cmStep::transformStep() {
    const int old_nodes = nodes().list.size();
    const bool had_geometry = taskGeometry().length() > 0;
    restoreStepToIdle();
    const int new_nodes = nodes().list.size();
    const bool has_geometry = taskGeometry().length() > 0;
    if (new_nodes == old_nodes && (!had_geometry || has_geometry)) return;
    dprintfx(D_ALWAYS, "Step %s node count modified when step returned to IDLE, new node count = %d.\n", id().data(),
             new_nodes);
    if (old_nodes >= 1) {
        // A task-geometry step is mapped through its first node only.
        const size_t freed = std::min(step_vector.size(), static_cast<size_t>(has_geometry ? 1 : old_nodes));
        for (size_t i = 0; i < freed; ++i) {
            delete step_vector[i];
            step_vector[i] = nullptr;
        }
    }
    // One entry per node, as initialisation sized it: a node the restore
    // added must have an entry to be mapped into.
    if (step_vector.size() < static_cast<size_t>(new_nodes)) step_vector.resize(new_nodes, nullptr);
    map_create_time = 0;
    max_nodes = 0;
}

Node* cmStep::cmGetFirstNode(UiLink<Node>*& link, bool migration) {
    link = nullptr;
    return cmGetNextNode(link, migration);
}

Node* cmStep::cmGetNextNode(UiLink<Node>*& link, bool migration) {
    if (migration) return _migration ? _migration->migration_nodes.list.next(link) : nullptr;
    return nodes().list.next(link);
}

void cmStep::setRunMachine(int i, cmMachine* m) {
    if (i < 0) return;
    if (!run_mach || i >= run_mach_count) {
        // Past the slots, they grow to twice as many: a placement writes its
        // machines one slot after another, and a step whose nodes name fewer
        // machines than it is placed on would otherwise grow at each.
        const int slots = run_mach ? std::max(i + 1, 2 * run_mach_count) : std::max(run_mach_count, i + 1);
        auto* grown = new cmMachine*[static_cast<size_t>(slots)];
        const int kept = run_mach ? run_mach_count : 0;
        std::copy(run_mach, run_mach + kept, grown);
        std::fill(grown + kept, grown + slots, nullptr);
        delete[] run_mach;
        run_mach = grown;
        run_mach_count = slots;
    }
    run_mach[i] = m;
}

void cmStep::clearRunMachines() {
    if (run_mach) std::fill(run_mach, run_mach + run_mach_count, nullptr);
}
