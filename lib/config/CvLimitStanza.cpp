/*
 * Expands the shared keyword list into the specification rows that limit_specs hands out.
 */
#include "config/CvLimitStanza.h"

namespace {

const KeywordSpec specs[] = {
#define X(name, kind, def, choices) {#name, kind, def, choices},
    CV_LIMIT_STANZA_KEYWORDS(X)
#undef X
};

}  // namespace

const KeywordSpec* CvLimitStanza::limit_specs() { return specs; }
