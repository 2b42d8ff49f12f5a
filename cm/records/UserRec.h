#ifndef CM_USERREC_H
#define CM_USERREC_H

#include <ctime>

#include "AuxClassRec.h"
#include "thread/BTreeManager.h"
#include "util/ResourceAmount.h"
#include "util/string.h"

class ClassRec;

// The central manager's accounting record of one user: its limits from the
// user stanza, its counts, and its class-user records by class name.
class UserRec {
public:
    // Values of flags.
    enum Flag : int { FAVORED = 1, AT_LIMIT = 2 };
    using ClassTree = BTreeManager<AuxClassRec, char>;

    explicit UserRec(const char* user_name);
    ~UserRec();
    UserRec(const UserRec&) = delete;
    UserRec& operator=(const UserRec&) = delete;

    // The user's record of `cls`, created (with its limits) when missing.
    AuxClassRec* get_uclass(ClassRec* cls);

    // 1 when the user has room for a step; otherwise sets AT_LIMIT, 0.
    int test_maxqueued_user(int dependent);
    // Files the user's held-back steps, best first, while the limits allow;
    // sets or clears AT_LIMIT.
    void check_maxqueued_user();

    char* name;
    ResourceAmount<int> steps_running{ResourceAmount<int>::USED_CONNOTATION};
    ResourceAmount<int> cur_total_tasks{ResourceAmount<int>::USED_CONNOTATION};
    int steps_running_state = 0;
    int max_steps_running = -1;
    int steps_queued = 0;
    int dependent_steps_queued = 0;
    int max_steps_queued = -1;
    int max_steps_idle = -1;
    int steps_total = 0;
    int flags = 0;
    int max_total_tasks = -1;
    int max_reservations = -1;
    int max_reservation_duration = -1;
    int cur_total_reservations = 0;
    int fair_shares = 0;
    string reservation_type;
    time_t max_reservation_expiration = -1;
    int sys_preempted_steps_queued = 0;
    int user_preempted_steps_queued = 0;
    ClassTree uclasstree{auxclass_name_compare, 32};
};

// Ordering of cm::userpath: the record's name against a C-string key.
int user_name_compare(void* record, void* name);

// The eight limits of a user or group stanza into a user or group record.
template <class Stanza, class Record>
void copy_stanza_limits(const Stanza& s, Record& r) {
    r.max_steps_running = s.get_max_jobs_running();
    r.max_steps_queued = s.get_max_jobs_queued();
    r.max_steps_idle = s.get_maxidle();
    r.max_total_tasks = s.get_max_total_tasks();
    r.max_reservations = s.get_max_reservations();
    r.max_reservation_duration = s.get_max_reservation_duration();
    r.max_reservation_expiration = s.get_max_reservation_expiration();
    r.fair_shares = s.get_fair_shares();
}

#endif
