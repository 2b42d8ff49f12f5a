// The text form of a configuration stanza: what the configurator shows of
// the configuration it read, in the format of the files, so that what it
// shows could be read back as it stands.
#include "config/StanzaText.h"

#include "config/CvConfig.h"

namespace {

void append_values(const KeywordValues& values, const KeywordTable& table, const char* indent, string& out) {
    for (int i = 0; i < table.count && i < values.size(); ++i) {
        string value;
        if (table.specs[i].kind == KW_LIST) {
            const Vector<string>& words = values.list(i);
            for (int w = 0; w < words.size(); ++w) {
                if (w) value += " ";
                value += words[w];
            }
        } else {
            value = values.text(i);
        }
        out += indent;
        out += table.specs[i].name;
        out += " = ";
        out += value;
        out += "\n";
    }
}

}  // namespace

string& stanza_text(CvConfig& stanza, const char* type_word, const KeywordTable& table,
                    const KeywordTable* sub_table, string& out) {
    out += type_word;
    out += " ";
    out += stanza.name;
    out += " {\n";
    append_values(stanza.keywords(), table, "    ", out);
    if (sub_table)
        for (CvConfig* sub = nullptr; (sub = stanza.next_substanza(sub));) {
            out += "    user ";
            out += sub->name;
            out += " {\n";
            append_values(sub->keywords(), *sub_table, "        ", out);
            out += "    }\n";
        }
    out += "}\n";
    return out;
}
