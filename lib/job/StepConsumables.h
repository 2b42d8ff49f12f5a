#ifndef CV_JOB_STEPCONSUMABLES_H
#define CV_JOB_STEPCONSUMABLES_H

#include <cstdint>

class Step;

// The total of the consumable resource `resource` (its name, letter case
// ignored) a step's requests come to: for every node, on each of its
// machines (those it was given, or its minimum instances before it has
// any), the node's own request once and each task's request once per task
// instance.
int64_t accountingTotalConsumableUsed(Step* step, const char* resource);

// A 64-bit count as an int: values past the int range give its bound.
int i64toi32(int64_t value);

#endif
