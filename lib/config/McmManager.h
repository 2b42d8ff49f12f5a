#ifndef CV_CONFIG_MCMMANAGER_H
#define CV_CONFIG_MCMMANAGER_H

#include <memory>
#include <vector>

#include "config/CpuUsage.h"
#include "config/CvAdapter.h"
#include "config/CvConfig.h"
#include "config/CvMcm.h"
#include "config/RSetReq.h"

class CpuManager;

// The multi-chip modules of a machine, in the order the startd reported
// them; the manager owns them. Built through allocate() (registerAlloc). A
// configuration object named after its machine; it reports the CPU
// manager's type.
class McmManager : public CvConfig {
public:
    using AllocFcn = McmManager* (*)();
    using iterator = int;

    McmManager() = default;
    ~McmManager() override = default;
    // Copies hold copies of the modules (and the name).
    McmManager(const McmManager& o);
    McmManager& operator=(const McmManager& o);

    CV_Type sub_type() const override { return CV_CpuManagerType; }
    const char* type_name() const override { return "McmManager"; }

    static void registerAlloc(AllocFcn fn) { alloc_fcn_ = fn; }
    static McmManager* allocate() { return alloc_fcn_ ? alloc_fcn_() : new McmManager; }

    // Takes ownership of `mcm`.
    void addMcm(CvMcm* mcm) { mcms_.emplace_back(mcm); }
    int mcmCount() const { return static_cast<int>(mcms_.size()); }
    CvMcm* getFirstMCM(iterator& it) const {
        it = 0;
        return getNextMCM(it);
    }
    CvMcm* getNextMCM(iterator& it) const { return it < mcmCount() ? mcms_[it++].get() : nullptr; }

    // Places up to `max_ins` tasks of `req.cpusPerTask` CPUs on the modules,
    // with the free CPUs of `cpu_mgr` at `when`, outside the module
    // `exclude` (null: none). A required memory affinity keeps a task in one
    // module, a required adapter affinity wants a module with a ready
    // adapter of the request's network; placement accumulates (fills each
    // module in turn) unless it distributes (one task per module in turn).
    // Appends one usage per placed task to `usages`; `ins_met` is the tasks
    // placed, `pref_level` 0 when every preference was met, else 1.
    // Answers 0 when at least `min_ins` were placed, else -1 when they would
    // fit on the idle machine, -2 when never.
    virtual int check_usage(const McmReq& req, int min_ins, int max_ins, std::vector<RSetUsage*>& usages,
                            const CvMcm* exclude, CvAdapter::_can_service_when when, const CpuManager* cpu_mgr,
                            int& ins_met, int& pref_level) const;

protected:
    std::vector<std::unique_ptr<CvMcm>> mcms_;

private:
    static AllocFcn alloc_fcn_;
};

#endif
