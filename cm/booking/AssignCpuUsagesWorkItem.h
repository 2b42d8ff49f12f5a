#ifndef CM_ASSIGNCPUUSAGESWORKITEM_H
#define CM_ASSIGNCPUUSAGESWORKITEM_H

#include <vector>

#include "thread/WorkItem.h"
#include "config/RSetReq.h"
#include "job/Node.h"

class CpuUsage;
class cmMachine;
class cmStep;

// Gives a step concrete CPUs on a group of machines of one of its nodes, on
// a pool thread, one machine at a time under that machine's write lock (the
// startd intake and the release items change the same managers under it).
// A usage record without CPUs gets the lowest free CPUs of its machine, one
// set per task; the tasks' CPUs are booked on the module manager and the
// node's CPUs as a whole on the CPU manager, in the real amounts alone.
// What was booked is kept for the creator, which records it in the step's
// booking once every item is done. Holds a step reference and owns the
// vector; built with a null step or vector it reports the error and does
// nothing.
class AssignCpuUsagesWorkItem : public WorkItem {
public:
    // The CPUs booked on one machine, each usage held by a reference.
    struct Booked {
        cmMachine* machine;
        std::vector<CpuUsage*> module_cpus;
        CpuUsage* machine_cpus;
    };

    AssignCpuUsagesWorkItem(cmStep* step, std::vector<NodeMachineUsage*>* nmulist, Node* node);
    ~AssignCpuUsagesWorkItem() override;

    ResultItem* do_work() override;

    // Read by the creator after the item ran; the creator takes the
    // references over and empties it.
    std::vector<Booked>& booked() { return booked_; }

private:
    void assignOn(cmMachine* machine, NodeMachineUsage* usage);

    cmStep* cm_step = nullptr;
    std::vector<NodeMachineUsage*>* nmu_list = nullptr;
    Node* node = nullptr;
    int cpus_per_task = 0;
    PCoreReq core_request_;
    int node_init_count = 0;
    std::vector<Booked> booked_;
};

#endif
