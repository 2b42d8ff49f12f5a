#ifndef CM_FORWARDSTARTDINFO_H
#define CM_FORWARDSTARTDINFO_H

#include "fwork/datum.h"
#include "thread/WorkItem.h"

class cmMachine;

// One startd report that the collector forwarded, applied to its machine
// on a thread of the daemon's pool. The item owns the report's bytes
// (malloc'd, freed with the item) and holds a reference on the machine for
// its life. An item built without a machine or a report is refused: it
// reports the error and does nothing when run.
class ForwardStartdInfoWorkItem : public WorkItem {
public:
    ForwardStartdInfoWorkItem(cmMachine* machine, datum* data);
    ~ForwardStartdInfoWorkItem() override;

    ResultItem* do_work() override;

    cmMachine* machine() const { return cm_machine; }

private:
    cmMachine* cm_machine;
    datum data{nullptr, 0};
};

#endif
