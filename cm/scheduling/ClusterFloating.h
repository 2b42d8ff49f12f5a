#ifndef CM_CLUSTERFLOATING_H
#define CM_CLUSTERFLOATING_H

class Node;

namespace scheduling {
// Sets up the requirement state of `node` for the cluster's floating
// resources before they are counted (SchedReports.cpp).
void initialize_resource_req_state(Node* node);
// Tasks of `node` the cluster's free floating resources support now;
// 0x7fffffff when the node asks for none.
int floating_tasks_possible(Node* node);
}  // namespace scheduling

#endif
