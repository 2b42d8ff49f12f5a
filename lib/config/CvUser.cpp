/*
 * Builds the user stanza's keyword table on first use and shares it.
 */
#include "config/CvUser.h"

const KeywordTable& CvUser::keyword_table() {
    static const KeywordTable table{"a user stanza", limit_specs(), K_COUNT};
    return table;
}
