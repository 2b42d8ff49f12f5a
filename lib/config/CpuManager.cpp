// The CPU manager's base: the CPU sets and the library's CPU choice, which
// takes the lowest free CPUs for each task in turn.
#include "config/CpuManager.h"

CpuManager::AllocFcn CpuManager::alloc_fcn_ = nullptr;

CpuManager::CpuManager() : all_cpus_(0, 0) {}

void CpuManager::setCpus(const BitArray& cpus) {
    all_cpus_ = cpus;
    // The used sets must span the same CPU numbers as the machine's set, because they are
    // subtracted from it.
    used_.resize(cpus.size());
}

BitArray CpuManager::availCpusBArray() const {
    BitArray free_cpus = all_cpus_;
    free_cpus -= used_.getReal();
    return free_cpus;
}

BitArray CpuManager::usedAt(CvAdapter::_can_service_when when) const {
    if (when == CvAdapter::IDEAL) return BitArray(0, 0);
    if (when == CvAdapter::NOW) return used_.getReal();
    // Every other moment counts a CPU as used if it is taken in the virtual spaces or right now.
    BitArray used = used_.getVirtual();
    used |= used_.getReal();
    return used;
}

int CpuManager::check_usage(int cpus_per_task, int min_ins, int max_ins, std::vector<CpuUsage*>& usages,
                            const BitArray* mask, CvAdapter::_can_service_when when) const {
    if (cpus_per_task < 1) return max_ins;
    BitArray free_cpus = all_cpus_;
    free_cpus -= usedAt(when);
    if (mask) free_cpus -= *mask;
    // With 7 free CPUs and 2 per task, fit is 3: a max_ins of 5 gives 3 tasks, while a min_ins of
    // 4 gives 0.
    const int fit = free_cpus.ones() / cpus_per_task;
    const int tasks = fit < max_ins ? fit : max_ins;
    if (tasks < min_ins || tasks <= 0) return 0;
    int cpu = free_cpus.firstSet();
    for (int t = 0; t < tasks; t++) {
        auto* usage = new CpuUsage;
        usage->get_ref();
        // The cursor carries on from task to task, so no CPU is given twice: free CPUs 0, 2, 3, 5
        // at two per task become {0, 2} and {3, 5}.
        for (int k = 0; k < cpus_per_task; k++, cpu = free_cpus.nextSet(cpu + 1)) usage->cpuBArray += cpu;
        usages.push_back(usage);
    }
    return tasks;
}
