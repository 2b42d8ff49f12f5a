/*
 * Gives group stanzas their type identity and fills their inherited values with the defaults of
 * one keyword table.
 */
#ifndef CV_CONFIG_CVGROUP_H
#define CV_CONFIG_CVGROUP_H

#include "config/CvLimitStanza.h"

// The limits of one group.
class CvGroup : public CvLimitStanza {
public:
    CV_Type sub_type() const override { return CV_GroupType; }
    const char* type_name() const override { return "CvGroup"; }
    void init_default() override { values.init_defaults(keyword_table()); }
    static const KeywordTable& keyword_table();
};

#endif
