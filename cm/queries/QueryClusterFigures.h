#ifndef CM_QUERYCLUSTERFIGURES_H
#define CM_QUERYCLUSTERFIGURES_H

#include <vector>

#include "config/MachineTotals.h"

class CvMachine;
class CvMachineGroup;
class cmMachine;

// How the machine, cluster and machine-group queries reach machines:
// gathered by
// reference first (the machine table under MachineSync read, a group's
// members under the group's read lock), then each read under its own read
// lock with no other lock held, so that what is read of one machine always
// comes from one update of it.
namespace query_figures {

// Every machine of the machine table, each with a reference.
std::vector<cmMachine*> machine_table();
// The members of `group` that are known machines, each with a reference.
std::vector<cmMachine*> members(CvMachineGroup& group);
void release(std::vector<cmMachine*>& machines);

// The figures of `m` read under its read lock; `reported` is its
// collector flag. With `unavailable_copy`, a machine that is current,
// reported and unavailable is also copied (its stream form) under the same
// hold into a new CvMachine with one reference, handed back there.
MachineFigures read(cmMachine& m, CvMachine** unavailable_copy = nullptr);

}  // namespace query_figures

#endif
