#ifndef CV_JOB_RESOURCEREQFUNCTOR_H
#define CV_JOB_RESOURCEREQFUNCTOR_H

#include "util/string.h"

class CvResourceReq;

// What a walk over resource requirements calls for each requirement; its
// answer says whether the requirement counts for the walk. Functors are
// built on the stack and never deleted through this base, which is why its
// destructor is protected and not virtual.
class ResourceReqFunctor {
public:
    ResourceReqFunctor() = default;
    explicit ResourceReqFunctor(const string& name) : _name(name) {}

    virtual bool operator()(CvResourceReq* requirement) = 0;

    string _name;

protected:
    ~ResourceReqFunctor() = default;
    ResourceReqFunctor(const ResourceReqFunctor&) = default;
    ResourceReqFunctor& operator=(const ResourceReqFunctor&) = default;
};

#endif
