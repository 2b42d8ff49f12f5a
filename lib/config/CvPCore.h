#ifndef CV_CONFIG_CVPCORE_H
#define CV_CONFIG_CVPCORE_H

#include "config/ConfigContext.h"
#include "util/BitVector.h"
#include "util/ResourceAmount.h"

// One physical core of a machine: its sibling CPUs and the tasks using it,
// counted as a used amount over the virtual spaces. Built through
// allocate() (registerAlloc). A configuration object named after its
// machine.
class CvPCore : public ConfigContext {
public:
    using AllocFcn = CvPCore* (*)();

    CvPCore() = default;
    ~CvPCore() override = default;
    // Copies the core's data and name; the copy has references of its own.
    CvPCore(const CvPCore& o) : ConfigContext() { *this = o; }
    CvPCore& operator=(const CvPCore& o) {
        if (this == &o) return *this;
        name = o.name;
        cpus_ = o.cpus_;
        tasks_ = o.tasks_;
        return *this;
    }

    CV_Type sub_type() const override { return CV_CvPCoreType; }
    const char* type_name() const override { return "CvPCore"; }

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
