#ifndef CV_JOB_FESKSTAT_H
#define CV_JOB_FESKSTAT_H

#include <cstdint>

#include "sdo/Context.h"

// What one step uses on one machine, as its startd measures the step's
// processes: CPU time in seconds (total: the live processes and the ended
// ones they waited for; snapshot: the live processes alone) and memory in
// kilobytes (real and virtual now and at their highest, large pages now).
class FeskStat : public Context {
public:
    CV_Type sub_type() const override { return CV_FeskStatType; }
    const char* type_name() const override { return "FeskStat"; }
    int encode(CvStream& stream) override;
    Element* fetch(CV_Specification id) override;
    using Context::fetch;
    int do_insert(CV_Specification id, Element* element) override;

    // Makes received CV_FeskStatType contexts records of this class.
    static void register_allocator();

    int64_t cpu_total = 0;
    int cpu_snapshot = 0;
    int real_memory_snapshot = 0;
    int64_t real_memory_high_water = 0;
    int64_t virtual_memory_snapshot = 0;
    int64_t virtual_memory_high_water = 0;
    int large_page_memory_snapshot = 0;
};

#endif
