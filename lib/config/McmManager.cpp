// The library's module choice. Modules are taken in the reported order; a
// task's CPUs are the lowest free CPUs of its module (or, without a required
// memory affinity, of the modules from its own on).
#include "config/McmManager.h"

#include "config/CpuManager.h"
#include "config/CvSwitchAdapter.h"

CvMcm::AllocFcn CvMcm::alloc_fcn_ = nullptr;
McmManager::AllocFcn McmManager::alloc_fcn_ = nullptr;

// The base is default-constructed and the assignment below does the whole copy, so both share one
// path.
McmManager::McmManager(const McmManager& o) : CvConfig() { *this = o; }

McmManager& McmManager::operator=(const McmManager& o) {
    // The self-check keeps clear() from destroying the very modules about to be copied.
    if (this == &o) return *this;
    name = o.name;
    mcms_.clear();
    for (const auto& m : o.mcms_) {
        CvMcm* copy = CvMcm::allocate();
        *copy = *m;
        mcms_.emplace_back(copy);
    }
    return *this;
}

namespace {

bool hasAdapterFor(const CvMcm& mcm, const McmReq& req) {
    for (CvSwitchAdapter* a : mcm.adapters())
        if (a && (!req.adpReq || a->serves(req.adpReq->adapter))) return a->isReady();
    return false;
}

// Takes `n` CPUs of `free_cpus` within `within` into `usage`.
bool takeCpus(BitArray& free_cpus, const BitArray& within, int n, BitArray& usage) {
    BitArray candidates = free_cpus;
    candidates &= within;
    // Checked before anything is taken, so a failed call leaves free_cpus and usage as they were
    // and the caller can try the next module with the same set.
    if (candidates.ones() < n) return false;
    int cpu = candidates.firstSet();
    for (int k = 0; k < n; k++, cpu = candidates.nextSet(cpu + 1)) {
        usage += cpu;
        free_cpus.clear(cpu);
    }
    return true;
}

}  // namespace

int McmManager::check_usage(const McmReq& req, int min_ins, int max_ins, std::vector<RSetUsage*>& usages,
                            const CvMcm* exclude, CvAdapter::_can_service_when when, const CpuManager* cpu_mgr,
                            int& ins_met, int& pref_level) const {
    ins_met = 0;
    pref_level = 0;
    const int per_task = req.cpusPerTask > 0 ? req.cpusPerTask : 1;
    // Without a CPU manager the free set is empty, so no task can be placed, while the idle
    // capacity below is still counted.
    BitArray free_cpus = cpu_mgr ? cpu_mgr->cpus() : BitArray(0, 0);
    if (cpu_mgr) free_cpus -= cpu_mgr->usedAt(when);
    std::vector<const CvMcm*> eligible;
    int idle_capacity = 0;
    for (const auto& m : mcms_) {
        if (m.get() == exclude) continue;
        const bool adapter_ok = hasAdapterFor(*m, req);
        if (req.sniAffinity == MCM_SNI_REQ && !adapter_ok) continue;
        if (req.sniAffinity == MCM_SNI_PREF && !adapter_ok) pref_level = 1;
        eligible.push_back(m.get());
        // Counts all CPUs of the module, busy ones too, rounded down per module: 8 CPUs at 3 per
        // task add 2. Only the choice between -1 and -2 uses it.
        idle_capacity += m->cpus().ones() / per_task;
    }
    const bool one_module = req.memAffinity == MCM_MEM_REQ;
    std::vector<BitArray> chosen;
    size_t next = 0;
    while (static_cast<int>(chosen.size()) < max_ins && !eligible.empty()) {
        bool placed = false;
        // The search starts at next, which stays 0 unless tasks are distributed. With two free
        // modules of 4 CPUs and 2 CPUs per task, four tasks go to modules 0, 0, 1, 1 when
        // accumulating and 0, 1, 0, 1 when distributing.
        for (size_t tried = 0; tried < eligible.size() && !placed; tried++) {
            const size_t k = (next + tried) % eligible.size();
            BitArray usage(0, 0);
            if (takeCpus(free_cpus, eligible[k]->cpus(), per_task, usage)) {
                chosen.push_back(usage);
                placed = true;
                if (req.taskPlacement == MCM_DISTRIBUTE) next = k + 1;
            }
        }
        // No single eligible module has enough free CPUs left, so the task may span them: one free
        // CPU in each of two modules serves a two-CPU task.
        if (!placed && !one_module) {
            BitArray anywhere(0, 0);
            for (const CvMcm* m : eligible) anywhere |= m->cpus();
            BitArray usage(0, 0);
            if (!takeCpus(free_cpus, anywhere, per_task, usage)) break;
            if (req.memAffinity == MCM_MEM_PREF) pref_level = 1;
            chosen.push_back(usage);
            placed = true;
        }
        if (!placed) break;
    }
    // Usages are built only after this test, so a refusal appends nothing and leaves ins_met at 0.
    if (static_cast<int>(chosen.size()) < min_ins) return idle_capacity >= min_ins ? -1 : -2;
    ins_met = static_cast<int>(chosen.size());
    for (const BitArray& cpus : chosen) usages.push_back(new RSetUsage(new CpuUsage(cpus)));
    return 0;
}
