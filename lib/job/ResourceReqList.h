#ifndef CV_JOB_RESOURCEREQLIST_H
#define CV_JOB_RESOURCEREQLIST_H

#include "job/CvResourceReq.h"
#include "sdo/ContextList.h"

// The consumable-resource requirements of a task or a step, in the order
// they were asked for. The list counts a reference on each requirement.
class ResourceReqList : public ContextList<CvResourceReq> {
public:
    ResourceReqList() = default;

    // The requirement of that name (letter case ignored) with `level`
    // selected, or null. The walk stops at a link without a requirement.
    // Selecting the level changes the requirement, not the list.
    CvResourceReq* getResourceReq(const char* name, int level = 0) const;
    // Appends a new requirement of `amount` and answers it.
    CvResourceReq* add(const string& name, unsigned long amount);

    // Whether the list holds nothing and would write what a new list
    // writes: the owner that kept it may keep no list instead.
    bool isBlank() const { return list.size() == 0 && owner == 0 && locate == 0 && _refcnt; }
};

#endif
