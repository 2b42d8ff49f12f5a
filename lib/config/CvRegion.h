/*
 * Declares the region stanza, whose keyword values are read by enum index from storage that
 * init_default sets up from the shared keyword table.
 */
#ifndef CV_CONFIG_CVREGION_H
#define CV_CONFIG_CVREGION_H

#include "config/CvConfig.h"

// Each row feeds both the enum and the spec table, which keeps their order equal.
#define CV_REGION_KEYWORDS(X) \
    X(REGION_MGR_LIST, KW_LIST, "", nullptr)

// A region of the cluster; machines name theirs with REGION.
class CvRegion : public CvConfig {
public:
    enum Keyword {
#define X(name, kind, def, choices) K_##name,
        CV_REGION_KEYWORDS(X)
#undef X
        K_COUNT
    };

    CV_Type sub_type() const override { return CV_RegionType; }
    const char* type_name() const override { return "CvRegion"; }
    void init_default() override { values.init_defaults(keyword_table()); }
    static const KeywordTable& keyword_table();

    const Vector<string>& get_region_mgr_list() const { return values.list(K_REGION_MGR_LIST); }
};

#endif
