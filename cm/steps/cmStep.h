#ifndef CM_CMSTEP_H
#define CM_CMSTEP_H

#include <cstdint>
#include <atomic>
#include <map>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/CvAdapter.h"
#include "config/RSetReq.h"
#include "job/CvNetworkUsage.h"
#include "job/JobStep.h"
#include "util/ListMadeOnWrite.h"
#include "steps/MachineTaskMap.h"
#include "thread/Semaphore.h"
#include "util/MadeOnFirstUse.h"
#include "util/MadeOnWrite.h"
#include "util/UiList.h"
#include "util/UiListMadeOnWrite.h"
#include "util/Vector.h"
#include "util/string.h"

class Accumulator;
class AuxClassRec;
class BitVector;
class ClassRec;
class CvResourceReq;
class GroupRec;
class RASMsg;
class RejectedStepMach;
class SchedWindow;
class StepScheduleResult;
class TopDog;
class Task;
class UserRec;
class cmJob;
class cmMachine;
class CvSwitchAdapter;
class Reservation;
class cmReservation;
template <class T>
class ResourceAmount;
struct NodeMachine;
class OutboundTransAction;

// The central manager's step: the library's job step plus the queue and
// scheduling state the central manager keeps of it. Every step the library
// builds in this process, decoded ones too, is one (cm::allocStep).
class cmStep : public JobStep {
public:
    // Values of cm_step_flags.
    enum CmStepFlag : unsigned int {
        VERIFY_MARK = 0x1,
        RESTAMP = 0x2,
        QUEUED_STEP = 0x8,
        ACTIVE_IN_JOB = 0x10,
        TRACKER_BOOKED = 0x20,
        // Filed not queued, and not counted as queued, because it waits for
        // its data-staging dependency (set and cleared at each filing).
        STAGING_HELD = 0x40,
    };
    // The three max-queued bits of the step flags together.
    static constexpr unsigned int MAXQUEUED_FLAGS = 0xE0;

    cmStep();
    ~cmStep() override;

    const char* type_name() const override { return "cmStep"; }

    // ---- life ----

    // Completes a step that arrived with its job, once the job is in the
    // job tree: its records, schedd machine and job, its stanza priorities,
    // its state fix-ups, its task ordering and its system priority. Takes
    // the step lock; the caller holds neither "classpath" nor "jobpath".
    void initialize();
    // The state a step that arrives from its schedd in `s` is filed in.
    static state_code arrivedState(state_code s);
    // Migration states are stored as RUNNING.
    void insertState(state_code s) override;
    // IDLE or PREEMPTED, and not waiting to re-enter the idle queue.
    bool isSchedulable() const;
    // Steps initialised so far; the next one gets the next number.
    static unsigned int GlobalStepCnt;

    // ---- wall clock (seconds; sums saturate at the end of time) ----

    // The end of time of step times.
    static constexpr int END_OF_TIME = 0x7fffffff;
    int expectedWallClockRemaining();
    int expectedEndTime(long now);
    // What is added to an expected end for safety: the persistent top-dog
    // fudge and five seconds of wall clock.
    int totalFudge() const { return _persistent_top_dog_fudge + 5; }
    void adj_expected_end_time(int d);
    void adj_soft_limit_end_time(int d);
    void updateWallClockUsed();

    // ---- nodes ----

    // The node list in order; the migration node list when `migration` is
    // true (empty while the step does not migrate).
    Node* cmGetFirstNode(UiLink<Node>*& link, bool migration = false);
    Node* cmGetNextNode(UiLink<Node>*& link, bool migration = false);

    // ---- attributes and stream form ----

    // By name, the base step answers the system priority inputs (letter
    // case ignored) and the step's attributes.
    using JobStep::fetch;
    // The last known dispatch time, else the base step's fields; an unknown
    // field is logged and answers null.
    Element* fetch(CV_Specification id) override;
    int insert(CV_Specification id, Element* element) override;
    int encode(CvStream& stream) override;
    // The base step's answer; a step decoded inside a schedd's send-all-jobs
    // answer also shows its current state to queries.
    int verify_content() override;

    // ---- ordering, job keys and system priority ----

    // The value of the SYSPRIO expression for the step's present inputs;
    // queueSysprio unchanged for a step whose priority is fixed.
    int calculate_sysprio();
    // calculate_sysprio into sysprio, and into queueSysprio when it changed.
    void refresh_sysprio();
    void get_fair_share_values();
    // Draws a key from the daemon's pool; -1 for a step distributed to this
    // cluster (no key) or when no key can be had.
    int createJobKey();
    void recordJobKey();
    void returnJobKey();
    // A dispatch at `time`, or the end of one (0).
    void dispatched(long time);
    // Pool keys above this cannot be shifted into a scale-across step's key.
    static constexpr unsigned int MAX_SCALE_ACROSS_POOL_KEY = 0xFFFF;

    // The run machines (run_mach, else first_run_mach) as a query answer
    // shows them; the nodes' machines before the step has run machines.
    Vector<string> runningOn() override;

    // ---- query copy ----

    // Refreshes the query copy in place; creates it first when `force` is
    // non-zero. The caller holds the step (write lock or the process-wide
    // control).
    void copyStepForQuery(int force);
    // The copy, or null; read under step_for_query_lock.
    cmStep* getStepForQuery() { return step_for_query; }

    // ---- floating resources ----

    // The step or its representative task asks for a floating resource the
    // cluster schedules.
    bool check_step_has_FR();
    // Amount of the named resource the step holds while running.
    uint64_t getStepFR(const char* name);
    // Amount the step would need if it started now.
    uint64_t getIdleStepFR(const char* name);
    // The reservation that supplies the step's floating resources, with a
    // reference for the caller; null while the step draws on the cluster.
    cmReservation* getCurrentReservationWithFR();
    // The reservation the step is bound to now, with a reference for the
    // caller; null while the step runs outside reservations.
    cmReservation* getCurrentReservation();
    // The step, started at the time of the current virtual space, ends no
    // later than `end_time` (false when its end lies beyond 0x7fffffff).
    bool willEndBy(time_t end_time);
    // The step, started at the time of the current virtual space, is still
    // running after `start` and the window has not ended by then: the run
    // and the window [start, end) share a moment.
    bool overlapsTimeRegion(time_t start, time_t end);

    // ---- top-dog data (cmStepTopDog.cpp) ----

