#ifndef CV_CONFIG_STANZATEXT_H
#define CV_CONFIG_STANZATEXT_H

#include "config/ConfigKeywords.h"
#include "util/string.h"

class CvConfig;

// The text form of a stanza as the configuration in force has it: every
// keyword of its table with the value it has (its own, the default
// stanza's or the table's), in the file format, its sub-stanzas (with
// `sub_table`) inside it. Appends to `out`.
string& stanza_text(CvConfig& stanza, const char* type_word, const KeywordTable& table,
                    const KeywordTable* sub_table, string& out);

#endif
