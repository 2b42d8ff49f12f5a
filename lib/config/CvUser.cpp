#include "config/CvUser.h"

namespace {

const KeywordSpec specs[] = {
#define X(name, kind, def, choices) {#name, kind, def, choices},
    CV_USER_KEYWORDS(X)
#undef X
};
const KeywordTable table{"a user stanza", specs, CvUser::K_COUNT};

}  // namespace

const KeywordTable& CvUser::keyword_table() { return table; }