    // The step is a top dog with `td`'s start time: the flag set, the
    // estimated start time stored, and `top_dog_obj` kept only for a
    // persistent top dog. The caller holds the step's lock for write.
    void setTopDogData(TopDog* td);
    // The step is no top dog: flag, estimated start time and `top_dog_obj`
    // cleared. The caller holds the step's lock for write.
    void clearTopDogData();
    // Logs (D_SCHED) how the step's start time moves to `td`'s: a new top
    // dog, or one whose start stays, increases or decreases. Called before
    // setTopDogData; nothing is computed while D_SCHED is off.
    void printTopDogData(TopDog* td);
    // The step's scheduled floating resources cannot be had over [start,
    // end) beside reservations and other steps (the scheduler decides).
    bool overlapsTimeRegionFR(time_t start, time_t end);
    // The task that stands for the step's tasks: a non-master task of a
    // parallel step, the master task otherwise; null when none.
    Task* representativeTask();
    // initiatorCount() for a serial step, maxTaskInstanceCount() otherwise.
    int taskMultiplier();
    // Task instances of the step on all machines of all nodes at most.
    int initiatorCount();
    int maxTaskInstanceCount();

    // Finds (creating when missing) the step's user, group, class,
    // class-user and class-group records, and counts the step in its user
    // and group. The caller holds the Queues lock.
    void attachRecords();
    // The user and group the records are named after.
    const char* ownerName();
    const char* groupName();
    const char* className();

    // 1 when the step's job-step dependency can be evaluated now (always
    // for a step without FLAG_DEPENDENT_STEP); the value goes to `result`.
    int dependencyCanBeEvaluated(int* result = nullptr);

    bool isQueued() const { return (cm_step_flags & QUEUED_STEP) != 0; }

    // The step in its class record's wait tree or not-queued tree; a step
    // already there (insertion) or missing (removal) is fatal.
    void enqueue_class();
    void dequeue_class();
    void enqueue_class_notqueued();
    void dequeue_class_notqueued();
    // Off the queued, or the not-queued, trees of its class-user and
    // class-group records (fatal when missing from one); the not-queued
    // form also clears the max-queued flags.
    void dequeue_usergroup();
    void dequeue_usergroup_notqueued();
    // The step stops holding its machines: off the recovery path, its run
    // machine forgotten. Under the backfill scheduler only a step whose real
    // resources were booked (TRACKER_BOOKED) has anything to give back.
    void decrement_count();
    // Takes every machine off every node of the step.
    void removeMachines();
    // Lowers the step's oldest daemon version to the last known protocol
    // version of each machine of its machine list (Step::machineList); a
    // machine whose version is not known yet is left out.
    void updateOldestCVVersion();
    // Returns the step to its idle form after it left its machines
    // (Step::restoreStepToIdle); when that changed its node count or took
    // its task geometry away, the machine bit vectors are dropped so that
    // they are built anew.
    void transformStep();
    // Some node of the step has a machine assigned.
    bool hasMachineAssigned();
    // The step's requirements or class changed: its machine bit vectors are
    // dropped, to be built anew when it is next placed.
    void placementChanged() { freeStepVectors(); }

