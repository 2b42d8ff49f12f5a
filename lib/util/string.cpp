/*
 * Keeps a text whose length alone tells where it lives: below 12 characters inside the object,
 * from 12 on in a heap block whose address sits in the same bytes. Longer results are written into
 * a buffer from reserveFor and handed to adopt, which releases the old text, while plain copies go
 * through assign. Because len selects how text is read, the old text must be read and released
 * before either field takes its new value. The free functions at the end work on plain C texts,
 * with null standing for the empty one.
 */
#include "util/string.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "util/Printer.h"

string::string() : len(0) { text[0] = '\0'; }

// Delegating to the empty constructor first matters: assign releases the old text, and release
// needs a valid len to know that there is no heap block.
string::string(const char* s) : string() { if (s) assign(s, static_cast<int>(strlen(s))); }

string::string(const char* s, int n) : string() {
    // strnlen stops at a NUL or after n characters, so `s` needs no terminator and len does not
    // count past a NUL.
    if (s && n > 0) assign(s, static_cast<int>(strnlen(s, static_cast<size_t>(n))));
}

string::string(const string& other) : string() { assign(other.data(), other.len); }

// A heap text changes hands with its address; the other string is left empty.
string::string(string&& other) noexcept : string() {
    // A short text is copied and the source keeps it; just the heap case below empties the source.
    if (other.isInline()) {
        memcpy(text, other.text, static_cast<size_t>(other.len) + 1);
        len = other.len;
    } else {
        memcpy(text, other.text, sizeof(char*));
        len = other.len;
        // With len at 0 the source counts as inline, so its destructor does not free the block
        // that now belongs to this string.
        other.text[0] = '\0';
        other.len = 0;
    }
}

// The member sprintf, which formats into this string, not the C library's.
string::string(int value) : string() { sprintf("%d", value); }
string::string(long value) : string() { sprintf("%ld", value); }

string::~string() { release(); }

// Leaves a valid empty text, so a second call does no harm. isInline reads len, so the block has
// to be freed before len is cleared.
void string::release() {
    if (!isInline()) free(heapText());
    text[0] = '\0';
    len = 0;
}

// A heap result belongs to the caller until adopt takes it. The inside is offered only while the
// present text is inline too: otherwise those bytes hold the old block's address, and filling them
// would lose it.
char* string::reserveFor(int n) {
    if (n < kInline && isInline()) return text;
    char* buf = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
    if (!buf) cvexcept("out of memory for a text of %d characters", n);
    return buf;
}

void string::adopt(char* buf, int n) {
    if (buf == text) {
        len = n;
        return;
    }
    // A short text may not stay in a heap block, since a len below 12 makes data() read the
    // object's own bytes as characters.
    if (n < kInline) {
        char tmp[kInline];
        memcpy(tmp, buf, static_cast<size_t>(n) + 1);
        free(buf);
        release();
        memcpy(text, tmp, static_cast<size_t>(n) + 1);
        len = n;
        return;
    }
    release();
    // Comes after release, which still needs the old address from these bytes.
    memcpy(text, &buf, sizeof buf);
    len = n;
}

// `s` may point into this string's own text: it is copied before the old
// text goes.
void string::assign(const char* s, int n) {
    // 11 characters fill text[0] to text[10] with the NUL in text[11]; 12 go to the heap.
    if (n < kInline) {
        char tmp[kInline];
        memcpy(tmp, s, static_cast<size_t>(n));
        release();
        memcpy(text, tmp, static_cast<size_t>(n));
        text[n] = '\0';
        len = n;
        return;
    }
    char* buf = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
    if (!buf) cvexcept("out of memory for a text of %d characters", n);
    memcpy(buf, s, static_cast<size_t>(n));
    buf[n] = '\0';
    adopt(buf, n);
}

string& string::operator=(const string& other) {
    if (this != &other) assign(other.data(), other.len);
    return *this;
}

string& string::operator=(string&& other) noexcept {
    if (this == &other) return *this;
    if (other.isInline()) {
        assign(other.text, other.len);
    } else {
        release();
        memcpy(text, other.text, sizeof(char*));
        len = other.len;
        other.text[0] = '\0';
        other.len = 0;
    }
    return *this;
}

string& string::operator=(const char* s) {
    if (!s) s = "";
    assign(s, static_cast<int>(strlen(s)));
    return *this;
}

