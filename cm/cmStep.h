#ifndef CM_CMSTEP_H
#define CM_CMSTEP_H

#include <ctime>

#include "job/JobStep.h"
#include "thread/Semaphore.h"
#include "util/Vector.h"
#include "util/string.h"

class ClassRec;
class cmMachine;

// The central manager's step: the library's job step plus the queue and
// scheduling state the central manager keeps of it. Every step the library
// builds in this process, decoded ones too, is one (cm::allocStep).
class cmStep : public JobStep {
public:
    // Values of cm_step_flags.
    enum CmStepFlag : unsigned int { IN_CLASS_QUEUES = 0x8 };

    cmStep();
    ~cmStep() override = default;

    const char* type_name() const override { return "cmStep"; }

    double step_stamp = 0.0;
    time_t assigned_stamp = 0;
    int expected_end_time = 0;
    int soft_limit_end_time = 0;
    bool soft_wall_clock_limit_expired = false;
    bool secondary_coschedule_step = false;
    ClassRec* class_rec = nullptr;
    ClassRec* uclass_rec = nullptr;
    ClassRec* gclass_rec = nullptr;
    unsigned int cm_step_flags = 0;
    cmMachine* cm_machine = nullptr;
    cmMachine* first_run_mach = nullptr;
    Vector<string> machine_down;
    string distribute_job_messages;
    Semaphore _scale_across_lock;
    Semaphore step_for_query_lock;
};

// Ordering of the step managers keyed by step id: the step's id against a
// string key, C-string order as -1, 0 or 1.
int step_id_compare(void* step, void* key);
// Ordering of two steps by priority: higher SYSPRIO first, then step id.
int step_prio_compare(void* a, void* b);
// Ordering of two steps by step id.
int step_compare(void* a, void* b);

// Debug dump of the step trees (every step, then the orphans) into `file`
// (created anew, never through a link) when debug category D_DUMP is on.
void print_cmStep(const char* file);

#endif
