#ifndef CM_COMPLETEUSAGEWORKITEM_H
#define CM_COMPLETEUSAGEWORKITEM_H

#include <atomic>
#include <vector>

#include "thread/ResultItem.h"
#include "thread/WorkItem.h"

class CvNetworkUsage;
class Machine_Allocation;
class Node;
class cmStep;

// What one completion item found: 0 every machine it looked at can take the
// step, NO_AFFINITY the step's affinity request cannot be met on a machine,
// NO_ADAPTER a machine has no free adapter for the step.
class CompleteUsageResultItem : public ResultItem {
public:
    enum { COMPLETE = 0, NO_AFFINITY = -2, NO_ADAPTER = -3 };
    explicit CompleteUsageResultItem(int rc) : return_code(rc) {}
    int return_code;
};

// Completes, on a pool thread, the CPU and adapter data of the allocations
// of one node of a step about to start: an allocation without CPU usages
// gets them from the resource-set check, and the adapters are asked whether
// they still serve the step's networks. The creator holds the write locks of
// every machine involved and waits for the results; the item takes no lock.
// It stops before its next machine once `continue_processing` is false, and
// clears it when it fails, so that the other items stop too. Holds a step
// reference, owns the vector and holds a reference on each network usage it
// checks against; built with a null step or vector it reports the error and
// answers 0 without looking at anything.
class CompleteUsageWorkItem : public WorkItem {
public:
    CompleteUsageWorkItem(cmStep* step, std::vector<Machine_Allocation*>* mlist, Node* node, std::atomic<bool>& continue_processing);
    ~CompleteUsageWorkItem() override;
    CompleteUsageWorkItem(const CompleteUsageWorkItem&) = delete;
    CompleteUsageWorkItem& operator=(const CompleteUsageWorkItem&) = delete;

    ResultItem* do_work() override;

private:
    int complete(Machine_Allocation* allocation);

    cmStep* cm_step = nullptr;
    std::vector<Machine_Allocation*>* machine_list = nullptr;
    Node* node = nullptr;
    std::atomic<bool>& continue_processing;
    std::vector<CvNetworkUsage*> step_req;
};

#endif
