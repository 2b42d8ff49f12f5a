#ifndef CV_CONFIG_CVCLASSUSER_H
#define CV_CONFIG_CVCLASSUSER_H

#include "config/CvConfig.h"

#define CV_CLASSUSER_KEYWORDS(X) \
    X(MAX_QUEUED, KW_LIMIT, "-1", nullptr) \
    X(MAX_IDLE, KW_LIMIT, "-1", nullptr) \
    X(MAX_JOBS, KW_LIMIT, "-1", nullptr) \
    X(MAX_TOTAL_TASKS, KW_LIMIT, "-1", nullptr)

// The limits of one user inside one class (a negative limit is unlimited).
class CvClassUser : public CvConfig {
public:
    enum Keyword {
#define X(name, kind, def, choices) K_##name,
        CV_CLASSUSER_KEYWORDS(X)
#undef X
        K_COUNT
    };

    CV_Type sub_type() const override { return CV_ClassUserType; }
    const char* type_name() const override { return "CvClassUser"; }
    void init_default() override { values.init_defaults(keyword_table()); }
    static const KeywordTable& keyword_table();

    int getMaxQueued() const { return static_cast<int>(values.number(K_MAX_QUEUED)); }
    int getMaxIdle() const { return static_cast<int>(values.number(K_MAX_IDLE)); }
    int getMaxJobs() const { return static_cast<int>(values.number(K_MAX_JOBS)); }
    int getMaxTotalTasks() const { return static_cast<int>(values.number(K_MAX_TOTAL_TASKS)); }
};

#endif
