/*
 * Adapts the common limit stanza to users by supplying its type code, its name and the keyword
 * table for defaults.
 */
#ifndef CV_CONFIG_CVUSER_H
#define CV_CONFIG_CVUSER_H

#include "config/CvLimitStanza.h"

// The limits of one user.
class CvUser : public CvLimitStanza {
public:
    CV_Type sub_type() const override { return CV_UserType; }
    const char* type_name() const override { return "CvUser"; }
    void init_default() override { values.init_defaults(keyword_table()); }
    static const KeywordTable& keyword_table();
};

#endif
