#ifndef CV_UTIL_TEXTEQUALS_H
#define CV_UTIL_TEXTEQUALS_H

#include <cstring>
#include <string_view>

#include "util/string.h"

// Whether `s` reads as `word` (a text without a NUL inside), as `s == word`
// answers: `s` up to its first NUL is `word`. Decided by the length first,
// so a text of another length costs no call. For the configured words a
// check compares with one of their few values on every machine it looks at
// (a machine's mode, the cluster's image rules).
inline bool reads_as(const string& s, std::string_view word) {
    const auto n = static_cast<int>(word.size());
    // A shorter text ends, at its first NUL or sooner, before `word` does.
    if (s.length() < n) return false;
    const char* text = s.data();
    return text[n] == '\0' && std::memcmp(text, word.data(), word.size()) == 0;
}

#endif
