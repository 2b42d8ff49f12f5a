/*
 * Gives wall-clock time as microseconds counted from NegotiatorTime.
 */
#include "NegotiatorClock.h"

#include <sys/time.h>

double NegotiatorClock::get_based_time() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    // 2 s and 5 us past NegotiatorTime give 2000005.
    return static_cast<double>(now.tv_sec - NegotiatorTime) * 1e6 + static_cast<double>(now.tv_usec);
}
