// What a startd report does to the machine's consumable resources: a
// ConsumableCpus configured with the ALL word takes the reported CPU count,
// and under the FESK workload manager the consumables the machine enforces
// are trimmed to what the startd reports.
#include <algorithm>

#include "base/SchedulerNotices.h"
#include "machines/cmMachine.h"
#include "config/CvCluster.h"
#include "util/Printer.h"

namespace {

void informScheduler(cmMachine* m) {
    if (SchedulerNotices* scheduler = base::scheduler()) scheduler->inform_changes(m);
}

void setTotal(CvResource* r, unsigned long total) {
    r->initial(total);
    r->markChanged();
}

// The cluster runs under the FESK workload manager when its configuration
// says so (FESK = true).
bool clusterRunsUnderFesk() {
    CvCluster* cluster = CvConfig::this_cluster;
    return cluster && cluster->get_fesk();
}

// Lowers `name` to `limit` when the report leaves less than its total.
void lowerTo(cmMachine& m, const char* name, int64_t limit, const char* line) {
    CvResource* r = m.resources().resourceList().getResource(string(name), 0);
    if (!r || limit < 0 || static_cast<unsigned long>(limit) >= r->initial()) return;
    dprintfx(D_CM, line, static_cast<long long>(r->initial()), static_cast<long long>(limit));
    setTotal(r, static_cast<unsigned long>(limit));
}

}  // namespace

void cmMachine::adjustConsumableCpusAll() {
    if (!isConsumableCpusEnabled()) return;
    CvResource* cpus_res = resources().resourceList().getResource(string("ConsumableCpus"), 0);
    if (!cpus_res || !cpus_res->allWord()) return;
    const int reported = get_cpus();
    dprintfx(D_CM,
             "FESK(startdInfo): The ALL reserved word was specified. Setting initial resource value for "
             "ConsumableCpus to %d.\n",
             reported);
    dprintfx(D_CM, "FESK(startdInfo): ConsumableCpus(ALL) initial value= %d , Startd Reported value =%d \n",
             static_cast<int>(cpus_res->initial()), reported);
    if (cpus_res->initial() != static_cast<unsigned long>(reported)) informScheduler(this);
    setTotal(cpus_res, static_cast<unsigned long>(std::max(reported, 0)));
    admin_consumable_cpu = std::max(reported, 0);
}

void cmMachine::adjustEnforcedConsumables() {
    const MachineResources& r = resources();
    if (!clusterRunsUnderFesk() || !r.enforce_resources) return;
    // The cluster's configuration names no consumables of its own for the
    // workload manager to enforce: the machine's enforcement settings say
    // which it enforces.
    if (r.enforce_cpu) {
        CvResource* cpus_res = resources().resourceList().getResource(string("ConsumableCpus"), 0);
        const unsigned long target = static_cast<unsigned long>(std::max(std::min(admin_consumable_cpu, get_cpus()), 0));
        if (cpus_res && cpus_res->initial() != target) {
            dprintfx(D_CM,
                     "FESK(startdInfo): ConsumableCpus current value %d is different with the actual available "
                     "value Startd reported. Resetting to %d.\n",
                     static_cast<int>(cpus_res->initial()), static_cast<int>(target));
            informScheduler(this);
            setTotal(cpus_res, target);
        }
    }
    if (r.enforce_memory)
        // No setting chooses the total over the usable real memory: the
        // usable real memory is what can be handed out.
        lowerTo(*this, "ConsumableMemory", get_real_memory(),
                "FESK(startdInfo): ConsumableMemory initial value %lld is greater than Startd reported value. "
                "Resetting to %lld.\n");
    if (r.enforce_vmemory && resources().resourceList().getResource(string("ConsumableVirtualMemory"), 0)) {
        const int64_t real = get_total_real_memory();
        int64_t limit = real;
        if (get_swap_space() > 0) {
            limit = real + get_swap_space() / 1024;
            dprintfx(D_CM, "FESK(startdInfo): total real memory+large page(%lld) swap space(%lld) \n",
                     static_cast<long long>(real), static_cast<long long>(get_swap_space()));
        } else {
            dprintfx(D_CM, "FESK(startdInfo): total real memory+large page(%lld)\n", static_cast<long long>(real));
        }
        CvResource* vmem = resources().resourceList().getResource(string("ConsumableVirtualMemory"), 0);
        dprintfx(D_CM, "FESK(startdInfo): ConsumableVirtualMemory initial_vmemory=%lld, max consumable vmem=%lld \n",
                 static_cast<long long>(vmem->initial()), static_cast<long long>(limit));
        lowerTo(*this, "ConsumableVirtualMemory", limit,
                "FESK(startdInfo): ConsumableVirtualMemory initial value %lld is greater than Startd reported "
                "value.  Resetting to %lld.\n");
    }
    if (r.enforce_large_page_memory) {
        CvResource* lp = resources().resourceList().getResource(string("ConsumableLargePageMemory"), 0);
        if (!lp) return;
        const int64_t limit = (get_large_page_count() * get_large_page_size()) >> 20;
        dprintfx(D_CM, "FESK(startdInfo): ConsumableLargePageMemory initial lpmemory=%lld, max consumable lpmem=%lld \n",
                 static_cast<long long>(lp->initial()), static_cast<long long>(limit));
        lowerTo(*this, "ConsumableLargePageMemory", limit,
                "FESK(startdInfo): ConsumableLargePageMemory initial value %lld is greater than Startd reported "
                "value.  Resetting to %lld.\n");
    }
}
