/*
 * Turns configuration entries into typed values, guided by a keyword table. init_defaults() sizes
 * the value list to the table and fills it from the default texts, and must run before set() or
 * apply_keywords() index into it. apply_keywords() then looks up each entry and passes its text to
 * set(), which parses it by the keyword's kind. Values and table specs share one index, so the
 * same table must be used throughout.
 */
#include "config/ConfigKeywords.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// The whole text must be a decimal number: "12x" stops at the x and is refused, as is a value that
// overflows long. `out` is written only on success.
bool parse_long(const string& text, long& out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text.data(), &end, 10);
    if (errno || *end) return false;
    out = v;
    return true;
}

bool parse_bool(const string& text, long& out) {
    static const char* const yes[] = {"true", "yes", "on", "1"};
    static const char* const no[] = {"false", "no", "off", "0"};
    for (const char* w : yes)
        if (stricmp(text.data(), w) == 0) return out = 1, true;
    for (const char* w : no)
        if (stricmp(text.data(), w) == 0) return out = 0, true;
    return false;
}

// Gives the position of `text` among the choices separated by bars. For "a|bc|d" and "BC", the
// first choice differs in length, p moves on by 2, and "bc" matches as index 1. Comparing lengths
// first keeps a mere prefix such as "b" from matching.
bool parse_choice(const char* choices, const string& text, long& out) {
    long index = 0;
    for (const char* p = choices; *p; ++index) {
        const char* bar = std::strchr(p, '|');
        const size_t n = bar ? static_cast<size_t>(bar - p) : std::strlen(p);
        if (static_cast<size_t>(text.length()) == n && strncasecmp(p, text.data(), n) == 0) {
            out = index;
            return true;
        }
        // The last choice has no bar to step over, so p lands on the terminating null and ends the
        // loop.
        p += n + (bar ? 1 : 0);
    }
    return false;
}

// `skip` is a list ended by a null pointer; a null list skips nothing.
bool listed(const char* const* skip, const char* keyword) {
    for (; skip && *skip; ++skip)
        if (stricmp(*skip, keyword) == 0) return true;
    return false;
}

}  // namespace

int KeywordTable::find(const char* name) const {
    for (int i = 0; i < count; ++i)
        if (stricmp(specs[i].name, name) == 0) return i;
    return -1;
}

void KeywordValues::init_defaults(const KeywordTable& table) {
    values.assign(table.count, Value());
    string why;
    for (int i = 0; i < table.count; ++i) {
        set(table, i, string(table.specs[i].default_text), why);
        // set() marks a value as given, so the mark is taken back here to tell a default from a
        // configured value.
        values[i].given = false;
    }
}

// Every refusal returns before anything is stored, so a bad text leaves the previous value, its
// text and its given mark as they were.
int KeywordValues::set(const KeywordTable& table, int index, const string& text, string& why) {
    const KeywordSpec& spec = table.specs[index];
    Value& v = values[index];
    long number = 0;
    switch (spec.kind) {
        case KW_INT:
        case KW_LIMIT:
            // No limit is stored as -1, so a written "-1" ends up as the same number.
            if (spec.kind == KW_LIMIT && stricmp(text.data(), "unlimited") == 0) {
                // The text is parsed as a long, which can be wider than int, so the int range
                // needs its own check.
                number = -1;
            } else if (!parse_long(text, number) || number < INT_MIN || number > INT_MAX) {
                why = spec.kind == KW_LIMIT ? "expected an integer or \"unlimited\"" : "expected an integer";
                return 0;
            }
            v.number = number;
            break;
        case KW_INT64:
            if (!parse_long(text, number)) {
                why = "expected an integer";
                return 0;
            }
            v.number = number;
            break;
        case KW_FLOAT: {
            errno = 0;
            char* end = nullptr;
            double d = text.empty() ? 0 : std::strtod(text.data(), &end);
            // The empty test comes first because `end` is still null in that case. strtod accepts
            // "inf" and "nan", which isfinite() then refuses.
            if (text.empty() || errno || *end || !std::isfinite(d)) {
                why = "expected a number";
                return 0;
            }
            v.real = d;
            break;
        }
        case KW_BOOL:
            if (!parse_bool(text, number)) {
                why = "expected true or false";
                return 0;
            }
            v.number = number;
            break;
        case KW_CHOICE:
            if (!parse_choice(spec.choices, text, number)) {
                why.sprintf("expected one of %s", spec.choices);
                return 0;
            }
            v.number = number;
            break;
        case KW_LIST: {
            std::vector<string> words = split_config_list(text);
            // Setting a list again replaces its words instead of adding to them.
            v.list.clear();
            for (const string& w : words) v.list.insert(resolve_host_token(w));
            break;
        }
        case KW_STRING:
        case KW_EXPR:
            break;
    }
    // Lists resolve the host token word by word above, but their stored text, like that of every
    // kind except KW_STRING, stays as written.
    v.text = spec.kind == KW_STRING ? resolve_host_token(text) : text;
    v.given = true;
    return 1;
}

// Goes on after a bad entry so that one pass reports them all, and returns how many errors this
// call added. When a keyword is repeated, its last acceptable value wins.
int apply_keywords(const KeywordTable& table, KeywordValues& values, const std::vector<ConfigEntry>& entries,
                   ConfigErrors& errors, const char* const* skip) {
    const int before = errors.count();
    for (const ConfigEntry& e : entries) {
        if (listed(skip, e.keyword.data())) continue;
        const int index = table.find(e.keyword.data());
        if (index < 0) {
            errors.add(e.file, e.line, "unknown keyword %s in %s", e.keyword.data(), table.what);
            continue;
        }
        string why;
        if (!values.set(table, index, e.value, why))
            errors.add(e.file, e.line, "bad value \"%s\" for %s: %s", e.value.data(), table.specs[index].name,
                       why.data());
    }
    return errors.count() - before;
}

// Only a name that is the token as a whole, in any case, is replaced; a token inside a longer text
// stays.
string resolve_host_token(const string& name) {
    if (stricmp(name.data(), LOCAL_HOST_TOKEN) == 0) return official_hostname();
    return name;
}
