// The library's core choice: whole cores that no task uses at the moment
// asked about, in the reported order.
#include "config/PCoreManager.h"

CvPCore::AllocFcn CvPCore::alloc_fcn_ = nullptr;
PCoreManager::AllocFcn PCoreManager::alloc_fcn_ = nullptr;

PCoreManager::PCoreManager(const PCoreManager& o) : CvConfig() { *this = o; }

PCoreManager& PCoreManager::operator=(const PCoreManager& o) {
    // Without this, assigning a manager to itself would clear the cores before copying them.
    if (this == &o) return *this;
    name = o.name;
    cores_.clear();
    for (const auto& c : o.cores_) {
        CvPCore* copy = CvPCore::allocate();
        *copy = *c;
        cores_.emplace_back(copy);
    }
    return *this;
}

int PCoreManager::getSiblingCnt() const {
    for (const auto& c : cores_)
        if (c->cpus().anySet()) return c->cpus().ones();
    return 0;
}

namespace {

int tasksAt(const CvPCore& core, CvAdapter::_can_service_when when) {
    // The ideal case assumes an idle machine, so the task counts are ignored; NOW reads the real
    // count and other moments the virtual one.
    if (when == CvAdapter::IDEAL) return 0;
    return when == CvAdapter::NOW ? core.tasks().getReal() : core.tasks().getVirtual();
}

}  // namespace

int PCoreManager::check_usage(const PCoreReq& req, int min_ins, int max_ins, std::vector<CpuUsage*>& usages,
                              const BitArray* mask, CvAdapter::_can_service_when when, int& pref_level) const {
    pref_level = 0;
    const int per_task = req.pcoreCnt > 0 ? req.pcoreCnt : 1;
    std::vector<const CvPCore*> free_cores;
    for (const auto& c : cores_) {
        // A single task rules out the whole core, however many of its CPUs are idle.
        if (!c->cpus().anySet() || tasksAt(*c, when) > 0) continue;
        if (mask) {
            BitArray overlap = c->cpus();
            overlap &= *mask;
            if (overlap.anySet()) continue;
        }
        free_cores.push_back(c.get());
    }
    // With 7 free cores and 2 per task, 3 tasks fit; a max_ins of 2 lowers that to 2, and a
    // min_ins of 3 then answers 0 with usages untouched.
    const int fit = static_cast<int>(free_cores.size()) / per_task;
    const int tasks = fit < max_ins ? fit : max_ins;
    if (tasks < min_ins || tasks <= 0) return 0;
    for (int t = 0; t < tasks; t++) {
        auto* usage = new CpuUsage;
        usage->get_ref();
        // Task t takes the free cores from t * per_task on, so no two tasks share one: at 2 per
        // task, task 1 gets free cores 2 and 3.
        for (int k = 0; k < per_task; k++) usage->cpuBArray |= free_cores[t * per_task + k]->cpus();
        usages.push_back(usage);
    }
    return tasks;
}
