#ifndef CV_CONFIG_CVMACHINEGROUP_H
#define CV_CONFIG_CVMACHINEGROUP_H

#include <unordered_set>
#include <vector>

#include "config/CvConfig.h"
#include "config/MachineTotals.h"
#include "thread/Semaphore.h"
#include "util/Hashtable.h"

class CvMachine;

#define CV_MACHINE_GROUP_KEYWORDS(X) X(MACHINE_LIST, KW_LIST, "", nullptr)

// A named set of machines. Each member record names its machine and holds
// a reference on it once the machine is known.
class CvMachineGroup : public CvConfig {
public:
    enum Keyword {
#define X(name, kind, def, choices) K_##name,
        CV_MACHINE_GROUP_KEYWORDS(X)
#undef X
        K_COUNT
    };
    enum TraverseMode { READ, WRITE };
    struct Member {
        string name;
        CvMachine* machine = nullptr;
    };

    CvMachineGroup();
    ~CvMachineGroup() override;

    CV_Type sub_type() const override { return CV_MachineGroupType; }
    const char* type_name() const override { return "CvMachineGroup"; }
    void init_default() override { values.init_defaults(keyword_table()); }
    static const KeywordTable& keyword_table();

    const Vector<string>& get_machine_list() const { return values.list(K_MACHINE_LIST); }
    // Looks the machines of MACHINE_LIST up in the machine table; names
    // that are no machine stay members without one.
    void resolve_members();
    int member_count() const { return static_cast<int>(members.size()); }
    // Whether the group lists `m`: a member resolved to it, or a name no
    // machine was known by at the last resolve that names it
    // (Machine::nameCompare). Takes the group's lock shared.
    bool holds(const CvMachine* m);
    // The group's lock: taken for write while a record is decoded into it.
    Semaphore* groupLock() { return &group_lock; }

    // Stores the totals over `figures` (the members' figures, each read
    // under the member's lock) under the group's write lock. The members'
    // locks are never taken under the group's: a startd report asks its
    // machine's group under the machine's lock.
    void consolidate_machine_info(const std::vector<MachineFigures>& figures);
    // The totals of the last consolidation, read under the group's lock.
    MachineTotals machine_totals();

    // Hands every member machine to `functor` under the group's lock taken
    // shared; members without a machine are skipped.
    template <class Functor>
    void traverseMemberMachines(Functor& functor, TraverseMode mode);

private:
    void lock_members(TraverseMode mode, const char* fn, int line);
    void unlock_members(const char* fn, int line);
    void release_members();

    Hashtable<string, Member> members;
    std::unordered_set<const CvMachine*> member_machines;
    std::vector<string> unresolved_names;
    bool resolved = false;
    MachineTotals totals;
    Semaphore group_lock;
};

template <class Functor>
void CvMachineGroup::traverseMemberMachines(Functor& functor, TraverseMode mode) {
    lock_members(mode, __PRETTY_FUNCTION__, __LINE__);
    for (auto it = members.begin(); it != members.end(); ++it)
        if ((*it).machine) functor((*it).machine);
    unlock_members(__PRETTY_FUNCTION__, __LINE__);
}

#endif
