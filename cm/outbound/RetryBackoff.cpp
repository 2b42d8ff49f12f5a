/*
 * Computes a doubling retry delay with an upper bound.
 */
#include "RetryBackoff.h"

#include <algorithm>
#include <cstdint>

int order_retry_delay(int attempts, int queue_delay_ms) {
    if (queue_delay_ms <= 0) return 0;
    const int64_t bound = static_cast<int64_t>(queue_delay_ms) * kRetryBackoffBound;
    int64_t delay = queue_delay_ms;
    // At 10000 ms, attempts 1 to 5 give 10000, 20000, 40000, 80000, 80000.
    for (int n = 1; n < attempts && delay < bound; ++n) delay *= 2;
    return static_cast<int>(std::min<int64_t>({delay, bound, INT32_MAX}));
}
