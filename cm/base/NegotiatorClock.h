#ifndef CM_NEGOTIATORCLOCK_H
#define CM_NEGOTIATORCLOCK_H

#include <ctime>

// The daemon's time basis: the second the central manager started, from
// which the step stamps are counted. The daemon object holds it; a file
// below the daemon reaches it through base::negotiatorClock().
struct NegotiatorClock {
    time_t NegotiatorTime = 0;

    // Microseconds since NegotiatorTime.
    double get_based_time();
};

namespace base {
// The running daemon's clock; null before the daemon exists and after it ends.
NegotiatorClock* negotiatorClock();
}  // namespace base

#endif
