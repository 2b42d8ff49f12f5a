#include "SchedulingState.h"

#include "Scheduler.h"

bool SchedulingState::backfillScheduling() const { return the_scheduler && the_scheduler->algo_type() == HARD_ALGO; }