    // The CmStepFlag bits. (First, in the 4 bytes the job step leaves at
    // its end.)
    unsigned int cm_step_flags = 0;
    double step_stamp = 0.0;
    time_t assigned_stamp = 0;
    int expected_end_time = 0;
    int soft_limit_end_time = 0;
    int orig_expected_end_time = 0;
    bool soft_wall_clock_limit_expired = false;
    bool secondary_coschedule_step = false;
    // Set while a selection is widened to whole recurring jobs: an earlier
    // entry already brought this step's job in.
    bool secondary_recurring_step = false;
    // The step type of its job (Job::stepType), taken at arrival: BATCH 0,
    // INTERACTIVE 1 (the job accepts no other), in a byte beside the flags.
    enum StepType { BATCH = 0, INTERACTIVE = 1 };
    std::uint8_t step_type = BATCH;
    UserRec* user_rec = nullptr;
    GroupRec* group_rec = nullptr;
    ClassRec* class_rec = nullptr;
    AuxClassRec* uclass_rec = nullptr;
    AuxClassRec* gclass_rec = nullptr;
    cmJob* cm_job = nullptr;
    int q_date = 0;
    int adj_q_date = 0;
    int max_q_date = 0;
    unsigned int StepCnt = 0;
    // One slot per machine the step may use (the sum of its nodes' maximum
    // machine counts): run_mach_count slots, kept in run_mach once a machine
    // is put in one; null, every slot empty, before that (most queued steps
    // never run, and at thousands of machines the slots of a wide step are a
    // few hundred bytes).
    cmMachine** run_mach = nullptr;
    int run_mach_count = 0;
    // Seconds of the last build of the vector map; 0 when REQUIREMENTS
    // could not be evaluated on some machine.
    int map_create_time = 0;
    // Which vectors and entries the map holds: steps with one value other
    // than 0 hold the same (their maps came out of one build), 0 when not
    // known. Set by each build.
    uint64_t map_content = 0;
    // Per node, the machines that can serve it (a task-geometry step: one
    // vector for all its nodes); built by Scheduler::create_vector_map.
    std::vector<BitVector*> step_vector;
    // A task-geometry step's nodes by decreasing initiator count (empty,
    // and no storage, for any other step).
    ListMadeOnWrite<int> task_ordering;
    // What the vector map found per machine: tasks of the step it can hold,
    // 0 or a category code; kept per machine group. Selecting machines for a
    // reservation offers each machine this many tasks (none when not above 0).
    MachineTaskMap max_machine_tasks;
    // Task-geometry steps: per machine index, the position in task_ordering
    // of the first node the machine can take, -1 for none (0 past the end).
    ListMadeOnWrite<int> node_qualified;
    // The daemon's machine count at the last build, the machines the map
    // found usable, the most tasks the cluster could run (the cluster's own
    // bound, before the attempt's virtual one), and a request to rebuild the
    // vectors at the next build (above 0).
    int MachineNumber = 0;
    int machine_usable = 0;
    int max_cluster_tasks = 0x7fffffff;
    int recreate_step_vector = 0;
    int max_nodes = 0;
    // The most tasks one placement of the step may have in the attempt under
    // way (the attempt sets it from the cluster's and the limits' bounds).
    int max_cluster_tasks_virtual = 0x7fffffff;
    // The machines the step names, in order; each node names its own through
    // Node::hostListIndex. No job-command keyword fills it yet.
    ListMadeOnWrite<string> host_list;
    bool interactive() const { return step_type == INTERACTIVE; }
    // The reservation the step is bound to, holding one reference; set by
    // the binding of steps to reservations.
    Reservation* bound_reservation = nullptr;
    long disk_needed = 0;
    // What few steps ask of their placement beyond their nodes and tasks.
    // A step that asks none of it reads the shared default (no binding, the
    // whole server path) until its first write makes its own, kept until
    // the step goes. Read and written under the step's lock.
    struct PlacementRequests {
        // How the step's tasks are to be bound to CPUs, cores or modules.
        RSetReq rset_req;
        // Which machine paths node selection searches ("none": the whole
        // server path, "island": each island) and, for islands, the
        // preferred and the non-preferred number of islands (one value
        // stands for both; a negative one means every island).
        string node_topology{"none"};
        std::vector<int> island_count;
    };
    const RSetReq& rsetReq() const { return _placement_requests.read().rset_req; }
    RSetReq& rsetReqForWrite() { return _placement_requests.write().rset_req; }
    const string& nodeTopology() const { return _placement_requests.read().node_topology; }
    const std::vector<int>& islandCount() const { return _placement_requests.read().island_count; }
    PlacementRequests& placementRequestsForWrite() { return _placement_requests.write(); }
    int _persistent_top_dog_fudge = 0;
    int last_known_dispatch_time = 0;
    // What the scheduler keeps for few steps: the placement kept for the
    // step's start, with one reference, which the scheduler sets and gives
    // back (Hard::keepPlacementForStart); the step's data-staging window
    // while it has one (the window holds a reference on the step;
    // SchedWindow::assignStep and unassignStep keep this pointer); the
    // start of the step's last top dog released on the main cluster; the
    // network requests its statements make per fabric (adapterRequests);
    // the filing's marks of a step on the recovery path and of a vacated
    // step. A step that never had any of them reads null and 0 from the
    // shared default; setting null or 0 there makes no part. Read and
    // written under the step's lock.
    struct StatementRequests;
    struct SchedulerKeeps {
        Accumulator* acc_for_job_start = nullptr;
        SchedWindow* sched_window = nullptr;
        time_t previous_top_dog_start_time = 0;
        std::unique_ptr<StatementRequests> statement_requests;
        int recovery_step = 0;
        int step_vacated = 0;
    };
    Accumulator* accForJobStart() const { return _scheduler_keeps.read().acc_for_job_start; }
    void accForJobStart(Accumulator* acc) {
        if (acc || _scheduler_keeps) _scheduler_keeps.write().acc_for_job_start = acc;
    }
    SchedWindow* schedWindow() const { return _scheduler_keeps.read().sched_window; }
    void schedWindow(SchedWindow* window) {
        if (window || _scheduler_keeps) _scheduler_keeps.write().sched_window = window;
    }
    // Whether the step made its part for these.
    bool hasSchedulerKeeps() const { return static_cast<bool>(_scheduler_keeps); }
    time_t previousTopDogStartTime() const { return _scheduler_keeps.read().previous_top_dog_start_time; }
    void previousTopDogStartTime(time_t start) {
        if (start != 0 || _scheduler_keeps) _scheduler_keeps.write().previous_top_dog_start_time = start;
    }
    // Non-zero while the step is on the recovery path.
    int recoveryStep() const { return _scheduler_keeps.read().recovery_step; }
    void recoveryStep(int mark) {
        if (mark != 0 || _scheduler_keeps) _scheduler_keeps.write().recovery_step = mark;
    }
    // 1 from a vacate report until the filing returns the step to its idle
    // form.
    int stepVacated() const { return _scheduler_keeps.read().step_vacated; }
    void stepVacated(int mark) {
        if (mark != 0 || _scheduler_keeps) _scheduler_keeps.write().step_vacated = mark;
    }
    // Ids of the steps whose preemption the step's start waits for (kept
    // in the preemptor part).
    const Vector<string>& waitingOnSteps() const { return _preemptor.read().waiting_on_steps; }
    Vector<string>& waitingOnStepsForWrite() { return _preemptor.write().waiting_on_steps; }
    // Empties the list, or sets it; a step without a preemptor part is left
    // without one by an empty list.
    void clearWaitingOnSteps() {
        if (_preemptor) _preemptor->waiting_on_steps.clear();
    }
    void waitingOnSteps(const Vector<string>& steps) {
        if (_preemptor || steps.size() > 0) _preemptor.write().waiting_on_steps = steps;
    }
    // Why the step is not queued, as the filing last found it.
    string static_reasons;
    // What the scheduler's latest decision about the step found, machine
    // by machine, and the phase it reached; null before any decision.
    // Written under the step's write lock.
    std::shared_ptr<const StepScheduleResult> schedule_result;
    cmMachine* cm_machine = nullptr;
    cmMachine* first_run_mach = nullptr;
    // The run machine of slot i of run_mach; slot 0 falls back to
    // first_run_mach while the slots hold none.
    cmMachine* runMachine(int i) const {
        if (i >= 0 && i < run_mach_count && run_mach && run_mach[i]) return run_mach[i];
        return i == 0 ? first_run_mach : nullptr;
    }
    // Puts `m` in slot i of run_mach, making the slots' storage or growing
    // the slots when needed.
    void setRunMachine(int i, cmMachine* m);
    // Empties every slot of run_mach (the slots stay).
    void clearRunMachines();
    // The step's reject records; each is on the reject queue too, which
    // unlinks it when it expires. The list holds no references. Few steps
    // are ever rejected: the list object is made by the first record and
    // goes with the last.
    UiListMadeOnWrite<RejectedStepMach> rejectList;
    // Guards the run clusters and the ready mark of a scale-across step
    // (Running). Taken only when a step is started or its start is
    // weighed, so made on its first use: a queued step carries a null
    // pointer.
    Semaphore& scaleAcrossLock() { return scale_across_lock_.get().lock; }
    Semaphore step_for_query_lock;
    // Run machines held: 0 once the step gave its machines back.
    int num_nodes = 0;
    // The state and the time of the last filing; -1 before the first.
    int last_status = -1;
    time_t last_stamp = 0;
    TopDog* top_dog_obj = nullptr;
    // The task instances of the step's top dog (`top_dog_obj`), which the
    // tracker books with the step's other amounts; null without a top dog.
    ResourceAmount<int>* topDogInstances() const;
    // The step's place among the waiting steps, numbered at a cycle's start
    // for the synchronisation of a multicluster.
    int _queue_position = 0;
    // A top-dog start is being searched for the step.
    bool schedule_top_dog = false;
    bool _waitingOnIdleQueue = false;
    // A preemption of this cycle may reach the step: a start handed over
    // for it waits as a starting entry until the collection's next sweep.
    bool might_be_preempted = false;
    // The preemption wait list (waitingOnSteps) was refreshed since the
    // waits last changed.
    bool _waiting_on_steps_uptodate = false;
    // Above 0 from a migration's start order until its end or failure.
    int migration_in_progress = 0;

