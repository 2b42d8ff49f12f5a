/*
 * Finds and appends requirements by name; the walk runs from the front, so of two with one name
 * the earlier added is answered.
 */
#include "job/ResourceReqList.h"

CvResourceReq* ResourceReqList::getResourceReq(const char* name, int level) const {
    if (!name) return nullptr;
    for (CvResourceReq* req : list) {
        if (!req) break;
        if (stricmp(req->name().data(), name) != 0) continue;
        req->set_mpl_id(level);
        return req;
    }
    return nullptr;
}

CvResourceReq* ResourceReqList::add(const string& name, unsigned long amount) {
    auto* req = new CvResourceReq(name, amount);
    insert_last(req);
    return req;
}
