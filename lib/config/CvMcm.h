#ifndef CV_CONFIG_CVMCM_H
#define CV_CONFIG_CVMCM_H

#include <vector>

#include "util/BitVector.h"
#include "util/ResourceAmount.h"
#include "util/string.h"

class CvMachine;
class CvSwitchAdapter;

// One multi-chip module of a machine: its CPUs, the switch adapters attached
// to it (the machine owns them) and the tasks using it, counted as a used
// amount over the virtual spaces. Built through allocate() so that a program
// makes its own subclass (registerAlloc).
class CvMcm {
public:
    using AllocFcn = CvMcm* (*)();

    CvMcm() = default;
    virtual ~CvMcm() = default;
    CvMcm(const CvMcm&) = default;
    CvMcm& operator=(const CvMcm&) = default;

    static void registerAlloc(AllocFcn fn) { alloc_fcn_ = fn; }
    static CvMcm* allocate() { return alloc_fcn_ ? alloc_fcn_() : new CvMcm; }

    virtual operator string() const { return cpus_.output_short_vector(); }

    const BitArray& cpus() const { return cpus_; }
    void cpus(const BitArray& c) { cpus_ = c; }
    CvMachine* machine() const { return machine_; }
    void machine(CvMachine* m) { machine_ = m; }
    const std::vector<CvSwitchAdapter*>& adapters() const { return adapters_; }
    void attachAdapter(CvSwitchAdapter* a) { adapters_.push_back(a); }
    void detachAdapters() { adapters_.clear(); }
    ResourceAmount<int>& tasks() { return tasks_; }
    const ResourceAmount<int>& tasks() const { return tasks_; }

protected:
    BitArray cpus_;
    CvMachine* machine_ = nullptr;
    std::vector<CvSwitchAdapter*> adapters_;
    ResourceAmount<int> tasks_{ResourceAmount<int>::USED_CONNOTATION};

private:
    static AllocFcn alloc_fcn_;
};

#endif
