/*
 * Looks up message texts in a catalog that is opened at the first look-up and kept behind a mutex,
 * and formats them into the caller's string. The arguments are passed to suit the default text, so
 * a catalog text replaces it only when both have the same conversion letters in the same order.
 */
#include "util/Catalog.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nl_types.h>

#include "util/string.h"

#ifndef CORV_CATALOG_DIR
#define CORV_CATALOG_DIR "/usr/local/share/corvane"
#endif

namespace {

std::mutex g_catMtx;
nl_catd g_cat = reinterpret_cast<nl_catd>(-1);
bool g_opened = false;

nl_catd catalog() {
    std::lock_guard<std::mutex> g(g_catMtx);
    if (!g_opened) {
        // Set before catopen(), so a failed open is remembered too: later look-ups get the default
        // text without another try until cv_catalog_reset().
        g_opened = true;
        const char* nlspath = getenv("NLSPATH");
        g_cat = (nlspath && *nlspath) ? catopen("corv.cat", NL_CAT_LOCALE)
                                      : catopen(CORV_CATALOG_DIR "/corv.cat", NL_CAT_LOCALE);
    }
    return g_cat;
}

// The conversion letters of a printf format, in order ("%1$s %d" -> "sd").
std::string conversions(const char* fmt) {
    std::string out;
    for (const char* p = fmt; *p; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') continue;
        while (*p && !strchr("diouxXeEfFgGaAcspn", *p)) ++p;
        // A format that ends inside a conversion leaves p on the terminator; going round again
        // would step past it.
        if (!*p) break;
        out += *p;
    }
    return out;
}

}  // namespace

bool cv_formats_compatible(const char* a, const char* b) { return conversions(a) == conversions(b); }

const char* cv_catgets(int set, int number, const char* defaultText) {
    nl_catd cat = catalog();
    if (cat == reinterpret_cast<nl_catd>(-1)) return defaultText;
    const char* text = catgets(cat, set, number, defaultText);
    if (!text || !cv_formats_compatible(text, defaultText)) return defaultText;
    return text;
}

string& cv_vcatmsg(string& out, int set, int number, const char* defaultFmt, va_list ap) {
    out.vsprintf(cv_catgets(set, number, defaultFmt), ap);
    return out;
}

string& cv_catmsg(string& out, int set, int number, const char* defaultFmt, ...) {
    va_list ap;
    va_start(ap, defaultFmt);
    cv_vcatmsg(out, set, number, defaultFmt, ap);
    va_end(ap);
    return out;
}

void cv_catalog_reset() {
    std::lock_guard<std::mutex> g(g_catMtx);
    // catclose() ends the life of texts catgets() returned from this catalog, so none may still be
    // in use here.
    if (g_opened && g_cat != reinterpret_cast<nl_catd>(-1)) catclose(g_cat);
    g_cat = reinterpret_cast<nl_catd>(-1);
    g_opened = false;
}
