#ifndef CV_UTIL_APPENDDECIMAL_H
#define CV_UTIL_APPENDDECIMAL_H

// A number's decimal form appended to a text as printf's %d (or %lu) writes
// it, without a format string: for texts composed on the scheduler's hot
// paths, where formatting costs more than the rest of the text.

#include <charconv>

// Text: std::string or our string (anything with += const char*).
template <class Text, class Number>
void append_decimal(Text& out, Number value) {
    char digits[24];   // a 64-bit value's 20 digits, its sign and the end
    *std::to_chars(digits, digits + sizeof digits - 1, value).ptr = '\0';
    out += digits;
}

#endif
