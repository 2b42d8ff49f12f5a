#include "job/StepConsumables.h"

#include <climits>
#include <vector>

#include "job/CvResourceReq.h"
#include "job/Node.h"
#include "job/NodeMachineUsage.h"
#include "job/Step.h"
#include "job/Task.h"

namespace {

int64_t requested(CvResourceReq* req) { return req ? static_cast<int64_t>(req->amount()) : 0; }

// The node's machines: those it was given (each as often as it holds an
// instance of the node), or its minimum instances before it has any.
int64_t machine_instances(const Node& node) {
    const std::vector<NodeMachineUsage*> usages = node.machineUsages();
    if (usages.empty()) return node.minInstances();
    int64_t machines = 0;
    for (const NodeMachineUsage* usage : usages) machines += usage->count();
    return machines;
}

}  // namespace

int64_t accountingTotalConsumableUsed(Step* step, const char* resource) {
    if (!step || !resource) return 0;
    const string name(resource);
    int64_t total = 0;
    step->nodes().list.traverse([&](Node* node) {
        int64_t per_machine = requested(node->getResourceReq(name));
        node->tasks().list.traverse([&](Task* task) {
            per_machine += static_cast<int64_t>(task->numTasks()) * requested(task->getResourceReq(name));
        });
        total += machine_instances(*node) * per_machine;
    });
    return total;
}

int i64toi32(int64_t value) {
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}
