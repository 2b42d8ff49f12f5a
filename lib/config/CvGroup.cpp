#include "config/CvGroup.h"

namespace {

const KeywordSpec specs[] = {
#define X(name, kind, def, choices) {#name, kind, def, choices},
    CV_GROUP_KEYWORDS(X)
#undef X
};
const KeywordTable table{"a group stanza", specs, CvGroup::K_COUNT};

}  // namespace

const KeywordTable& CvGroup::keyword_table() { return table; }
