/*
 * Expands the adapter keyword list into the table that supplies defaults, row for row with the
 * Keyword enum.
 */
#include "config/CvAdapterStanza.h"

namespace {

const KeywordSpec specs[] = {
#define X(name, kind, def, choices) {#name, kind, def, choices},
    CV_ADAPTER_KEYWORDS(X)
#undef X
};
const KeywordTable table{"an adapter stanza", specs, CvAdapterStanza::K_COUNT};

}  // namespace

const KeywordTable& CvAdapterStanza::keyword_table() { return table; }
