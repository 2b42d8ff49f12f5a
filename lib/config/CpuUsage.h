#ifndef CV_CONFIG_CPUUSAGE_H
#define CV_CONFIG_CPUUSAGE_H

#include <atomic>
#include <vector>

#include "fwork/RoutableContainer.h"
#include "util/BitVector.h"

// The CPUs one task, or one step on one machine, uses. Reference counted:
// the last rel_ref deletes it.
class CpuUsage {
public:
    CpuUsage() = default;
    explicit CpuUsage(const BitArray& cpus) : cpuBArray(cpus) {}

    int get_ref() { return ++refs_; }
    int rel_ref() {
        const int left = --refs_;
        if (left == 0) delete this;
        return left;
    }

    // The stream form: the CPU set's own.
    int route(CvStream& s) { return cpuBArray.route(s); }

    BitArray cpuBArray;

private:
    ~CpuUsage() = default;
    std::atomic<int> refs_{0};
};

// The CPU usages of a machine's tasks, one reference held on each.
using CpuUsageList = RoutablePtrContainer<std::vector<CpuUsage*>, CpuUsage>;

// One CPU usage chosen by a resource-set check, holding one reference on it.
class RSetUsage {
public:
    explicit RSetUsage(CpuUsage* usage) : usage_(usage) {
        if (usage_) usage_->get_ref();
    }
    ~RSetUsage() {
        if (usage_) usage_->rel_ref();
    }
    RSetUsage(const RSetUsage&) = delete;
    RSetUsage& operator=(const RSetUsage&) = delete;

    CpuUsage* cpuUsage() const { return usage_; }

private:
    CpuUsage* usage_;
};

#endif
