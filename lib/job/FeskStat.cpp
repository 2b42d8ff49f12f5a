// A step's resource use on one machine and its stream form: the seven
// figures in the order of their field identifiers.
#include "job/FeskStat.h"

#include "sdo/ContextFactory.h"
#include "sdo/CvStream.h"

namespace {

// encode sends the figures in this order. A new figure needs a line here and a case in both fetch
// and do_insert; without the line it is never sent by encode.
const CV_Specification kFields[] = {
    CV_VarFeskStatCpuTotalUsage,
    CV_VarFeskStatCpuSnapshotUsage,
    CV_VarFeskStatRealMemorySnapshotUsage,
    CV_VarFeskStatRealMemoryHighWater,
    CV_VarFeskStatVirtualMemorySnapshotUsage,
    CV_VarFeskStatVirtualMemoryHighWater,
    CV_VarFeskStatLargePageMemorySnapshotUsage,
};

Context* allocate_record() { return new FeskStat; }

// The value passes through a long because that is what to_int64 fills, and int64_t need not be the
// same type. A failed conversion answers 0 and leaves the old figure as it was.
int insert_int64(Element* e, int64_t& into) {
    long value = 0;
    if (!e->to_int64(value)) return 0;
    into = value;
    return 1;
}

}  // namespace

void FeskStat::register_allocator() {
    // The static local makes the registration run once, on the first call, however often or from
    // however many threads this is called.
    static const bool registered = context_factory()->add_context_allocator(CV_FeskStatType, allocate_record) != 0;
    (void)registered;
}

// Stops at the first figure that cannot be routed, so after a 0 the stream may already hold part
// of the record.
int FeskStat::encode(CvStream& stream) {
    for (CV_Specification id : kFields)
        if (!route_variable(stream, id)) return 0;
    return 1;
}

// The element kind follows the member's width, int64 or int, and do_insert reads each figure back
// with the same pairing; change both together. An identifier that is none of the seven gives null.
Element* FeskStat::fetch(CV_Specification id) {
    switch (id) {
        case CV_VarFeskStatCpuTotalUsage: return Element::allocate_int64(cpu_total);
        case CV_VarFeskStatCpuSnapshotUsage: return Element::allocate_int(cpu_snapshot);
        case CV_VarFeskStatRealMemorySnapshotUsage: return Element::allocate_int(real_memory_snapshot);
        case CV_VarFeskStatRealMemoryHighWater: return Element::allocate_int64(real_memory_high_water);
        case CV_VarFeskStatVirtualMemorySnapshotUsage: return Element::allocate_int64(virtual_memory_snapshot);
        case CV_VarFeskStatVirtualMemoryHighWater: return Element::allocate_int64(virtual_memory_high_water);
        case CV_VarFeskStatLargePageMemorySnapshotUsage: return Element::allocate_int(large_page_memory_snapshot);
        default: return nullptr;
    }
}

int FeskStat::do_insert(CV_Specification id, Element* e) {
    // A null element and an unknown identifier both answer 0 and change no figure.
    if (!e) return 0;
    switch (id) {
        case CV_VarFeskStatCpuTotalUsage: return insert_int64(e, cpu_total);
        case CV_VarFeskStatCpuSnapshotUsage: return e->to_int(cpu_snapshot);
        case CV_VarFeskStatRealMemorySnapshotUsage: return e->to_int(real_memory_snapshot);
        case CV_VarFeskStatRealMemoryHighWater: return insert_int64(e, real_memory_high_water);
        case CV_VarFeskStatVirtualMemorySnapshotUsage: return insert_int64(e, virtual_memory_snapshot);
        case CV_VarFeskStatVirtualMemoryHighWater: return insert_int64(e, virtual_memory_high_water);
        case CV_VarFeskStatLargePageMemorySnapshotUsage: return e->to_int(large_page_memory_snapshot);
        default: return 0;
    }
}
