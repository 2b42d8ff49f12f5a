#ifndef CM_QUERYFAIRSHARE_H
#define CM_QUERYFAIRSHARE_H

#include <ctime>

#include "inbound/UserCommand.h"

// The fair-share query of cvfs (QueryFairShareCmd 154), for administrators
// of a backfill cluster with fair share on. The answer, in one record: the
// number of entries (or the refusal: -41 no administrator, -39 not the
// backfill scheduler, -40 fair share off, then only the ending integer),
// the time, the total shares and the interval, then five vectors (each its
// count and elements) of the names, types (0 user, 1 group), allotted,
// used and used Quazel shares, and the ending integer. With QUERY_ALL every
// record of the usage table is listed; otherwise the users, then the
// groups, the request names.
class QueryFairShareInboundTransaction : public UserCommand {
public:
    static constexpr int kNoPermission = -41;
    static constexpr int kNotEnabled = -40;
    static constexpr int kNotSupported = -39;

    QueryFairShareInboundTransaction(CvStream& s, Machine* peer);

    void do_command() override;

    time_t current_time;
    int fair_share_total_shares;
    int fair_share_interval;
    int number_of_entries = 0;
    Vector<string> entry_names{0, 5};
    Vector<int> entry_types{0, 5};
    Vector<int> allocated_shares{0, 5};
    Vector<int> used_shares{0, 5};
    Vector<int> used_qz_shares{0, 5};

private:
    int refusal();
    void fill();
    bool send_entries();
};

#endif
