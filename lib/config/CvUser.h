#ifndef CV_CONFIG_CVUSER_H
#define CV_CONFIG_CVUSER_H

#include "config/CvConfig.h"

#define CV_USER_KEYWORDS(X) \
    X(MAX_JOBS_RUNNING, KW_LIMIT, "-1", nullptr) \
    X(MAX_JOBS_QUEUED, KW_LIMIT, "-1", nullptr) \
    X(MAXIDLE, KW_LIMIT, "-1", nullptr) \
    X(MAX_TOTAL_TASKS, KW_LIMIT, "-1", nullptr) \
    X(MAX_RESERVATIONS, KW_LIMIT, "-1", nullptr) \
    X(MAX_RESERVATION_DURATION, KW_LIMIT, "-1", nullptr) \
    X(MAX_RESERVATION_EXPIRATION, KW_LIMIT, "-1", nullptr) \
    X(FAIR_SHARES, KW_INT, "0", nullptr)

// The limits of one user (a negative limit is unlimited).
class CvUser : public CvConfig {
public:
    enum Keyword {
#define X(name, kind, def, choices) K_##name,
        CV_USER_KEYWORDS(X)
#undef X
        K_COUNT
    };

    CV_Type sub_type() const override { return CV_UserType; }
    const char* type_name() const override { return "CvUser"; }
    void init_default() override { values.init_defaults(keyword_table()); }
    static const KeywordTable& keyword_table();

    int get_max_jobs_running() const { return static_cast<int>(values.number(K_MAX_JOBS_RUNNING)); }
    int get_max_jobs_queued() const { return static_cast<int>(values.number(K_MAX_JOBS_QUEUED)); }
    int get_maxidle() const { return static_cast<int>(values.number(K_MAXIDLE)); }
    int get_max_total_tasks() const { return static_cast<int>(values.number(K_MAX_TOTAL_TASKS)); }
    int get_max_reservations() const { return static_cast<int>(values.number(K_MAX_RESERVATIONS)); }
    int get_max_reservation_duration() const { return static_cast<int>(values.number(K_MAX_RESERVATION_DURATION)); }
    int get_max_reservation_expiration() const { return static_cast<int>(values.number(K_MAX_RESERVATION_EXPIRATION)); }
    int get_fair_shares() const { return static_cast<int>(values.number(K_FAIR_SHARES)); }
};

#endif