string& string::operator+=(const char* s) { return s ? append(s, static_cast<int>(strlen(s))) : *this; }

string& string::append(const char* s, int n) {
    if (!s || n <= 0) return *this;
    const int sum = len + n;
    // n is above 0, so a sum below 12 means the present text is inline as well and can grow in
    // place: 5 + 6 = 11 stays inside, 5 + 7 = 12 goes to the heap.
    if (sum < kInline) {
        memmove(text + len, s, static_cast<size_t>(n));
        text[sum] = '\0';
        len = sum;
        return *this;
    }
    // A longer text is made anew at its exact size, as every text is: a text
    // never holds more than a copy of it would. The old text and `s` (which
    // may lie in it) are read before the old text goes.
    char* buf = reserveFor(sum);
    memcpy(buf, data(), static_cast<size_t>(len));
    memcpy(buf + len, s, static_cast<size_t>(n));
    buf[sum] = '\0';
    adopt(buf, sum);
    return *this;
}

string& string::append_all(const string* parts, int count) {
    int sum = len;
    for (int i = 0; i < count; ++i) sum += parts[i].len;
    if (sum == len) return *this;
    // Every part is read before the old text goes: a part may be this string.
    char inside[kInline];
    char* buf = sum < kInline ? inside : reserveFor(sum);
    memcpy(buf, data(), static_cast<size_t>(len));
    // len keeps its old value until the end, so a part that is this string adds its original
    // characters: "ab" with the parts "c" and itself gives "abcab".
    int at = len;
    for (int i = 0; i < count; ++i) {
        memcpy(buf + at, parts[i].data(), static_cast<size_t>(parts[i].len));
        at += parts[i].len;
    }
    buf[sum] = '\0';
    if (buf == inside) {
        memcpy(text, inside, static_cast<size_t>(sum) + 1);
        len = sum;
    } else {
        adopt(buf, sum);
    }
    return *this;
}

string string::concatenation(const char* a, int na, const char* b, int nb) {
    string r;
    const int sum = na + nb;
    // r is new and inline, so a sum below 12 is written straight into it and adopt merely sets the
    // length.
    char* buf = r.reserveFor(sum);
    memcpy(buf, a, static_cast<size_t>(na));
    memcpy(buf + na, b, static_cast<size_t>(nb));
    buf[sum] = '\0';
    r.adopt(buf, sum);
    return r;
}

string operator+(const string& a, const string& b) { return string::concatenation(a.data(), a.len, b.data(), b.len); }
string operator+(const string& a, const char* b) {
    return string::concatenation(a.data(), a.len, b ? b : "", b ? static_cast<int>(strlen(b)) : 0);
}
string operator+(const char* a, const string& b) {
    return string::concatenation(a ? a : "", a ? static_cast<int>(strlen(a)) : 0, b.data(), b.len);
}

bool string::operator==(const string& o) const {
    return len == o.len && memcmp(data(), o.data(), static_cast<size_t>(len)) == 0;
}
bool string::operator==(const char* s) const { return strcmpx(data(), s) == 0; }
bool string::operator!=(const char* s) const { return strcmpx(data(), s) != 0; }
bool string::operator<(const string& o) const { return strcmp(data(), o.data()) < 0; }

int string::index(char c) const {
    const char* p = static_cast<const char*>(memchr(data(), c, static_cast<size_t>(len)));
    return p ? static_cast<int>(p - data()) : -1;
}

int string::find(const char* s, int from) const {
    // `from` may equal len: the search then sees the empty rest, where only an empty `s` is found,
    // at len.
    if (!s || from < 0 || from > len) return -1;
    const char* p = strstr(data() + from, s);
    return p ? static_cast<int>(p - data()) : -1;
}

// Runs of separators count as one and leading ones are skipped, so no word is empty: in "::a::b"
// word 2 for ':' is "b". A count of 0 or less matches no word and gives the empty string.
string string::strcut(char sep, int count) const {
    int word = 0;
    int i = 0;
    while (i < len) {
        while (i < len && data()[i] == sep) ++i;
        if (i >= len) break;
        int start = i;
        while (i < len && data()[i] != sep) ++i;
        if (++word == count) return string(data() + start, i - start);
    }
    return string();
}

