#ifndef CM_CMSTEP_H
#define CM_CMSTEP_H

#include <cstdint>
#include <ctime>
#include <vector>

#include "job/JobStep.h"
#include "thread/Semaphore.h"
#include "util/UiList.h"
#include "util/Vector.h"
#include "util/string.h"

class AuxClassRec;
class BitVector;
class ClassRec;
class CvResourceReq;
class GroupRec;
class RejectedStepMach;
class TopDog;
class Task;
class UserRec;
class cmJob;
class cmMachine;
class cmReservation;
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
    void adj_expected_end_time(int d);
    void adj_soft_limit_end_time(int d);
    void updateWallClockUsed();

    // ---- nodes ----

    // The node list in order; the migration node list when `migration` is
    // true (empty while no step migrates).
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
    // Some node of the step has a machine assigned.
    bool hasMachineAssigned();

    double step_stamp = 0.0;
    time_t assigned_stamp = 0;
    int expected_end_time = 0;
    int soft_limit_end_time = 0;
    bool soft_wall_clock_limit_expired = false;
    bool secondary_coschedule_step = false;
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
    // machine counts); null when it could not be had.
    cmMachine** run_mach = nullptr;
    int run_mach_count = 0;
    // Per node, the machines that can serve it.
    std::vector<BitVector*> step_vector;
    std::vector<BitVector*> step_vector_for_migration;
    // A task-geometry step's nodes by decreasing initiator count.
    std::vector<int> task_ordering;
    int map_create_time = 0;
    int max_nodes = 0;
    long disk_needed = 0;
    int orig_expected_end_time = 0;
    int _persistent_top_dog_fudge = 0;
    int last_known_dispatch_time = 0;
    // Ids of the steps whose preemption the step waits for.
    Vector<string> waiting_on_steps{0, 5};
    // Why the step is not queued, as the filing last found it.
    string static_reasons;
    unsigned int cm_step_flags = 0;
    cmMachine* cm_machine = nullptr;
    cmMachine* first_run_mach = nullptr;
    // The run machine of slot i of run_mach; slot 0 falls back to
    // first_run_mach while the slots hold none.
    cmMachine* runMachine(int i) const {
        if (i >= 0 && i < run_mach_count && run_mach[i]) return run_mach[i];
        return i == 0 ? first_run_mach : nullptr;
    }
    // Puts `m` in slot i of run_mach, growing the slots when needed.
    void setRunMachine(int i, cmMachine* m);
    // Empties every slot of run_mach (the slots stay).
    void clearRunMachines();
    Vector<string> machine_down;
    // The step's reject records; each is on the reject queue too, which
    // unlinks it when it expires. The list holds no references.
    UiList<RejectedStepMach> rejectList;
    string distribute_job_messages;
    Semaphore _scale_across_lock;
    Semaphore step_for_query_lock;
    // Run machines held: 0 once the step gave its machines back.
    int num_nodes = 0;
    // The state and the time of the last filing; -1 before the first.
    int last_status = -1;
    time_t last_stamp = 0;
    int _recovery_step = 0;
    bool resources_preempted = false;
    TopDog* top_dog_obj = nullptr;
    bool _waitingOnIdleQueue = false;
    int step_vacated = 0;
    // Why the step is held, and who drove the last hold.
    Vector<string> holdMsgs;
    string holdLastDriver{"unknown"};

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
    // When the current user hold and system hold began (0: not held).
    long user_hold_start = 0;
    long system_hold_start = 0;
    // "user" when a user's preempt request preempted the step.
    string preemptor;
    // The step's preemption log, "#"-separated entries.
    string preemption_log;
    bool _block_initializing = false;

private:
    void fixUpArrivedState();
    void readStanzaPriorities();
    void orderTasks();
    void freeStepVectors();
    // The pool key and the "Adjusted " prefix of the key the step holds.
    unsigned int poolKey() const;
    const char* keyPrefix() const;
    bool distributedHere();

    // The query copy: one reference of this step, one of each query list
    // that lists it.
    cmStep* step_for_query = nullptr;
    // The schedd machine the step holds a reference on (taken when the step
    // is initialised), released when the step goes.
    cmMachine* held_schedd_machine = nullptr;
    // This step is another step's query copy: it holds no job key of its
    // own and never draws one.
    bool is_query_copy = false;
    // The transactions queued on the step's behalf, in queue order, each
    // held by one reference; guarded by activeTrans_lock.
    std::vector<OutboundTransAction*> activeTransActions;
    Semaphore activeTrans_lock{1, 0};
};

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
// priority, the higher SYSPRIO, the earlier job queue date, the step id.
int step_uprio_compare(void* a, void* b);

// Debug dump of the step trees (every step, then the orphans) into `file`
// (created anew, never through a link) when debug category D_DUMP is on.
void print_cmStep(const char* file);

#endif
