#include "config/CvResourceList.h"

CvResource* CvResourceList::addResource(const string& name, unsigned long total) {
    auto* resource = new CvResource(name, total);
    cursor_t at = nullptr;
    resources.insert_last(resource, at);
    return resource;
}

CvResource* CvResourceList::getResource(const string& name, int level) {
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
