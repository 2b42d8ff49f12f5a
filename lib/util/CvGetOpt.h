#ifndef CV_UTIL_CVGETOPT_H
#define CV_UTIL_CVGETOPT_H

#include <string>
#include <vector>

// The option parser of the commands. The option string names each letter
// once, followed by what it takes:
//   nothing  a flag;
//   ":"      one value: the rest of the word (-Xvalue) or the next word;
//   "^"      a list: the words up to the next word that begins with "-";
//   "#"      a list whose first word may carry a sign ("-5", "+5"), so a
//            first word of "-" and digits belongs to the list;
//   "!%"     a list of "%"-categories, collected as "^" collects.
// A word "-" followed by letters is one or more options ("-lm" is -l, -m);
// a word that is no option, and the words after it up to the next option,
// come back as the letter '@' with the words in list(). A letter the string
// does not name comes back as itself with known() false, so that a command
// can print its usage. The parser copies nothing it is given: the words of
// list() point into the argument vector.
class CvGetOpt {
public:
    CvGetOpt(int argc, char** argv, const char* optstring);

    // 0 when the option string is well formed, else -1.
    int check_valid_optlist() const;
    // The next option letter (also stored in *letter), or -1 at the end.
    int next(int* letter);

    bool known() const { return known_; }
    // The value of a ":" option; null when it had none (the last word).
    const char* value() const { return value_; }
    // The words of a list option or of '@', ended by a null entry; the
    // array lives until the next call of next().
    char** list() { return list_.data(); }
    int listsize() const { return static_cast<int>(list_.size()) - 1; }
    void freelist() { list_.assign(1, nullptr); }

private:
    enum Kind { FLAG, VALUE, LIST, SIGNED_LIST, CATEGORY_LIST, UNKNOWN };
    Kind kindOf(char letter) const;
    bool isOptionWord(const char* word) const;
    void collectList(bool signed_first);

    int argc_;
    char** argv_;
    std::string optstring_;
    int index_ = 1;          // next word of argv
    int char_index_ = 0;     // next letter inside a word of flags, 0 when none
    bool known_ = true;
    const char* value_ = nullptr;
    std::vector<char*> list_{nullptr};
};

#endif
