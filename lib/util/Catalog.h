#ifndef CV_UTIL_CATALOG_H
#define CV_UTIL_CATALOG_H

#include <cstdarg>

class string;

// User and log messages by catalog set and number. The catalog corv.cat is
// found through NLSPATH when it is set, else in the installed share
// directory. A missing catalog, a missing message, or a catalog text whose
// conversions do not match the default text's yields the default text.
const char* cv_catgets(int set, int number, const char* defaultText);

// Formats a catalog message (positional arguments such as %1$s allowed).
string& cv_catmsg(string& out, int set, int number, const char* defaultFmt, ...);
string& cv_vcatmsg(string& out, int set, int number, const char* defaultFmt, va_list ap);

// Forgets the open catalog so that the next look-up opens it again.
void cv_catalog_reset();

// True when both printf formats take the same conversions in the same order.
bool cv_formats_compatible(const char* a, const char* b);

#endif
