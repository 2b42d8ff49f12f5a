#ifndef CM_PATHORDER_H
#define CM_PATHORDER_H

#include <memory>
#include <vector>

#include "SchedulingServices.h"

namespace scheduling {

// The machines of a machine path in the path's order, as a walk of the
// path from its first machine answers them. Node selection walks the whole
// cluster's path once or twice for every step it probes; this copy is taken
// once per state of the path (its change stamp) and walked as an array
// instead.
//
// The caller holds the path's lock, read or write, from the call to the
// end of its walk: the copy is exact only while the path does not change.
// The copies are kept per thread and shared with the walks that use them,
// so a copy taken again while a walk runs (another path's, or this path's
// after a change) never moves the array under that walk.
using MachineOrder = std::shared_ptr<const std::vector<cmMachine*>>;
MachineOrder path_order(SchedulingServices::MachinePath& path);

}  // namespace scheduling

#endif
