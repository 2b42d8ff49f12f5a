#ifndef CM_DECREMENTCOUNTWORKITEM_H
#define CM_DECREMENTCOUNTWORKITEM_H

#include <memory>
#include <vector>

#include "steps/cmStep.h"
#include "job/Node.h"
#include "thread/WorkItem.h"
#include "util/string.h"

class cmMachine;
class cmStep;

// Gives a step's resources back on a group of machines of one of its nodes,
// on a pool thread: what the step's booking raised there (its run-class and
// task counts, exclusive use, CPUs, adapters and consumable resources), as
// the booking taken off the step records it, one machine at a time under
// that machine's write lock. It reads nothing of the step that the step's
// thread may change meanwhile. Holds a step reference and one on each
// machine, and owns both vectors (entry i of the usages belongs to machine
// i; the usages are not read, the step may drop them at once). Built with a
// null step or vector the item reports the error and does nothing.
class DecrementCountWorkItem : public WorkItem {
public:
    DecrementCountWorkItem(cmStep* step, std::vector<cmMachine*>* mlist, std::vector<NodeMachineUsage*>* nmulist,
                           Node* node, std::shared_ptr<const cmStep::ReleaseSnapshot> booking = nullptr);
    ~DecrementCountWorkItem() override;

    ResultItem* do_work() override;

    const std::vector<cmMachine*>* machines() const { return machine_list; }

    // Items handed over and not yet done, over every step.
    static int inFlight();
    // Waits until every item handed over so far has given its resources
    // back (an item dropped unrun counts as done). The caller holds no
    // machine lock.
    static void awaitNoneInFlight();

private:
    static void noteDone();
    void releaseOn(cmMachine* machine);
    std::shared_ptr<const cmStep::ReleaseSnapshot> snapshot;
    PCoreReq core_request;

    cmStep* cm_step = nullptr;
    std::vector<cmMachine*>* machine_list = nullptr;
    std::vector<NodeMachineUsage*>* machine_usage_list = nullptr;
    Node* node = nullptr;
    bool hard_algo = false;
    bool hard_and_preempted = false;
    string step_id;
    string class_name;
    bool not_shared = false;
    bool slice_not_shared = false;
    int node_init_count = 0;
    bool done = false;
};

// The CPUs a booking records on `m`, given back to (taken again from) the
// machine's CPU, module and core managers in the forms they were booked.
// The caller holds the machine's write lock.
void give_back_cpus(cmMachine* m, const cmStep::MachineBooking& b, const PCoreReq& core_request);
void take_cpus_again(cmMachine* m, const cmStep::MachineBooking& b, const PCoreReq& core_request);

// The machine's step list again from the steps still running there. The
// caller holds the machine's write lock.
void rebuild_step_list(cmMachine* m);

#endif
