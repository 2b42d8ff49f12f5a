/*
 * Pairs the shared limit keywords with the wording for group stanzas.
 */
#include "config/CvGroup.h"

const KeywordTable& CvGroup::keyword_table() {
    static const KeywordTable table{"a group stanza", limit_specs(), K_COUNT};
    return table;
}
