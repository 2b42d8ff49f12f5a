#ifndef CM_FORWARDSTARTDINFO_H
#define CM_FORWARDSTARTDINFO_H

#include "sdo/datum.h"
#include "thread/WorkItem.h"

class cmMachine;

// One record the collector forwarded (its machine groups, each with the
// startd reports of its machines), decoded on a thread of the daemon's pool;
// each machine report reaches the startd intake as it is decoded. The item owns the report's bytes
// (malloc'd, freed with the item) and holds a reference on the machine for
// its life. An item built without a machine or a report is refused: it
// reports the error and does nothing when run.
class ForwardStartdInfoWorkItem : public WorkItem {
public:
    // The route word of a forwarded record: command 228, daemon 3, version 12.
    static constexpr unsigned int kForwardStartdInfoRoute = 0xC30000E4u;

    ForwardStartdInfoWorkItem(cmMachine* machine, datum* data);
    ~ForwardStartdInfoWorkItem() override;

    ResultItem* do_work() override;

    cmMachine* machine() const { return cm_machine; }

private:
    cmMachine* cm_machine;
    datum data{nullptr, 0};
};

#endif