string string::substr(int pos, int n) const {
    // A negative start moves to 0 without shortening n: substr(-2, 3) gives the first 3
    // characters.
    if (pos < 0) pos = 0;
    if (pos >= len || n <= 0) return string();
    // Compared by subtraction because pos + n could overflow for a huge n.
    if (n > len - pos) n = len - pos;
    return string(data() + pos, n);
}

string& string::strip() {
    int b = 0;
    int e = len;
    while (b < e && isspace(static_cast<unsigned char>(data()[b]))) ++b;
    while (e > b && isspace(static_cast<unsigned char>(data()[e - 1]))) --e;
    // An all-blank text ends with b == e and becomes empty; an unchanged one is not copied.
    if (b != 0 || e != len) *this = string(data() + b, e - b);
    return *this;
}

string& string::replace(const char* from, const char* to) {
    // A null or empty `from` changes nothing; a null `to` just removes the occurrence.
    int at = (from && *from) ? find(from) : -1;
    if (at < 0) return *this;
    string r(data(), at);
    r += to;
    r += data() + at + strlen(from);
    return *this = static_cast<string&&>(r);
}

string& string::margin(int n) {
    if (n <= 0) return *this;
    string pad;
    for (int i = 0; i < n; ++i) pad += ' ';
    string r;
    for (int i = 0; i < len; ++i) {
        r += data()[i];
        // A break that ends the text gets no blanks: "x\ny\n" with n = 2 becomes "x\n  y\n".
        if (data()[i] == '\n' && i + 1 < len) r += pad;
    }
    return *this = static_cast<string&&>(r);
}

string& string::to_lower() {
    char* p = mutableData();
    // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
    for (int i = 0; i < len; ++i) p[i] = static_cast<char>(tolower(static_cast<unsigned char>(p[i])));
    return *this;
}

string& string::to_upper() {
    char* p = mutableData();
    for (int i = 0; i < len; ++i) p[i] = static_cast<char>(toupper(static_cast<unsigned char>(p[i])));
    return *this;
}

int string::sprintf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsprintf(fmt, ap);
    va_end(ap);
    return n;
}

// Formats twice: once to measure, once to write. The first pass uses up its va_list, so it runs on
// a copy. A format error empties the text and returns -1.
int string::vsprintf(const char* fmt, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n < 0) {
        *this = "";
        return -1;
    }
    // Written into a separate string, so an argument may point into this string's own text.
    string r;
    char* buf = r.reserveFor(n);
    vsnprintf(buf, static_cast<size_t>(n) + 1, fmt, ap);
    r.adopt(buf, n);
    *this = static_cast<string&&>(r);
    return n;
}

int strcmpx(const char* a, const char* b) { return strcmp(a ? a : "", b ? b : ""); }
int strncmpx(const char* a, const char* b, size_t n) { return strncmp(a ? a : "", b ? b : "", n); }
int stricmp(const char* a, const char* b) { return strcasecmp(a ? a : "", b ? b : ""); }

bool same_host_name(const char* a, const char* b) {
    a = a ? a : "";
    b = b ? b : "";
    if (strcasecmp(a, b) == 0) return true;
    const char* dot_a = strchr(a, '.');
    const char* dot_b = strchr(b, '.');
    // Both names have a dot or neither has, and they already differ: only a short name against a
    // full one can still match.
    if (!dot_a == !dot_b) return false;
    const char* full = dot_a ? a : b;
    const char* shortname = dot_a ? b : a;
    const size_t n = static_cast<size_t>((dot_a ? dot_a : dot_b) - full);
    // The length check stops a mere prefix from matching: "node1.x" has a first label of 5
    // characters, so "node1" matches and "node" does not.
    return strlen(shortname) == n && strncasecmp(full, shortname, n) == 0;
}
size_t strlenx(const char* s) { return s ? strlen(s) : 0; }

// The copy comes from strdup, so the caller owns it and releases it with free; null yields an
// allocated empty text.
char* strdupx(const char* s) {
    char* d = strdup(s ? s : "");
    if (!d) cvexcept("out of memory copying a text");
    return d;
}

string substr(const string& s, int pos, int n) { return s.substr(pos, n); }

string formatted(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    string out;
    // The returned length is dropped, so a format error shows up just as an empty text.
    out.vsprintf(fmt, ap);
    va_end(ap);
    return out;
}
