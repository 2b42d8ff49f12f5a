/*
 * Builds the class keyword table from the macro list, so specs[K_NICE] describes NICE.
 */
#include "config/CvClass.h"

namespace {

const KeywordSpec specs[] = {
#define X(name, kind, def, choices) {#name, kind, def, choices},
    CV_CLASS_KEYWORDS(X)
#undef X
};
const KeywordTable table{"a class stanza", specs, CvClass::K_COUNT};

}  // namespace

const KeywordTable& CvClass::keyword_table() { return table; }
