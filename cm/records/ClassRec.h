#ifndef CM_CLASSREC_H
#define CM_CLASSREC_H

#include "thread/BTreeManager.h"
#include "util/ResourceAmount.h"
#include "util/UiList.h"
#include "util/Vector.h"

class cmStep;
class ClassRec;

// The classes a class may preempt, and how: entry i of each list belongs to
// entry i of the others. A name's record is null for "allclasses"; the
// records are appended when the rule is resolved (ClassRec::resolve_rules),
// so the record list is empty until then.
class PreemptClassRec {
public:
    PreemptClassRec() = default;
    ~PreemptClassRec();
    PreemptClassRec(const PreemptClassRec&) = delete;
    PreemptClassRec& operator=(const PreemptClassRec&) = delete;

    UiList<string> preemptable_classname;
    UiList<ClassRec> preemptable_classrec;
    Vector<int> preemption_type{0, 5};
    Vector<int> preemption_method{0, 5};
    // The entry's position in the configured rule, skipped entries counted.
    Vector<int> preemption_priority{0, 5};
};

// A class's start-class constraint: a step of the class may start on a
// machine only while the tasks running there of each named class (for
// "allclasses": of all classes but the exceptions) stay below its value.
// The records (null for "allclasses" and for a class without a record) are
// appended when the rule is resolved.
class StartClassRec {
public:
    StartClassRec() = default;
    ~StartClassRec();
    StartClassRec(const StartClassRec&) = delete;
    StartClassRec& operator=(const StartClassRec&) = delete;

    UiList<string> startclass_constraint_name;
    UiList<ClassRec> startclass_constraint_rec;
    Vector<int> startclass_constraint_val{0, 5};
    UiList<string> startclass_exception_name;
};

// The central manager's record of one job class: its limits from the class
// stanza, its counts, its waiting and not-queued steps and the rescan mark.
// The name comes first: the class path is keyed by it. Records live for the
// life of the daemon.
class ClassRec {
public:
    // Values of flags.
    enum Flag : int { MASTER_NODE_REQUIREMENT = 1, RESCAN_NEEDED = 2 };
    using StepTree = BTreeManager<cmStep, cmStep>;

    using ClassTree = BTreeManager<ClassRec, char>;

    // Builds the record from its class stanza and reads its rules; the
    // rules' records are resolved later (resolve_rules), so building a
    // record never touches the class tree.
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
    // The rules it reads get their records from resolve_rules, which the
    // reconfiguration runs once the scan is over.
    static void reconfig(ClassRec* rec, void* a, void* b);
    // Runs rescan_class for every class the reconfiguration noted.
    static void rescan_noted_classes();
    // Class-path scan callback that clears the rescan mark.
    static void set_scan_off(ClassRec* rec, void* a, void* b);

    // Marks the class and stamps every waiting step for rescan.
    void rescan_class();

    // Rebuild the class's preempt-class and start-class rules from the
    // cluster configuration and note the record for resolve_rules; until
    // then the rule's dangling mark is set. Neither touches the class tree,
    // so both are safe inside a scan of it.
    void readPreemptClass();
    void readStartClass();

    // The record of a class from the class tree, created when absent, with
    // the rules of every record created on the way resolved. The caller
    // holds the tree's lock and is not inside a scan of it. Records are
    // created through here.
    static ClassRec* get(ClassTree& classes, const char* class_name);
    // Resolves the rules read since the last resolution: a preempt rule
    // creates the records of the classes it names (whose own rules join the
    // work list, each record once, so rules that name each other end); a
    // start-class constraint then refers to the records that exist. The do_
    // form is for a holder of the tree's lock; resolve_rules takes it.
    static void do_resolve_rules(ClassTree& classes);
    static void resolve_rules(ClassTree& classes);

    char* name;
    int flags = 0;
    bool data_stage = false;
    ResourceAmount<int> steps_running{ResourceAmount<int>::USED_CONNOTATION};
    ResourceAmount<int> num_node_avail{ResourceAmount<int>::FREE_CONNOTATION};
    ResourceAmount<int> num_init_avail{ResourceAmount<int>::FREE_CONNOTATION};
    ResourceAmount<int> cur_total_tasks{ResourceAmount<int>::USED_CONNOTATION};
    int lowest_preemptor_class_index = 0;
    int max_steps_running = -1;
    // MAX_TOP_DOGS of the class; below 0 (the default) no class limit, as
    // for every other class limit.
    int max_top_dogs = -1;
    int total_top_dogs = 0;
    bool topDogLimitReached() const { return max_top_dogs >= 0 && total_top_dogs >= max_top_dogs; }
    int can_backfill = 0;
    int class_domain = 0;
    int max_total_tasks = -1;
    int preempt_dangling_name = 0;
    PreemptClassRec* preempt_class = nullptr;
    int startclass_dangling_name = 0;
    StartClassRec* start_class = nullptr;
    StepTree waittree;
    StepTree notqueuedtree;

private:
    void note_unresolved_rules();
    void forget_unresolved_rules();
    void resolvePreemptRecords(ClassTree& classes);
    void resolveStartRecords(ClassTree& classes);
};

// Ordering of cm::classpath: the record's name against a C-string key.
int class_name_compare(void* record, void* name);

#endif
