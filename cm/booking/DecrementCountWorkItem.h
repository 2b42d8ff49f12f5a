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

    const std::vector<cmMachine*>* machines() const;

    // Items handed over and not yet done, over every step.
    static int inFlight();
    // Waits until every item handed over so far has given its resources
    // back (an item dropped unrun counts as done). The caller holds no
    // machine lock.
    static void awaitNoneInFlight();
    // Gives back, on the calling thread, what every item handed over and
    // not yet started would give back, then waits for the items a pool
    // thread has started: never for one still queued behind other work.
    // The items taken over do nothing when the pool comes to them. The
    // caller holds no machine lock. Answers the number taken over.
    static int finishInFlightHere();

private:
    struct Release;
    // The item's release becomes the caller's unless a pool thread or a
    // cycle took it first.
    bool claim();
    static void noteDone(const Release* release);

    std::shared_ptr<Release> release;
    std::vector<NodeMachineUsage*>* machine_usage_list = nullptr;
    Node* node = nullptr;
    bool hard_algo = false;
    int node_init_count = 0;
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