    // ---- what only a started step sets (cmStepNetwork.cpp, cm/inbound) ----

    // A step that was never dispatched has no running part of its own and
    // reads the shared default; the clears below leave it without one.
    // Read and written under the step's lock unless a field says otherwise.
    struct Running {
        // Starts of the step, and whether a scheduler other than backfill
        // started it last (cm::start_step).
        int start_count = 0;
        bool started_by_non_backfill = false;
        // Scale-across data: the clusters the step runs on, the start time
        // the main cluster chose (0: none given) and whether the main
        // cluster said the step may start here; under scaleAcrossLock().
        std::vector<string> run_clusters;
        long requested_dispatch_time = 0;
        bool scale_across_ready_for_start = false;
        // What a job-state report carries from its first phase to its
        // second: the completion code (0 when none is pending), the
        // hold-and-vacate order (never cleared: every later vacate holds the
        // step again), the rejecting machine (empty when none is pending).
        int pending_completion_code = 0;
        int hold_and_vacate = 0;
        string pending_reject_mach_name;
        // The start stamp of the latest checkpoint whose end the step's
        // schedd reported (0: none), so that a start notice overtaken by its
        // own end does not stop the wall-clock limits for good.
        time_t ckpt_ended_start = 0;
        // The machines reported down under the step since its last notice.
        Vector<string> machine_down;
        // The step's physical-core request.
        PCoreReq core_request;
        // The networks the step uses, each held by a reference.
        std::vector<CvNetworkUsage*> network_usages;
    };
    const Running& running() const { return _running.read(); }
    Running& runningForWrite() { return _running.write(); }
    void clearRunClusters() {
        if (_running) _running->run_clusters.clear();
    }
    void clearMachineDown() {
        if (_running) _running->machine_down.clear();
    }
    void clearPendingRejectMachName() {
        if (_running) _running->pending_reject_mach_name = "";
    }
    // The networks the step uses (the running part's).
    const std::vector<CvNetworkUsage*>& networkUsages() const { return _running.read().network_usages; }

    // ---- the dispatching cycle's RAS records (cm/scheduling) ----

    // What the dispatching cycle's RAS records gather for the step, written
    // only while those records are on (by the scheduling thread, under the
    // step's lock). A step without a part of its own reads empty texts and
    // null records; clearCycleText leaves it without one.
    struct CycleRecords {
        // The RAS message of a build under way, and the subjects of the last.
        RASMsg* preRASMsg = nullptr;
        string _extraPreRASMsg;
        // What the scheduling attempts leave for the decision's summary.
        string _extraRASMsg;
        // The step's summary record of the decision under way (not owned);
        // null otherwise.
        RASMsg* sumRASMsg = nullptr;
        // What the backfill scheduler's availability spaces tell of their
        // searches for the step.
        string topdogRASMsg;
        string preemptRASMsg;
        // The record of the scheduling attempt under way.
        RASMsg* scheRASMsg = nullptr;
    };
    const CycleRecords& cycleRecords() const { return _cycle_records.read(); }
    CycleRecords& cycleRecordsForWrite() { return _cycle_records.write(); }
    // Empties one text of the records (for instance
    // &CycleRecords::_extraRASMsg).
    void clearCycleText(string CycleRecords::*text) {
        if (_cycle_records) (*_cycle_records).*text = "";
    }

    // ---- resource booking (StepBooking.cpp, cmStepNetwork.cpp) ----

    // Books the step's resources on its machines and records: called by the
    // running-queue filing for a step that arrives running without having
    // been booked. Sets the "booked" mark; the booking records what it
    // raised, and the release lowers exactly that.
    void increment_count();
    // Whether `other` runs on at least one machine of this step. Uses the
    // machines' marks and leaves every mark of both steps' machines clear.
    bool sharesMachinesWithStep(cmStep* other);
    // The CPUs and adapters on `m` of a booking made before its startd
    // reported, recorded in the step's booking so the release gives them
    // back; nothing when the step holds no such booking on `m`. The caller
    // holds the step's write lock and no machine lock.
    void book_recovered_machine(cmMachine* m);
    // The negotiator gave the step machine `m` for `usage` of `node`: books
    // there what a running step holds (initiators in the machine, run
    // class and records, one running step, the node's consumables, CPUs
    // and adapters) into the step's booking, so that the release gives back
    // exactly that; each machine books its tasks' floating resources and
    // the first the step's own, from the step's reservation where it holds
    // them, else from the cluster. The caller holds the step's and the
    // machine's write locks.
    void book_assigned_machine(cmMachine* m, Node* node, NodeMachineUsage* usage);
    // Releases the step's per-machine resources on the daemon's pool, over
    // its nodes (false) or its migration nodes (true); answers the
    // initiators released. Call it without holding any machine lock.
    int do_decrement_count_work_items(bool use_migrate_nodes);
    // Gives a step that holds its machines (pending, starting, running or
    // resuming) concrete CPUs on each machine of its nodes (or migration
    // nodes) whose startd has reported, booked on the machine's CPU and
    // module managers in the real amounts alone and recorded in its booking
    // for the release; answers the pool items made. The caller holds the
    // step's write lock and no machine lock (StepCpuUsages.cpp).
    int assignCpuUsages(bool use_migrate_nodes);
    // Gives back, on one machine, what the step's network usages hold there
    // for `task_num` tasks (nothing on the adapters when
    // `exclusive_release`). The caller holds the machine's write lock.
    void releaseNetwork(cmMachine* machine, int task_num, bool exclusive_release);
    // The step was preempted: gives back, through its booked record, what
    // a suspended step does not hold (its machines' initiators, running
    // step and exclusive use, its CPUs and adapters where the startd has
    // reported, the cluster's preemptable floating resources and, under
    // the backfill scheduler, its counts in its records and schedd
    // machine), marks the record and sets resources_preempted. A later
    // release gives none of it back twice; a step not counted, or given
    // back already, is only logged. The caller holds the step's write lock
    // and no machine lock (StepPreemptRelease.cpp).
    void preempt_used_resources();
    // The preempted step runs again: books again, into its record, what
    // preempt_used_resources gave back, and clears resources_preempted.
    // Nothing when the record holds no preemption. Same locks.
    void resume_used_resources();
    // Whether the booking holds anything a preemption gave back.
    bool holds_preempted_booking() const;

