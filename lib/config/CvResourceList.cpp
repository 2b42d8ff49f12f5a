/*
 * Keeps an owned list of consumable resources and parses the words that configure them. Lookup has
 * a side effect: it switches the resource it finds to the level asked for, so later calls on that
 * pointer work in that context.
 */
#include "config/CvResourceList.h"

#include <cerrno>
#include <cstdlib>

CvResource* CvResourceList::addResource(const string& name, unsigned long total) {
    auto* resource = new CvResource(name, total);
    cursor_t at = nullptr;
    resources.insert_last(resource, at);
    return resource;
}

CvResource* CvResourceList::getResource(const string& name, int level) {
    // Refused here because set_mpl_id ignores a negative level, and the caller would get the
    // resource still in its old context.
    if (level < 0) return nullptr;
    for (CvResource* resource : resources) {
        if (stricmp(resource->name().data(), name.data()) != 0) continue;
        resource->set_mpl_id(level);
        return resource;
    }
    return nullptr;
}

void CvResourceList::clearResourceList() {
    while (CvResource* resource = resources.delete_first()) delete resource;
}

bool CvResourceList::parseWord(const string& text, bool all_allowed, Word& out) {
    const int open = text.index('(');
    const int length = text.length();
    // For "Mem(500)" open is 3 and length is 8, so inner takes 8 - 3 - 2 = 3 characters; "Mem()"
    // and "(500)" fail here.
    if (open <= 0 || length < open + 3 || text.data()[length - 1] != ')') return false;
    const string inner = text.substr(open + 1, length - open - 2);
    out.name = text.substr(0, open);
    out.total = 0;
    out.all = stricmp(inner.data(), "ALL") == 0;
    if (out.all) return all_allowed;
    // strtoull would accept leading blanks or a sign, and would turn -5 into a huge total.
    if (inner.data()[0] < '0' || inner.data()[0] > '9') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long total = std::strtoull(inner.data(), &end, 10);
    if (errno || !end || *end) return false;
    out.total = static_cast<unsigned long>(total);
    return true;
}
