#ifndef CM_QUEUES_H
#define CM_QUEUES_H

#include "records/ReleasedSteps.h"

class cmStep;

// The per-user and per-group counts with their log lines.
void count_queued_in_user_and_group(cmStep* step);
void count_dependent_in_user_and_group(cmStep* step);

#endif
