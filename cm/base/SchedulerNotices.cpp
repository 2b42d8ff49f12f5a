/*
 * Compares the configured scheduler's kind with HARD_ALGO; without a scheduler the answer is
 * false.
 */
#include "SchedulerNotices.h"

bool base::backfillScheduling() {
    const SchedulerNotices* configured = scheduler();
    return configured && configured->algo_type() == HARD_ALGO;
}
