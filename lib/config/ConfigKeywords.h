#ifndef CV_CONFIG_CONFIGKEYWORDS_H
#define CV_CONFIG_CONFIGKEYWORDS_H

#include <vector>

#include "config/ConfigReader.h"
#include "util/OfficialHostname.h"
#include "util/Vector.h"
#include "util/string.h"

// The value kinds a keyword may have.
enum KeywordKind {
    KW_INT,     // a decimal integer
    KW_LIMIT,   // an integer, or "unlimited" (-1); negative means unlimited
    KW_INT64,   // a 64-bit decimal integer
    KW_FLOAT,   // a decimal number
    KW_BOOL,    // true/false, yes/no, on/off, 1/0 (any case); read as 1/0
    KW_STRING,  // the text as written
    KW_LIST,    // words separated by blanks or commas
    KW_EXPR,    // an expression, kept as its text until it is parsed
    KW_CHOICE,  // one word of `choices` ("A|B|C", any case); read as its index
};

struct KeywordSpec {
    const char* name;
    KeywordKind kind;
    const char* default_text;
    const char* choices;  // KW_CHOICE only
};

// The keywords one kind of stanza (or the global part) knows.
struct KeywordTable {
    const char* what;  // "global", "machine", ...: named in errors
    const KeywordSpec* specs;
    int count;

    // The index of a keyword (case is ignored), or -1.
    int find(const char* name) const;
};

// The word that stands for the official name of the local host wherever a
// machine name is expected.
inline constexpr char LOCAL_HOST_TOKEN[] = "@local";

// The values of one stanza, one for each keyword of its table.
class KeywordValues {
public:
    // Every keyword at the default of its table.
    void init_defaults(const KeywordTable& table);
    // Parses `text` as the value of keyword `index`. Answers 1, or 0 with
    // the reason in `why` (the stored value is then left as it was).
    int set(const KeywordTable& table, int index, const string& text, string& why);

    // Sets a number or switch a daemon reported, as if it had been given.
    void set_number(int i, long number) {
        values[i].number = number;
        values[i].given = true;
    }
    long number(int i) const { return values[i].number; }
    double real(int i) const { return values[i].real; }
    const string& text(int i) const { return values[i].text; }
    const Vector<string>& list(int i) const { return values[i].list; }
    // The keyword was given in a stanza rather than left at its default.
    bool given(int i) const { return values[i].given; }
    int size() const { return static_cast<int>(values.size()); }

private:
    struct Value {
        long number = 0;
        double real = 0;
        string text;
        Vector<string> list;
        bool given = false;
    };
    std::vector<Value> values;
};

// Applies `entries` to `values`: an unknown keyword or a bad value is an
// error with the entry's file and line. Keywords listed in `skip` (a null-
// terminated list, may be null) are left to the caller. Answers the number
// of errors added.
int apply_keywords(const KeywordTable& table, KeywordValues& values, const std::vector<ConfigEntry>& entries,
                   ConfigErrors& errors, const char* const* skip = nullptr);

// `name` with LOCAL_HOST_TOKEN replaced by the official host name.
string resolve_host_token(const string& name);

#endif
