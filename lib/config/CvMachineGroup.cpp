#include "config/CvMachineGroup.h"

#include "config/CvMachine.h"
#include "thread/LockTrace.h"

namespace {

const KeywordSpec specs[] = {
#define X(name, kind, def, choices) {#name, kind, def, choices},
    CV_MACHINE_GROUP_KEYWORDS(X)
#undef X
};
const KeywordTable table{"a machine_group stanza", specs, CvMachineGroup::K_COUNT};

}  // namespace

CvMachineGroup::CvMachineGroup() : group_lock(1, 0, Semaphore::SEM_DEFAULT) {}

CvMachineGroup::~CvMachineGroup() { release_members(); }

const KeywordTable& CvMachineGroup::keyword_table() { return table; }

void CvMachineGroup::release_members() {
    for (auto it = members.begin(); it != members.end(); ++it)
        if ((*it).machine) (*it).machine->rel_ref(__PRETTY_FUNCTION__);
    members.clear();
    member_machines.clear();
    unresolved_names.clear();
}

void CvMachineGroup::resolve_members() {
    lock_members(WRITE, __PRETTY_FUNCTION__, __LINE__);
    release_members();
    const Vector<string>& names = get_machine_list();
    for (int i = 0; i < names.size(); ++i) {
        Member member;
        member.name = names[i];
        Machine* found = Machine::find_machine(names[i].data());
        member.machine = dynamic_cast<CvMachine*>(found);
        if (found && !member.machine) found->rel_ref(__PRETTY_FUNCTION__);
        // A name listed twice stays one member holding one reference.
        if (members.find(member.name)) {
            if (member.machine) member.machine->rel_ref(__PRETTY_FUNCTION__);
            continue;
        }
        members.insert(member.name, member);
        if (member.machine)
            member_machines.insert(member.machine);
        else
            unresolved_names.push_back(member.name);
    }
    resolved = true;
    unlock_members(__PRETTY_FUNCTION__, __LINE__);
}

bool CvMachineGroup::holds(const CvMachine* m) {
    lock_members(READ, __PRETTY_FUNCTION__, __LINE__);
    bool found = member_machines.count(m) > 0;
    // Not resolved yet (a report between the install of a configuration
    // and the resolve): the listed names decide.
    const Vector<string>& listed = get_machine_list();
    for (int i = 0; !resolved && !found && i < listed.size(); i++)
        found = Machine::nameCompare(listed[i].data(), m->name.data()) == 0;
    for (size_t i = 0; !found && i < unresolved_names.size(); i++)
        found = Machine::nameCompare(unresolved_names[i].data(), m->name.data()) == 0;
    unlock_members(__PRETTY_FUNCTION__, __LINE__);
    return found;
}

void CvMachineGroup::lock_members(TraverseMode mode, const char* fn, int line) {
    if (mode == READ)
        lockMachineGroupRead(&group_lock, this, fn, line);
    else
        lockMachineGroupWrite(&group_lock, this, fn, line);
}

void CvMachineGroup::unlock_members(const char* fn, int line) { unlockMachineGroup(&group_lock, this, fn, line); }

void CvMachineGroup::consolidate_machine_info(const std::vector<MachineFigures>& figures) {
    MachineTotals sum;
    for (const MachineFigures& f : figures)
        if (f.current && f.reported) sum.add(f);
    lock_members(WRITE, __PRETTY_FUNCTION__, __LINE__);
    totals = sum;
    unlock_members(__PRETTY_FUNCTION__, __LINE__);
}

MachineTotals CvMachineGroup::machine_totals() {
    lock_members(READ, __PRETTY_FUNCTION__, __LINE__);
    const MachineTotals copy = totals;
    unlock_members(__PRETTY_FUNCTION__, __LINE__);
    return copy;
}