    // What a real booking (backfill) moved of the counters many machines
    // share: the scheduler's idle machines, each class's available nodes
    // and initiators, each island's idle machines; per position, entry 0
    // the real amount and entry 1 + s virtual space s.
    struct SharedCounts {
        std::vector<int> idle_machines;
        std::map<std::string, std::vector<int>> class_node_avail, class_init_avail_by_space, island_idle_machines;
        // Adds `sign` times what `other` holds.
        void add(const SharedCounts& other, int sign = 1);
    };
    // One machine's part of the shared counters, each count vector kept as
    // runs of equal values (value, positions): a machine's part is mostly
    // one value over every virtual space, and a step keeps one per machine.
    struct MachineShare {
        using Runs = std::vector<std::pair<int, int>>;
        Runs idle_machines;
        std::map<std::string, Runs> class_node_avail, class_init_avail_by_space, island_idle_machines;
        static MachineShare of(const SharedCounts& counts);
        // Adds `sign` times the share to `into`.
        void addTo(SharedCounts& into, int sign = 1) const;
        // Adds another share to this one.
        void add(const MachineShare& other);
    };

    // What the booking raised on one machine.
    struct MachineBooking {
        // Initiators counted in tasks_running (or dstg_tasks_running), the
        // run-class record and the records; 0 when the state books none.
        int tasks = 0;
        // Counted in the machine's running steps (one per node of the step
        // on the machine).
        int steps = 0;
        bool dstg = false;
        bool exclusive = false;
        // The startd had not reported: the step is on the machine's
        // unaccounted list and no CPUs or adapters were booked.
        bool unaccounted = false;
        // The CPU usages booked, each held by a reference (given back with
        // the booking table).
        std::vector<CpuUsage*> cpus;
        // The CPUs given by assignCpuUsages, booked in the real amounts
        // alone: per task on the module manager, per node on the CPU manager.
        std::vector<CpuUsage*> module_cpus, machine_cpus;
        std::vector<std::pair<string, unsigned long>> resources;
        // Initiators counted in the run-class record of the step's class.
        int class_tasks = 0;
        // The tracker's real booking: the node usages whose CPUs it took on
        // the module manager (affinity usages) and on the CPU and core
        // managers (each node's CPUs on the machine), each held by a
        // reference.
        std::vector<CpuUsage*> mcm_cpus, node_cpus;
        // A preemption gave back the initiators, running step, exclusive
        // use, CPUs and adapters above; the release leaves them alone and
        // a resume books them again.
        bool preempted = false;
        // The CPUs, and the adapters, a preemption gave back (a machine whose
        // startd has not reported gives back neither; a cluster whose
        // preemption leaves a step its adapters keeps them).
        bool cpus_preempted = false;
        bool adapters_preempted = false;
        struct AdapterCharge {
            string adapter;
            AdapterUse req;
            int tasks;
        };
        std::vector<AdapterCharge> adapters;
        // This machine's part of the shared counters the step's record
        // holds: a machine the step leaves takes it along.
        MachineShare shared;
    };
    using BookingTable = std::unordered_map<const cmMachine*, MachineBooking>;
    // What the preempted-window settlement of a network release reads of
    // the step, taken on the step's thread.
    struct NetworkRelease {
        string step_id;
        string preempting_id;
        bool has_preempted = false;
        bool update_windows = true;
        // The step preempted (or its resources preempted), under every
        // scheduler kind: a suspension that gave its windows up put them in
        // the free preempted count, and its end takes them out again.
        bool preempted = false;
        // Backfill, preemption pending and adapter preemption in force.
        bool hard_and_preempt_pending = false;
        bool holds_adapters = true;
        struct Use {
            uint64_t network_id;
            NetworkType_t type;
            unsigned int windows_per_task;
            bool ip;
        };
        std::vector<Use> usages;
    };
    NetworkRelease network_release_state() const;
    // Settles, on `machine`'s ready switch networks, the preempted windows
    // the step used and those its preemptor uses, for `task_num` released
    // tasks (nothing unless the step updates its windows). The caller
    // holds the machine's write lock.
    static void settle_windows(const NetworkRelease& step, cmMachine* machine, int task_num);
    // A booking taken off the step for its release: the release items read
    // it on the pool while the step goes on without it.
    struct ReleaseSnapshot {
        BookingTable bookings;
        unsigned int generation = 0;
        bool holds_adapters = true;
        NetworkRelease network;
        ~ReleaseSnapshot();
    };
    // What the tracker's real booking (backfill) gave the step's records
    // and schedd machine, and the counters many machines share: the sum of
    // the shares of every machine booked (migration machines included).
    // The release gives back exactly this.
    struct RecordBooking : SharedCounts {
        int user_steps = 0, user_tasks = 0, group_steps = 0, group_tasks = 0;
        int uclass_steps = 0, uclass_tasks = 0, class_steps = 0, class_tasks = 0;
        int class_init_avail = 0, schedd_steps = 0;
        // A preemption gave back the records' and the schedd machine's
        // counts above (not the shared counters).
        bool preempted = false;
    };
    // The booking of the step: set by increment_count, taken off by the
    // release. Written on the thread that holds the step.
    struct Booking {
        bool resources_booked = false;
        BookingTable machine_bookings;
        // Floating resources taken from the cluster, and tasks counted in
        // the user, group and class records.
        std::vector<std::pair<string, unsigned long>> floating_booked;
        // The preemptable ones a preemption gave back.
        std::vector<std::pair<string, unsigned long>> floating_preempted;
        // Floating resources taken from the reservation the step runs in,
        // and the preemptable ones of them a preemption gave back; the
        // reservation is held with a reference while either list names one.
        cmReservation* floating_reservation = nullptr;
        std::vector<std::pair<string, unsigned long>> reservation_floating_booked;
        std::vector<std::pair<string, unsigned long>> reservation_floating_preempted;
        int booked_tasks = 0;
        RecordBooking record_booking;
    };
    // A step that never held machines has no booking of its own (a queued
    // step is most of them): `booking()` answers the shared empty one until
    // the first booking makes the step's with `bookingForWrite()`, which is
    // kept until the step goes. Read and written under the step's lock, as
    // the booking always was.
    const Booking& booking() const { return _booking.read(); }
    Booking& bookingForWrite() { return _booking.write(); }
    bool resourcesBooked() const { return booking().resources_booked; }
    // Counts the bookings; a release item leaves the machine's step lists
    // alone once the step was booked again.
    std::atomic<unsigned int> booking_generation{0};
    // Release items not finished yet.
    std::atomic<int> releases_pending{0};
    // Gives back what `b` holds on `machine`'s adapters (nothing when
    // `exclusive_release` or the step no longer holds its adapters). The
    // caller holds the machine's write lock.
    static void release_network_on(const char* step_id, cmMachine* machine, int task_num, bool exclusive_release,
                                   const MachineBooking* b, bool holds_adapters);

