/*
 * Defines the limit keywords once, as a macro list that yields both the Keyword enum and the
 * specification rows, so that a keyword's number is also the index of its row.
 */
#ifndef CV_CONFIG_CVLIMITSTANZA_H
#define CV_CONFIG_CVLIMITSTANZA_H

#include "config/CvConfig.h"

// The order of the rows fixes the keyword numbers: MAX_JOBS_RUNNING is 0 and FAIR_SHARES is 7.
#define CV_LIMIT_STANZA_KEYWORDS(X) \
    X(MAX_JOBS_RUNNING, KW_LIMIT, "-1", nullptr) \
    X(MAX_JOBS_QUEUED, KW_LIMIT, "-1", nullptr) \
    X(MAXIDLE, KW_LIMIT, "-1", nullptr) \
    X(MAX_TOTAL_TASKS, KW_LIMIT, "-1", nullptr) \
    X(MAX_RESERVATIONS, KW_LIMIT, "-1", nullptr) \
    X(MAX_RESERVATION_DURATION, KW_LIMIT, "-1", nullptr) \
    X(MAX_RESERVATION_EXPIRATION, KW_LIMIT, "-1", nullptr) \
    X(FAIR_SHARES, KW_INT, "0", nullptr)

// The limits a user or a group stanza gives (a negative limit is
// unlimited); the two kinds know the same keywords.
class CvLimitStanza : public CvConfig {
public:
    // K_COUNT comes after the last keyword and so equals the number of rows, 8 with the present
    // list.
    enum Keyword {
#define X(name, kind, def, choices) K_##name,
        CV_LIMIT_STANZA_KEYWORDS(X)
#undef X
        K_COUNT
    };

    // The getters narrow the stored number to int; keywords left at their defaults give -1 for the
    // limits and 0 for the fair shares.
    int get_max_jobs_running() const { return static_cast<int>(values.number(K_MAX_JOBS_RUNNING)); }
    int get_max_jobs_queued() const { return static_cast<int>(values.number(K_MAX_JOBS_QUEUED)); }
    int get_maxidle() const { return static_cast<int>(values.number(K_MAXIDLE)); }
    int get_max_total_tasks() const { return static_cast<int>(values.number(K_MAX_TOTAL_TASKS)); }
    int get_max_reservations() const { return static_cast<int>(values.number(K_MAX_RESERVATIONS)); }
    int get_max_reservation_duration() const { return static_cast<int>(values.number(K_MAX_RESERVATION_DURATION)); }
    int get_max_reservation_expiration() const { return static_cast<int>(values.number(K_MAX_RESERVATION_EXPIRATION)); }
    int get_fair_shares() const { return static_cast<int>(values.number(K_FAIR_SHARES)); }

protected:
    // The keyword specifications both kinds share, K_COUNT of them.
    static const KeywordSpec* limit_specs();
};

#endif
