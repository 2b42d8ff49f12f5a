#ifndef CV_CONFIG_CVMCM_H
#define CV_CONFIG_CVMCM_H

#include <vector>

#include "config/ConfigContext.h"
#include "util/BitVector.h"
#include "util/ResourceAmount.h"
#include "util/string.h"

class CvMachine;
class CvSwitchAdapter;

// One multi-chip module of a machine: its CPUs, the switch adapters attached
// to it (the machine owns them) and the tasks using it, counted as a used
// amount over the virtual spaces. Built through allocate() so that a program
// makes its own subclass (registerAlloc). A configuration object named
// after its machine.
class CvMcm : public ConfigContext {
public:
    using AllocFcn = CvMcm* (*)();

    CvMcm() = default;
    ~CvMcm() override = default;
    // Copies the module's data and name; the copy has references of its own.
    CvMcm(const CvMcm& o) : ConfigContext() { *this = o; }
    CvMcm& operator=(const CvMcm& o) {
        if (this == &o) return *this;
        name = o.name;
        cpus_ = o.cpus_;
        machine_ = o.machine_;
        adapters_ = o.adapters_;
        tasks_ = o.tasks_;
        return *this;
    }

    CV_Type sub_type() const override { return CV_McmType; }
    const char* type_name() const override { return "CvMcm"; }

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
