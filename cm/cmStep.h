#ifndef CM_CMSTEP_H
#define CM_CMSTEP_H

#include <ctime>

#include "job/JobStep.h"
#include "thread/Semaphore.h"
#include "util/UiList.h"
#include "util/Vector.h"
#include "util/string.h"

class AuxClassRec;
class ClassRec;
class GroupRec;
class RejectedStepMach;
class TopDog;
class UserRec;
class cmJob;
class cmMachine;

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
    ~cmStep() override = default;

    const char* type_name() const override { return "cmStep"; }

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
    int _qdate = 0;
    unsigned int StepCnt = 0;
    // Why the step is not queued, as the filing last found it.
    string static_reasons;
    unsigned int cm_step_flags = 0;
    cmMachine* cm_machine = nullptr;
    cmMachine* first_run_mach = nullptr;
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
};

// Ordering of the step managers keyed by step id: the step's id against a
// string key, C-string order as -1, 0 or 1.
int step_id_compare(void* step, void* key);
// Ordering of two steps by priority: higher SYSPRIO first, then step id.
int step_prio_compare(void* a, void* b);
// Ordering of two steps by step id.
int step_compare(void* a, void* b);
// The user's own order of its steps: higher user priority first, then the
// earlier adjusted queue date, then step id.
int step_uprio_compare(void* a, void* b);

// Debug dump of the step trees (every step, then the orphans) into `file`
// (created anew, never through a link) when debug category D_DUMP is on.
void print_cmStep(const char* file);

#endif
