#ifndef CM_RETRYBACKOFF_H
#define CM_RETRYBACKOFF_H

// The wait before the next delivery after the `attempts`-th failed delivery
// of an order retried while its peer is up: the queue's retry delay doubled
// for each failure after the first, at most kRetryBackoffBound times the
// retry delay (80 s at the default 10 s). Attempts below 1 count as 1.
constexpr int kRetryBackoffBound = 8;
int order_retry_delay(int attempts, int queue_delay_ms);

#endif
