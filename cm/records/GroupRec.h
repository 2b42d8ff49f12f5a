#ifndef CM_GROUPREC_H
#define CM_GROUPREC_H

#include <ctime>

#include "AuxClassRec.h"
#include "thread/BTreeManager.h"
#include "util/ResourceAmount.h"
#include "util/string.h"

class ClassRec;

// The central manager's accounting record of one group: its limits from the
// group stanza, its counts, and its class-group records by class name.
class GroupRec {
public:
    // Values of flags.
    enum Flag : int { AT_LIMIT = 1 };
    using ClassTree = BTreeManager<AuxClassRec, char>;

    explicit GroupRec(const char* group_name);
    ~GroupRec();
    GroupRec(const GroupRec&) = delete;
    GroupRec& operator=(const GroupRec&) = delete;

    // The group's record of `cls` (unlimited), created when missing.
    AuxClassRec* get_gclass(ClassRec* cls);

    // 1 when the group has room for a step; otherwise sets AT_LIMIT, 0.
    int test_maxqueued_group(int dependent);
    // Files the group's held-back steps, best first, while the limits
    // allow; sets or clears AT_LIMIT.
    void check_maxqueued_group();

    char* name;
    ResourceAmount<int> steps_running{ResourceAmount<int>::USED_CONNOTATION};
    ResourceAmount<int> cur_total_tasks{ResourceAmount<int>::USED_CONNOTATION};
    int steps_running_state = 0;
    int max_steps_running = -1;
    int steps_queued = 0;
    int max_steps_queued = -1;
    int dependent_steps_queued = 0;
    int max_steps_idle = -1;
    int steps_total = 0;
    int flags = 0;
    int max_total_tasks = -1;
    int max_reservations = -1;
    int max_reservation_duration = -1;
    int cur_total_reservations = 0;
    int fair_shares = 0;
    string reservation_type;
    int sys_preempted_steps_queued = 0;
    int user_preempted_steps_queued = 0;
    time_t max_reservation_expiration = -1;
    ClassTree gclasstree{auxclass_name_compare, 32};
};

// Ordering of cm::grouppath: the record's name against a C-string key.
int group_name_compare(void* record, void* name);

#endif