    // Drops the step's references on its networks and empties the list (a
    // step without a running part is left without one).
    void clearNetworkUsages();
    // What an adapter check of the step asks of a machine's adapters: the
    // usages the step holds (built for the fabric it was placed on), or,
    // while it holds none, its network statements on `fabric`, each that
    // names one switch network bound to it (0: any network). The
    // statements' form is made once per fabric and kept with the step, for
    // the attempts ask for it on every machine and the adapter allocations
    // they fill point into it; only the negotiator thread asks (attempts
    // and map builds run one at a time there).
    const std::vector<CvNetworkUsage*>& adapterRequests(uint64_t fabric);
    // Set when a booking charges the step's adapters; cleared by the release.
    bool holds_adapter_resources = false;
    bool holds_quazel_resources = false;
    bool update_window_resources = true;
    bool using_preempted_window_resources = false;
    // Ids of the steps whose preempted adapter windows this step uses (kept
    // in the preemptor part).
    const Vector<string>& preemptedStepIds() const { return _preemptor.read().preempted_step_ids; }
    Vector<string>& preemptedStepIdsForWrite() { return _preemptor.write().preempted_step_ids; }
    // Empties the list; a step without a preemptor part is left without one.
    void clearPreemptedStepIds() {
        if (_preemptor) _preemptor->preempted_step_ids.clear();
    }
    // The step ends: its preemptor (preemptingStepId) takes over the
    // preempted steps whose windows this step used, and those steps name
    // the preemptor as theirs (none when this step was not on the
    // preemptor's list). Part of decrement_count.
    void hand_over_preempted_windows();
    // Builds one network usage per adapter requirement of `cm_step` (a
    // single-network requirement bound to `fabric`), or one default usage
    // for a parallel step without any, appended to `networkUsages`. The
    // records are created with no reference taken; the caller takes them
    // over. Answers `networkUsages`.
    static Vector<CvNetworkUsage*>& buildNetworkUsage(cmStep* cm_step, Vector<CvNetworkUsage*>& networkUsages,
                                                      uint64_t fabric);
    // A step that arrives from its schedd on machines (sent again after a
    // restart) has its network usages built from its network statements,
    // as its start built them, so that its booking and window recovery see
    // the networks it uses. A statement bound to one switch network leaves
    // the step without usages (logged): which network its start chose does
    // not travel with the step. The caller holds the step's write lock.
    void buildArrivedNetworkUsage();
    // A step that the hold-and-defer negotiation gives its first machine
    // has its network usages built from its network statements on every
    // switch network, the requests its adapter check asked of the machine,
    // so that each machine's booking charges the windows and the release
    // gives them back. A step with usages already, or without statements,
    // is left as it is. The caller holds the step's write lock.
    void buildAssignedNetworkUsage();

    // The network statements' requests per fabric (adapterRequests), made
    // for a step with statements on its first check (kept in the
    // scheduler's part).
    struct StatementRequests {
        int statements = 0;
        std::map<uint64_t, std::vector<CvNetworkUsage*>> by_fabric;
        ~StatementRequests();
    };

    // ---- migration (StepMigration.cpp) ----

    struct MigrationSource {
        // Position of the copied node in the step's node list.
        int node_index = -1;
        // The machines of that node the migration node replaces, in order.
        std::vector<string> machines;
    };
    struct Migration {
        // What a migration order asks of the step: the machines to leave,
        // the machines to take (empty: any machine that could serve the
        // nodes moved) and the reservation the new machines must come from
        // (empty: none).
        Vector<string> migrate_from{0, 5};
        Vector<string> migrate_to{0, 5};
        string migration_reservation_id;
        // The nodes being moved, each a copy of the step node it was made
        // from, holding one reference each. A migration node's machines are
        // the ones booked for it; migration_sources says what it replaces.
        ContextList<Node> migration_nodes;
        std::vector<MigrationSource> migration_sources;
        // Per migration node, the machines it may move to (owned; null
        // where the copied node was not found among the step's nodes).
        std::vector<BitVector*> step_vector_for_migration;
        // Task-geometry steps: position in task_ordering of the node a
        // migration node was copied from (-1 when absent) -> the migration
        // node's index.
        std::map<int, int> migration_map;
    };
    // A step no migration order reached has no migration part: `migration()`
    // answers the shared empty one until the order makes the step's with
    // `migrationForWrite()`, which is kept until the step goes. Read and
    // written under the step's lock.
    const Migration& migration() const { return _migration.read(); }
    Migration& migrationForWrite() { return _migration.write(); }
    bool hasMigrationNodes() const { return _migration && _migration->migration_nodes.list.size() > 0; }

    // Builds the migration nodes for the machines to leave and, per node,
    // the machines it may move to. Answers 0 when built; 1 when some
    // machines of `to` are not machines of the cluster, 2 when the step
    // already runs on some of them (`to` then holds exactly those names
    // and nothing changed); 3 when the step does not run on some machines
    // of `from` (`from` holds exactly those names and no migration node is
    // left). The caller holds the step.
    int createMigrationNodes(Vector<string>& from, Vector<string>& to);
    // Empties `machines`, then appends the machines of every migration
    // node, node by node.
    void getMigrationMachines(std::vector<cmMachine*>& machines);
    // The step left `old_name` for `new_name`: the new machine takes the
    // old one's place in the step's nodes and run machines (the two trade
    // places when the new one held a place already) and, for the first run
    // machine, in the machines' running-step lists. Locks the two machines
    // in index order. Answers 0, or -1 (logged, nothing changed) when
    // either name is not a machine of the cluster; equal names change
    // nothing. The caller holds the step and no machine lock.
    int replaceMigrationMachine(const string& old_name, const string& new_name);
    // Gives back what the migration nodes hold, drops their machines from
    // the end of the run machines and the nodes themselves, and clears the
    // migration mark. The caller holds the step and no machine lock.
    void freeMigrationResource();
    // Takes every migration node off the step.
    void clearMigrationNodes();
    // Books the machines of the migration nodes on those machines as a step
    // started there, CPUs included. The caller holds the step and no
    // machine lock.
    void book_migration_machines();

