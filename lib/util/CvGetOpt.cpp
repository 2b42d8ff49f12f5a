// The commands' option parser: walks an argument vector and hands back one
// option letter at a time with its value or its list of words. What each
// letter takes comes from the option string (CvGetOpt.h). Nothing is
// copied: values and list words point into the caller's vector.
#include "util/CvGetOpt.h"

#include <cctype>
#include <cstring>

CvGetOpt::CvGetOpt(int argc, char** argv, const char* optstring)
    : argc_(argc), argv_(argv), optstring_(optstring ? optstring : "") {}

int CvGetOpt::check_valid_optlist() const {
    for (size_t i = 0; i < optstring_.size(); ++i) {
        const char c = optstring_[i];
        // Each turn starts on a letter, because the marks after it are skipped below. A mark met
        // here therefore has no letter of its own, as in ":a" or the second colon of "a::".
        if (c == ':' || c == '^' || c == '#' || c == '%') return -1;
        if (c == '!') return -1;
        if (i + 1 < optstring_.size() && optstring_[i + 1] == '!') {
            if (i + 2 >= optstring_.size() || optstring_[i + 2] != '%') return -1;
            i += 2;
        } else if (i + 1 < optstring_.size() && std::strchr(":^#", optstring_[i + 1])) {
            ++i;
        }
    }
    return 0;
}

CvGetOpt::Kind CvGetOpt::kindOf(char letter) const {
    for (size_t i = 0; i < optstring_.size(); ++i) {
        const char c = optstring_[i];
        const char after = i + 1 < optstring_.size() ? optstring_[i + 1] : '\0';
        if (c == letter) {
            if (after == ':') return VALUE;
            if (after == '^') return LIST;
            if (after == '#') return SIGNED_LIST;
            if (after == '!') return CATEGORY_LIST;
            return FLAG;
        }
        // Steps over the marks so that they are not compared as letters: in "a:b!%c" the turns
        // look at a, b and c.
        if (after == ':' || after == '^' || after == '#') ++i;
        else if (after == '!') i += 2;
    }
    return UNKNOWN;
}

bool CvGetOpt::isOptionWord(const char* word) const { return word && word[0] == '-' && word[1] != '\0'; }

void CvGetOpt::collectList(bool signed_first) {
    list_.clear();
    bool first = true;
    while (index_ < argc_ && argv_[index_]) {
        const char* w = argv_[index_];
        // Only the first word may be signed: for "-5 -6" the list takes -5 and stops at -6, which
        // is left to be read as an option. A lone "-" is no option word and joins any list.
        const bool signed_word = signed_first && first && (w[0] == '-' || w[0] == '+') &&
                                 std::isdigit(static_cast<unsigned char>(w[1]));
        if (isOptionWord(w) && !signed_word) break;
        list_.push_back(argv_[index_++]);
        first = false;
    }
    list_.push_back(nullptr);
}

// Between words char_index_ is 0; inside one it is the place of the next letter. With l and m as
// flags, "-lm" returns l and leaves 2, then returns m, sets 0 and moves index_ on.
int CvGetOpt::next(int* letter) {
    known_ = true;
    value_ = nullptr;
    list_.assign(1, nullptr);
    if (char_index_ == 0) {
        if (index_ >= argc_ || !argv_[index_]) return -1;
        if (!isOptionWord(argv_[index_])) {
            collectList(false);
            if (letter) *letter = '@';
            return '@';
        }
        char_index_ = 1;
    }
    char* word = argv_[index_];
    const char c = word[char_index_++];
    const bool word_done = word[char_index_] == '\0';
    char* rest = word + char_index_;
    const Kind kind = kindOf(c);
    // An unknown letter uses up one character as a flag does, so the letters after it in the word
    // are still read as options.
    if (kind == FLAG || kind == UNKNOWN) {
        known_ = kind == FLAG;
        if (word_done) char_index_ = 0, ++index_;
    } else if (kind == VALUE) {
        char_index_ = 0;
        ++index_;
        // A following word is taken as the value even when it begins with "-".
        if (!word_done) value_ = rest;
        else if (index_ < argc_ && argv_[index_]) value_ = argv_[index_++];
    } else {
        char_index_ = 0;
        ++index_;
        // A value attached to the option ("-ujoe", "-p+5") is the list's first word.
        if (!word_done) {
            // The attached value goes in afterwards because collectList() empties the list first.
            // It already is the first word, so no sign is allowed here: after "-p+5" a word "-6"
            // ends the list.
            collectList(false);
            list_.insert(list_.begin(), rest);
        } else {
            collectList(kind == SIGNED_LIST);
        }
    }
    if (letter) *letter = c;
    return c;
}
