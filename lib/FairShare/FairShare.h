#ifndef CV_FAIRSHARE_FAIRSHARE_H
#define CV_FAIRSHARE_FAIRSHARE_H

#include <cstdint>

#include "util/string.h"

// The cluster's fair-share settings and the rules every usage record follows:
// how a record is keyed and how usage fades with time.
class FairShare {
public:
    // The kind of a usage record.
    enum EntryType : int { FAIR_SHARE_USER = 0, FAIR_SHARE_GROUP = 1 };

    // Fair share is on when the cluster gives shares to share out.
    static bool isOn();
    // FAIR_SHARE_INTERVAL in hours, FAIR_SHARE_TOTAL_SHARES; both 0 without
    // a cluster configuration.
    static int fair_share_interval();
    static int fair_share_total_shares();
    // "USER_" or "GROUP_" (any type but 0) followed by the name.
    static string formKey(const string& name, int type);
    // The share of a usage that is left after `seconds`: usage fades
    // exponentially with a time constant of 1200 seconds per hour of the
    // interval, so that a cluster used in full for ever adds up to the
    // total effective CPU the divisors count (processors x interval x 1200).
    // 1 for no time passed or an interval below 1 hour.
    static double decayFactor(int64_t seconds, int interval_hours);
    // Logs the settings (category D_FAIRSHARE), naming `caller`.
    static void printData(const char* caller);
};

#endif