    // ---- outbound transactions (cmStepTransactions.cpp) ----

    // `t` was put on a machine queue: the step lists it and holds a
    // reference on it until it leaves.
    void enqueued(OutboundTransAction* t);
    // `t` left its queue; a transaction the step does not list is ignored.
    void dequeued(OutboundTransAction* t);
    // Withdraws every listed transaction, in queue order, without sending.
    void purgeTransActions();
    int activeTransActionCount();
    // Asks the schedd to end the step (remove for TERMINATE_BY_REMOVE,
    // vacate otherwise) and files it in the matching pending state. The
    // caller holds the Queues lock and the step.
    void terminate(const string& user_name, int term_type);
    enum PmptEventType { PMPT_PREEMPTED = 0, PMPT_RESUMED = 1 };
    enum PmptStateType { PMPT_RUNNING = 0, PMPT_PREEMPTED_STATE = 1, PMPT_STARTING = 2, PMPT_TOP_DOG = 3 };
    struct PreemptionAndHold {
        // When the current user hold and system hold began (0: not held).
        long user_hold_start = 0;
        long system_hold_start = 0;
        // Why the step is held, and who drove the last hold.
        Vector<string> holdMsgs;
        string holdLastDriver{"unknown"};
        // The last preemption event, filled by whoever preempts or resumes
        // the step before it calls generatePreemptionLog
        // (StepPreemptionLog.cpp).
        int pmpt_event = PMPT_PREEMPTED;
        int pmpt_state = PMPT_RUNNING;
        // The event's time and the preemptor's expected end; negative: none.
        time_t preempted_time = -1;
        time_t preemptor_end_time = -1;
        // Who preempted the step: the preempting step's id, "user" for a
        // user's preempt request, "N/A" when no step is named.
        string preemptor;
        // The step's preemption log: one line per event, five fields each
        // followed by "#" (event, time, preemptor, preemptor's end, state).
        string preemption_log;
        // Preemptions of the step, and when the last one was ordered.
        int preempts = 0;
        long preempt_start_time = 0;
    };
    // A step never held nor preempted has no part of its own:
    // `preemptionAndHold()` answers the shared default one until the first
    // hold or preemption makes the step's with `preemptionAndHoldForWrite()`,
    // which is kept until the step goes. Read and written under the step's
    // lock.
    const PreemptionAndHold& preemptionAndHold() const { return _preemption_and_hold.read(); }
    PreemptionAndHold& preemptionAndHoldForWrite() { return _preemption_and_hold.write(); }
    // ---- preempt-class rules (StepPreemptRules.cpp) ----
    // Whether this step's class has a rule entry for `p_step`'s class (never
    // for its own class): the first entry naming that class or
    // "allclasses" gives `rule` (Preempt_Class_Type) and `method`
    // (preempt_method), written only then.
    bool getPreemptRuleForSingleStep(cmStep* p_step, int& rule, int& method);
    // The same for the units (a coscheduled step stands for every
    // coscheduled step of its job): true when every pair has a rule;
    // `rule` and `method` are the dominant ones (PREEMPT_ALL over
    // PREEMPT_ENOUGH; REMOVE, VACATE, SYS_HOLD, USER_HOLD, then SUSPEND).
    bool getPreemptRuleForStep(cmStep* p_step, int& rule, int& method);
    bool getPreemptRuleForStep(cmStep* p_step, int& rule);
    // Whether this step (each of its unit) has a class with rule entries;
    // with dispatching-cycle RAS records on, a "no" leaves the id of the
    // step without rules in _extraRASMsg.
    bool canPreempt();
    // Set or clear schedule_for_now on every coscheduled step of the job,
    // and try_preemption on those of them that are PREEMPTED.
    void turnOnScheduleForNowOnCoscheduleStep();
    void turnOffScheduleForNowOnCoscheduleStep();
    void turnOnTryPreemptionOnCoscheduleStep();
    void turnOffTryPreemptionOnCoscheduleStep();
    // A scheduling attempt found the preempted step's resources free and
    // it resumes now.
    // Whether the machines the step runs on can suspend it; a user's
    // suspend request under the backfill scheduler passes over a step that
    // cannot be suspended.
    bool _is_suspendable = true;
    bool preempted_resume = false;
    bool schedule_for_now = false;
    bool try_preemption = false;
    bool resources_preempted = false;

    // ---- preempting, holding and resuming (StepPreempt.cpp) ----
    // Queues the preempt order (code 95) to the step's schedd, marks the
    // queues changed, gives the step's resources back at once unless the
    // backfill scheduler waits for the schedd's report, counts the
    // preemption and stamps its start. The caller holds the step's write
    // lock and has set preemptingStepId.
    void preempt();
    // preempt, then the step is refiled PREEMPT_PENDING with the state it
    // had in last_status. The caller holds the Queues lock and the step's
    // write lock.
    void preempt_nohold();
    void preempt_hold();
    // A step a user preempted becomes system-preempted, so the scheduler
    // may resume it; a step not on the user-preempted queue is only logged.
    // Same locks.
    void preempt_unhold();
    // Not while the step is PREEMPTED and its preemptor still runs and
    // lists it among the steps it preempted.
    bool preemptedStepStartable();
    // Every coscheduled step of the job is startable.
    bool coscheduleStepStartable();
    // ---- preempted adapter windows (StepPreemptedWindows.cpp) ----
    // The step's windows on the switch adapters it uses (its user-space
    // networks on each machine of each node) leave the free preempted
    // window count of each adapter (the step is placed for its resume), or
    // come back to it (the step will not resume on them for now). No lock
    // is taken: the caller holds what its machines need.
    void preemptedStepStarted();
    void emptyPreemptedStep();
    // The same for each coscheduled step of the job that is PREEMPTED and
    // does not hold its adapter resources.
    void preemptedStepStartOnCoscheduleStep();
    void emptyPreemptedStepOnCoscheduleStep();
    // The window walk those use: for each node, each machine of the node
    // and each user-space network usage, the windows of the node's
    // initiators there on each adapter chosen for the usage. No lock is
    // taken.
    void eachWindowShare(const std::function<void(cmMachine*, CvSwitchAdapter*, int)>& act);
    // The step has a user-space network usage.
    bool usesUserSpace() const;
    // A starting step that used preempted steps' windows gives them up:
    // they are free again on its adapters, and its preempted steps pass to
    // `preemptor` (none when null). Nothing for a PREEMPTED step. Takes one
    // machine lock at a time, then each preempted step's lock alone; the
    // caller holds this step's write lock.
    void removeStartingPreemptingStep(cmStep* preemptor);
    // A user suspended the step: with adapter preemption in force all its
    // windows become free preempted windows, one machine lock at a time.
    void userSuspendStep();

