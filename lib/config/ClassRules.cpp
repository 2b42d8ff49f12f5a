/*
 * Turns the text of the two class rules into entry lists. Both parsers split the text into words,
 * cut each word at its colons, check every field and collect the entries in a local list. That
 * list is swapped into the caller's only after the last word has passed, so one bad word refuses
 * the whole rule.
 */
#include "config/ClassRules.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "config/ConfigReader.h"

namespace {

// The position of a word here is the number stored in the entry, so the order must match
// Preempt_Class_Type and, below, preempt_method.
const char* const type_words[] = {"ALL", "ENOUGH"};
const char* const method_words[] = {"SUSPEND", "VACATE", "REMOVE", "SYSTEM_HOLD", "USER_HOLD"};

template <int N>
int word_index(const char* const (&words)[N], const string& word) {
    for (int i = 0; i < N; ++i)
        if (stricmp(words[i], word.data()) == 0) return i;
    return -1;
}

// Splits "a:b:c" at its colons.
std::vector<string> fields_of(const string& word) {
    std::vector<string> fields;
    const char* p = word.data();
    // Empty fields are kept, so callers can detect them: "a::b" gives "a", "" and "b", and an
    // empty word gives one empty field.
    for (;;) {
        const char* colon = p;
        while (*colon && *colon != ':') ++colon;
        fields.push_back(string(p, static_cast<int>(colon - p)));
        if (!*colon) break;
        p = colon + 1;
    }
    return fields;
}

// Returns 0 so that a parser can set the reason and fail in one statement.
int refuse(string& why, const char* fmt, const string& word) {
    why.sprintf(fmt, word.data());
    return 0;
}

}  // namespace

int parse_preempt_class(const string& text, std::vector<PreemptClassEntry>& out, string& why) {
    out.clear();
    std::vector<PreemptClassEntry> entries;
    for (const string& word : split_config_list(text)) {
        // "batch:enough:Vacate" gives name "batch", type 1 and method 1, since the words are
        // compared without regard to case.
        const std::vector<string> f = fields_of(word);
        if (f.size() != 3 || f[0].empty()) return refuse(why, "\"%s\" is not class:TYPE:METHOD", word);
        PreemptClassEntry entry;
        entry.name = f[0];
        entry.type = word_index(type_words, f[1]);
        if (entry.type < 0) return refuse(why, "\"%s\": the type is ALL or ENOUGH", word);
        entry.method = word_index(method_words, f[2]);
        if (entry.method < 0)
            return refuse(why, "\"%s\": the method is SUSPEND, VACATE, REMOVE, SYSTEM_HOLD or USER_HOLD", word);
        entries.push_back(entry);
    }
    out.swap(entries);
    return 1;
}

int parse_start_class(const string& text, std::vector<StartClassEntry>& out, string& why) {
    out.clear();
    std::vector<StartClassEntry> entries;
    for (const string& word : split_config_list(text)) {
        const std::vector<string> f = fields_of(word);
        // The empty limit must be caught here: strtol would read it as 0 with nothing left over,
        // and "batch:" would pass as a limit of 0.
        if (f.size() != 2 || f[0].empty() || f[1].empty()) return refuse(why, "\"%s\" is not class:limit", word);
        // strtol sets errno on overflow but doesn't reset it on success, so an older error would
        // otherwise look like a bad limit.
        errno = 0;
        char* end = nullptr;
        const long value = std::strtol(f[1].data(), &end, 10);
        if (*end || errno || value < 0 || value > INT_MAX)
            return refuse(why, "\"%s\": the limit is a non-negative integer", word);
        entries.push_back({f[0], static_cast<int>(value)});
    }
    out.swap(entries);
    return 1;
}
