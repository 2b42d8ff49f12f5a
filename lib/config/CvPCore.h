#ifndef CV_CONFIG_CVPCORE_H
#define CV_CONFIG_CVPCORE_H

#include "util/BitVector.h"
#include "util/ResourceAmount.h"

// One physical core of a machine: its sibling CPUs and the tasks using it,
// counted as a used amount over the virtual spaces. Built through
// allocate() (registerAlloc).
class CvPCore {
public:
    using AllocFcn = CvPCore* (*)();

    CvPCore() = default;
    virtual ~CvPCore() = default;
    CvPCore(const CvPCore&) = default;
    CvPCore& operator=(const CvPCore&) = default;

    static void registerAlloc(AllocFcn fn) { alloc_fcn_ = fn; }
    static CvPCore* allocate() { return alloc_fcn_ ? alloc_fcn_() : new CvPCore; }

    const BitArray& cpus() const { return cpus_; }
    void cpus(const BitArray& c) { cpus_ = c; }
    ResourceAmount<int>& tasks() { return tasks_; }
    const ResourceAmount<int>& tasks() const { return tasks_; }

protected:
    BitArray cpus_;
    ResourceAmount<int> tasks_{ResourceAmount<int>::USED_CONNOTATION};

private:
    static AllocFcn alloc_fcn_;
};

#endif