    // Rebuilds, after a restart, the step's part of the preempted-window
    // books on its machines: a preempted step gives the free count its
    // windows less what its preemptor still needs (recorded as used by the
    // preemptor), a preemptor adds what it has beyond what its preempted
    // steps provide. A machine whose startd has not reported gets the step
    // on its preemption recovery list instead (once per node that lists
    // it), for its first report to account with the machine form. Both run
    // under the step's write lock and take the machines themselves, after
    // reading the preemptor and the preempted steps one at a time.
    void recoveryStepWindowResources();
    void recoveryStepWindowResourcesOnMachine(cmMachine* cm_machine);

    long preemptStartTime() const { return preemptionAndHold().preempt_start_time; }
    void preemptStartTime(long t) { preemptionAndHoldForWrite().preempt_start_time = t; }

    // Appends the last event to the preemption log; a resumption right
    // after another resumption replaces it. Answers 0.
    int generatePreemptionLog();
    // Queues the dispatching-cycle RAS record that names the step and its
    // preemptor, and answers its subject (empty when those records are
    // off).
    string generatePreemptionRASMsg();
    // Logs ("PMPT LOG:") what the step gives back when it is preempted.
    void log_preempted_resources();
    bool _block_initializing = false;

private:
    // Builds the step's network usages for `fabric` and keeps them in its
    // list, a reference on each.
    void adoptNetworkUsage(uint64_t fabric);
    void book_cluster_resources();
    void book_assigned_floating(Node* node, int tasks, bool first_booking);
    void book_machines(const std::vector<std::vector<NodeMachine>>& per_node);
    void book_initiators(cmMachine* m, MachineBooking& b, int tasks, bool exclusive);
    void book_machine_resources(cmMachine* m, MachineBooking& b);
    void book_cpus(cmMachine* m, MachineBooking& b, NodeMachineUsage* usage);
    void book_adapters(cmMachine* m, MachineBooking& b, int tasks);
    // The CPUs and adapters of one node's `tasks` on `m`, recorded in `b`;
    // the caller holds the machine's write lock.
    void book_machine_usages(cmMachine* m, MachineBooking& b, NodeMachineUsage* usage, int tasks);
    bool books_adapters();
    // The end times from the dispatch time, the time spent preempted and
    // checkpointing and the limits; a step in the wall-clock queues is
    // filed again under them.
    void reconstruct_end_times();
    void compute_end_times();
    // On the hard and soft wall-clock queues for the limits it has,
    // whatever its state.
    void file_on_wallclock_queues();
    // The backfill booking: the tracker's real accounting with the
    // corrections of a step the running-queue filing counts.
    void book_real_resources();
    // Gives back what the booked record holds of the records, the schedd
    // machine and the counters many machines share; the records' counts
    // stay when they are skipped (the step gave them back when it was
    // preempted). Empties the record.
    void release_record_booking(bool counts_skipped);
    // Gives back what `r` holds of the counters many machines share.
    static void release_shared_counters(const SharedCounts& r);
    // The per-machine release and what the booking gave the records and
    // the cluster; nothing when the step is not booked.
    void release_booking();
    void fixUpArrivedState();
    void readStanzaPriorities();
    void orderTasks();
    void freeStepVectors();
    void freeMigrationVectors();
    // The pool key and the "Adjusted " prefix of the key the step holds.
    unsigned int poolKey() const;
    const char* keyPrefix() const;
    bool distributedHere();

    // This step is another step's query copy: it holds no job key of its
    // own and never draws one. (Beside the flags that end the public part,
    // where it leaves no padding.)
    bool is_query_copy = false;
    MadeOnWrite<Booking> _booking;
    MadeOnWrite<Migration> _migration;
    MadeOnWrite<PreemptionAndHold> _preemption_and_hold;
    // What a step has as a preemptor: the steps whose preemption its start
    // waits for and those whose preempted adapter windows it uses. A step
    // that never preempted has no part of its own and reads empty lists.
    // Read and written under the step's lock.
    struct Preemptor {
        Vector<string> waiting_on_steps{0, 5};
        Vector<string> preempted_step_ids{0, 5};
    };
    MadeOnWrite<Preemptor> _preemptor;
    MadeOnWrite<Running> _running;
    MadeOnWrite<CycleRecords> _cycle_records;
    MadeOnWrite<PlacementRequests> _placement_requests;
    MadeOnWrite<SchedulerKeeps> _scheduler_keeps;

    // The query copy: one reference of this step, one of each query list
    // that lists it.
    cmStep* step_for_query = nullptr;
    // The schedd machine the step holds a reference on (taken when the step
    // is initialised), released when the step goes.
    cmMachine* held_schedd_machine = nullptr;
    // The transactions queued on the step's behalf, in queue order, each
    // held by one reference; guarded by activeTrans_lock. Nearly every
    // step has one order on its way at some time (its eligible notice);
    // the list's storage is made for it and given back whenever the list
    // empties.
    ListMadeOnWrite<OutboundTransAction*> activeTransActions;
    Semaphore activeTrans_lock{1, 0};
    // A lock made free, as a part made on first use.
    struct FreeLock {
        Semaphore lock{1, 0};
    };
    MadeOnFirstUse<FreeLock> scale_across_lock_;
};

// Gives back the CPU usage references a booking table holds.
void release_cpu_refs(cmStep::BookingTable& table);

// Ordering of the step managers keyed by step id: the step's id against a
// string key, C-string order as -1, 0 or 1.
int step_id_compare(void* step, void* key);
// Ordering of two steps by priority: favoured steps, then steps of favoured
// users, then the higher queue SYSPRIO, the earlier adjusted queue date and
// the smaller arrival number.
int step_prio_compare(void* a, void* b);
// Ordering of two steps by step id.
int step_compare(void* a, void* b);
// step_compare through pointers to step pointers (qsort).
int step_compare_qsort(const void* a, const void* b);
// The user's own order of its steps: favoured first, then the higher user
// priority, the higher SYSPRIO, the earlier job queue date, then the schedd's
// numbering (the job and step numbers of the ids as numbers).
int step_uprio_compare(void* a, void* b);

// Debug dump of the step trees (every step, then the orphans) into `file`
// (created anew, never through a link) when debug category D_DUMP is on.
void print_cmStep(const char* file);

#endif
