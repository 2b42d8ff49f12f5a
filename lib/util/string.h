#ifndef CV_UTIL_STRING_H
#define CV_UTIL_STRING_H

#include <cstdarg>
#include <cstddef>

// The core library's text type, 16 bytes. Short texts (up to 11 characters:
// names, classes, short paths) live inside the object; longer ones on the
// heap, the object then holding the text's address where a short text would
// be. data() is always a NUL-terminated text.
class string {
public:
    static constexpr int kInline = 12;

    string();
    string(const char* s);
    string(const char* s, int n);
    string(const string& other);
    string(string&& other) noexcept;
    explicit string(int value);
    explicit string(long value);
    ~string();

    string& operator=(const string& other);
    string& operator=(string&& other) noexcept;
    string& operator=(const char* s);

    string& operator+=(const string& other) { return append(other.data(), other.len); }
    string& operator+=(const char* s);
    string& operator+=(char c) { return c ? append(&c, 1) : *this; }   // a NUL ends the text: nothing to add
    // Appends the first n characters of s (none of them a NUL), which may
    // lie in this string's own text. The text is made anew at its exact new
    // size, as every text is: a text of many parts is made with append_all.
    string& append(const char* s, int n);
    // Appends the `count` texts from `parts` (one of which may be this
    // string) with one allocation at most, however many there are.
    string& append_all(const string* parts, int count);
    friend string operator+(const string& a, const string& b);
    friend string operator+(const string& a, const char* b);
    friend string operator+(const char* a, const string& b);

    const char* data() const { return isInline() ? text : heapText(); }
    const char* c_str() const { return data(); }
    operator const char*() const { return data(); }
    int length() const { return len; }
    bool empty() const { return len == 0; }
    char operator[](int i) const { return data()[i]; }

    bool operator==(const string& o) const;
    bool operator==(const char* s) const;
    bool operator!=(const string& o) const { return !(*this == o); }
    bool operator!=(const char* s) const;
    bool operator<(const string& o) const;
    bool operator>(const string& o) const { return o < *this; }
    bool operator<=(const string& o) const { return !(o < *this); }
    bool operator>=(const string& o) const { return !(*this < o); }

    // Position of the first occurrence of `c` or of `s`, or -1.
    int index(char c) const;
    int find(const char* s, int from = 0) const;
    bool contains(const char* s) const { return find(s) >= 0; }

    // The `count`th word (counted from 1) of the words separated by `sep`,
    // or the empty string when there are fewer words.
    string strcut(char sep, int count) const;
    // Characters [pos, pos+n) (clipped to the text).
    string substr(int pos, int n) const;
    // Removes leading and trailing white space; returns *this.
    string& strip();
    // Replaces the first occurrence of `from` by `to`; returns *this.
    string& replace(const char* from, const char* to);
    // Puts `n` blanks after every line break that is followed by more text.
    string& margin(int n);
    string& to_lower();
    string& to_upper();

    // printf-style formatting into this string; returns the new length.
    int sprintf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    int vsprintf(const char* fmt, va_list ap);

private:
    bool isInline() const { return len < kInline; }
    char* heapText() const {
        char* p;
        __builtin_memcpy(&p, text, sizeof p);
        return p;
    }
    char* mutableData() { return isInline() ? text : heapText(); }
    // Takes `buf` (from reserveFor(n), holding n characters and the NUL) as
    // the text, the old one released.
    void adopt(char* buf, int n);
    void assign(const char* s, int n);
    void release();
    char* reserveFor(int n);   // makes room for a text of n characters: the inside or the heap
    // a + b, made with one allocation at most.
    static string concatenation(const char* a, int na, const char* b, int nb);

    // The text itself, or (len >= kInline) the address of the heap text,
    // aligned as an address so that leak checkers scanning memory see it.
    alignas(char*) char text[kInline];
    int len;
};

static_assert(sizeof(string) == 16, "a queued step holds many texts: a string stays 16 bytes");

// Text helpers of the core library. Each accepts null pointers, which compare
// as the empty text.
int strcmpx(const char* a, const char* b);
int strncmpx(const char* a, const char* b, size_t n);
int stricmp(const char* a, const char* b);
char* strdupx(const char* s);
size_t strlenx(const char* s);
// The part of `s` from `pos` for `n` characters.
string substr(const string& s, int pos, int n);
// The printf form of `fmt` and its arguments as a new text.
string formatted(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Two host names name the same host: equal ignoring case, or one is the
// other's first label (a short name against a full one).
bool same_host_name(const char* a, const char* b);

#endif
