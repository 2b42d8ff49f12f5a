/*
 * Expands the region keyword list into one spec row per keyword and shares the resulting table.
 */
#include "config/CvRegion.h"

namespace {

const KeywordSpec specs[] = {
#define X(name, kind, def, choices) {#name, kind, def, choices},
    CV_REGION_KEYWORDS(X)
#undef X
};
const KeywordTable table{"a region stanza", specs, CvRegion::K_COUNT};

}  // namespace

const KeywordTable& CvRegion::keyword_table() { return table; }
