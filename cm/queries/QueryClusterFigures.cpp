// Machines gathered and read for the machine, cluster and machine-group
// answers.
#include "QueryClusterFigures.h"

#include "machines/cmMachine.h"
#include "config/CvMachineGroup.h"
#include "thread/LockTrace.h"

namespace query_figures {

namespace {
constexpr const char* kLabel = "query_figures";
}

std::vector<cmMachine*> machine_table() {
    std::vector<cmMachine*> all;
    // The lock covers the walk and the taking of references. After it is dropped, the references
    // alone keep the machines, so the caller must hand the vector to release.
    LOCK_TRACE(lockNamedRead, &Machine::MachineSync, "MachineSync");
    BT_Path::Cursor_t cursor(0, 5);
    for (Machine* m = Machine::machineNamePath.first(cursor); m; m = Machine::machineNamePath.next(cursor)) {
        // Entries of another machine type are passed over.
        auto* machine = dynamic_cast<cmMachine*>(m);
        if (!machine) continue;
        machine->get_ref(kLabel);
        all.push_back(machine);
    }
    LOCK_TRACE(unlockNamed, &Machine::MachineSync, "MachineSync");
    return all;
}

std::vector<cmMachine*> members(CvMachineGroup& group) {
    std::vector<cmMachine*> found;
    auto gather = [&found](CvMachine* m) {
        auto* machine = dynamic_cast<cmMachine*>(m);
        if (!machine) return;
        // Referenced as in machine_table, so release serves both.
        machine->get_ref(kLabel);
        found.push_back(machine);
    };
    group.traverseMemberMachines(gather, CvMachineGroup::READ);
    return found;
}

void release(std::vector<cmMachine*>& machines) {
    for (cmMachine* m : machines) m->rel_ref(kLabel);
    // Emptied so that a second release of the same vector drops no reference twice.
    machines.clear();
}

MachineFigures read(cmMachine& m, CvMachine** unavailable_copy) {
    // Cleared first, so the caller finds null whenever no copy is made.
    if (unavailable_copy) *unavailable_copy = nullptr;
    LOCK_TRACE(lockMachineRead, m.machine_lock(), m.name.data());
    MachineFigures f = read_machine_figures(m);
    f.reported = m.flagIsSet(cmMachine::COLLECTOR_CONTACT);
    // A copy is made only for a current, reported machine that is unavailable. It is filled under
    // the read lock, and carries a reference the caller has to drop.
    if (unavailable_copy && f.current && f.reported && machine_is_unavailable(f)) {
        auto* copy = new CvMachine;
        copy->copy_stream_form(m);
        copy->get_ref(kLabel);
        *unavailable_copy = copy;
    }
    LOCK_TRACE(unlockMachine, m.machine_lock(), m.name.data());
    return f;
}

}  // namespace query_figures
