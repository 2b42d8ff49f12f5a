#ifndef CV_CONFIG_PCOREMANAGER_H
#define CV_CONFIG_PCOREMANAGER_H

#include <memory>
#include <vector>

#include "config/CpuUsage.h"
#include "config/CvAdapter.h"
#include "config/CvConfig.h"
#include "config/CvPCore.h"
#include "config/RSetReq.h"

// The physical cores of a machine, in the order the startd reported them;
// the manager owns them. Built through allocate() (registerAlloc). A
// configuration object named after its machine.
class PCoreManager : public CvConfig {
public:
    using AllocFcn = PCoreManager* (*)();
    using iterator = int;

    PCoreManager() = default;
    ~PCoreManager() override = default;
    // Copies hold copies of the cores (and the name).
    PCoreManager(const PCoreManager& o);
    PCoreManager& operator=(const PCoreManager& o);

    CV_Type sub_type() const override { return CV_PCoreManagerType; }
    const char* type_name() const override { return "PCoreManager"; }

    static void registerAlloc(AllocFcn fn) { alloc_fcn_ = fn; }
    static PCoreManager* allocate() { return alloc_fcn_ ? alloc_fcn_() : new PCoreManager; }

    void addPCore(CvPCore* core) { cores_.emplace_back(core); }
    int pcoreCount() const { return static_cast<int>(cores_.size()); }
    CvPCore* getFirstPCore(iterator& it) const {
        it = 0;
        return getNextPCore(it);
    }
    CvPCore* getNextPCore(iterator& it) const { return it < pcoreCount() ? cores_[it++].get() : nullptr; }

    // CPUs of the first core that has any; 0 when none has.
    int getSiblingCnt() const;

    // Gives each of up to `max_ins` tasks `req.pcoreCnt` whole cores that no
    // task uses at `when` (cores with a CPU of `mask` are skipped) and
    // appends one usage per task (one reference each). Answers the tasks
    // placed, 0 when fewer than `min_ins` fit; `pref_level` is 0.
    virtual int check_usage(const PCoreReq& req, int min_ins, int max_ins, std::vector<CpuUsage*>& usages,
                            const BitArray* mask, CvAdapter::_can_service_when when, int& pref_level) const;

protected:
    std::vector<std::unique_ptr<CvPCore>> cores_;

private:
    static AllocFcn alloc_fcn_;
};

#endif
