#ifndef CM_AUXCLASSREC_H
#define CM_AUXCLASSREC_H

#include "steps/cmStep.h"
#include "thread/BTreeManager.h"
#include "util/ResourceAmount.h"

class ClassRec;
class UserRec;

// The record of one user (class-user) or one group (class-group) within one
// job class: its limits, its counts and its queued and not-queued steps.
// Only class-user records take limits from the configuration; a class-group
// record stays unlimited and only holds the two trees.
class AuxClassRec {
public:
    using StepTree = BTreeManager<cmStep, cmStep>;

    AuxClassRec(ClassRec* cls, int (*step_compare)(void*, void*));
    AuxClassRec(const AuxClassRec&) = delete;
    AuxClassRec& operator=(const AuxClassRec&) = delete;

    // Makes the record the class-user record of `user` and reads its limits.
    void initialize(UserRec* user);
    // The four limits from the user's sub-stanza of the class stanza (each
    // falling back to "default"); the caller names itself in the errors.
    void readLimits(const char* missing_class, const char* missing_user);

    // 1 when the record has room for a step (dependent: the step carries
    // FLAG_DEPENDENT_STEP); otherwise marks the record at its limit, 0.
    int test_maxqueued(int dependent);
    // Files held-back steps while this record and the steps' user and group
    // leave room; clears the mark once the record has room again.
    void check_maxqueued();

    void incrementStepsQueued();
    void decrementStepsQueued();
    void incrementDependentStepsQueued();
    void decrementDependentStepsQueued();
    int stepsQueued() const { return steps_queued; }
    int dependentStepsQueued() const { return dependent_steps_queued; }

    const char* className() const;
    const char* userName() const;

    bool _max_queued = false;
    int max_steps_queued = -1;
    int max_steps_idle = -1;
    int max_steps_running = -1;
    int max_total_tasks = -1;
    ResourceAmount<int> steps_running{ResourceAmount<int>::USED_CONNOTATION};
    ResourceAmount<int> cur_total_tasks{ResourceAmount<int>::USED_CONNOTATION};
    int steps_queued = 0;
    int dependent_steps_queued = 0;
    ClassRec* class_rec;
    UserRec* user_rec = nullptr;
    StepTree steptree;
    StepTree notqueuedtree;
    int steps_running_state = 0;
    int sys_preempted_steps_queued = 0;
    int user_preempted_steps_queued = 0;
};

// Ordering of the class-user and class-group record trees: the name of the
// record's class against a C-string key.
int auxclass_name_compare(void* record, void* name);

#endif
