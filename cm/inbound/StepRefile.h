#ifndef CM_STEPREFILE_H
#define CM_STEPREFILE_H

#include <functional>

class OutboundTransAction;
class cmStep;

// The queue-dump lines around one change of a value the sorted queues read.
struct RefileTexts {
    const char* changing;  // "Changing prioity of step", the step's id follows
    const char* before;    // "Queues before changing priority\n"
    const char* after;     // "Queues after changing priority\n"
};

// Re-files a step around `change`, which alters a value its queues are
// sorted by: under the step's write lock the step leaves the queues of its
// state and its user's and group's class queues (the queued or the
// not-queued trees, as its queued bit says), `change` runs, and the step is
// filed again in its user's and group's class queues (under their limits)
// and the queues of its state. The caller holds the Queues lock. Then, with
// the step lock given up and the job held by a reference, `make_order` (when not
// null) makes the order that goes to the step's schedd; the query copy is refreshed.
void refile_step(cmStep* step, const RefileTexts& texts, const std::function<void(cmStep*)>& change,
                 OutboundTransAction* (*make_order)(cmStep*));

// A step in one of the states a user request no longer changes.
bool completed_or_removed(int state);

#endif
