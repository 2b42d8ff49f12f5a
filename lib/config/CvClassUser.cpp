#include "config/CvClassUser.h"

namespace {

const KeywordSpec specs[] = {
#define X(name, kind, def, choices) {#name, kind, def, choices},
    CV_CLASSUSER_KEYWORDS(X)
#undef X
};
const KeywordTable table{"a user sub-stanza of a class", specs, CvClassUser::K_COUNT};

}  // namespace

const KeywordTable& CvClassUser::keyword_table() { return table; }
