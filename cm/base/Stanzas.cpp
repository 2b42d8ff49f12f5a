/*
 * Resolves a stanza or sub-stanza by trying the given name first and "default" second; a null name
 * is tolerated, while a null parent stanza answers null without any look-up.
 */
#include "Stanzas.h"

#include "util/Printer.h"

CvConfig* find_stanza_or_default(const char* name, CV_Type type) {
    if (CvConfig* own = CvConfig::find_stanza(string(name ? name : ""), type)) return own;
    return CvConfig::get_stanza(string("default"), type);
}

CvConfig* find_substanza_or_default(CvConfig* stanza, const char* name, CV_Type type) {
    if (!stanza) return nullptr;
    if (CvConfig* own = stanza->find_substanza(string(name ? name : ""), type)) return own;
    return stanza->get_substanza(string("default"), type);
}

void stanza_missing(const char* message) {
    dprintfx(D_ALWAYS, "%s", message);
    cvexcept("%s", message);
}
