#ifndef CM_CLASSREC_H
#define CM_CLASSREC_H

#include "util/BTreeManager.h"
#include "util/ResourceAmount.h"

class cmStep;

// The central manager's record of one job class: its limits from the class
// stanza, its counts, its waiting and not-queued steps and the rescan mark.
// The name comes first: the class path is keyed by it. Records live for the
// life of the daemon.
class ClassRec {
public:
    // Values of flags.
    enum Flag : int { MASTER_NODE_REQUIREMENT = 1, RESCAN_NEEDED = 2 };
    using StepTree = BTreeManager<cmStep, cmStep>;

    explicit ClassRec(const char* class_name);
    ~ClassRec();
    ClassRec(const ClassRec&) = delete;
    ClassRec& operator=(const ClassRec&) = delete;

    // Class-path scan callback: refreshes the record from its class stanza
    // (else the "default" one); both other arguments must be null. A class
    // whose master-node requirement changed is only noted for its rescan:
    // its steps are stamped by rescan_noted_classes once the scan has given
    // the class tree's lock back, so no step lock is taken under it (a
    // step's initialisation takes the class tree's lock under its own).
    static void reconfig(ClassRec* rec, void* a, void* b);
    // Runs rescan_class for every class the reconfiguration noted.
    static void rescan_noted_classes();
    // Class-path scan callback that clears the rescan mark.
    static void set_scan_off(ClassRec* rec, void* a, void* b);

    // Marks the class and stamps every waiting step for rescan.
    void rescan_class();

    // Rebuild the class's preempt-class and start-class rules from the
    // cluster configuration.
    void readPreemptClass();
    void readStartClass();

    char* name;
    int flags = 0;
    bool data_stage = false;
    ResourceAmount<int> steps_running{ResourceAmount<int>::USED_CONNOTATION};
    ResourceAmount<int> num_node_avail{ResourceAmount<int>::FREE_CONNOTATION};
    ResourceAmount<int> num_init_avail{ResourceAmount<int>::FREE_CONNOTATION};
    ResourceAmount<int> cur_total_tasks{ResourceAmount<int>::USED_CONNOTATION};
    int lowest_preemptor_class_index = 0;
    int max_steps_running = -1;
    int max_top_dogs = -1;
    int total_top_dogs = 0;
    int can_backfill = 0;
    int class_domain = 0;
    int max_total_tasks = -1;
    int preempt_dangling_name = 0;
    int startclass_dangling_name = 0;
    StepTree waittree;
    StepTree notqueuedtree;
};

// Ordering of cm::classpath: the record's name against a C-string key.
int class_name_compare(void* record, void* name);

#endif
