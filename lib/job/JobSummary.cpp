// A job queue summary record and its stream form: the name, then the
// running, pending, waiting, held and preempted counts.
#include "job/JobSummary.h"

#include "sdo/ContextFactory.h"
#include "sdo/CvStream.h"

namespace {

// The order matters twice: encode sends the fields in it, and routed_field uses it as an index. It
// must match the order of JobSummaryData, or a public identifier would read another field's value.
const CV_Specification kFields[] = {
    CV_VarJobSummaryName,         CV_VarJobSummaryRunningCount, CV_VarJobSummaryPendingCount,
    CV_VarJobSummaryWaitingCount, CV_VarJobSummaryHeldCount,    CV_VarJobSummaryPreemptedCount,
};

// The new record starts with an empty name and zero counts.
Context* allocate_record() { return new JobSummary; }

}  // namespace

void JobSummary::register_allocator() {
    // The static's initializer runs once, so repeated calls register the allocator a single time.
    static const bool registered = context_factory()->add_context_allocator(CV_JobSummaryType, allocate_record) != 0;
    (void)registered;
}

CV_Specification JobSummary::routed_field(int public_id) {
    if (public_id < CV_JobSummaryName || public_id > CV_JobSummaryPreemptedCount) return CV_VarEndOfContext;
    // The distance from the first public identifier is the index: 5302 - 5300 = 2 gives
    // CV_VarJobSummaryPendingCount. The range test above keeps the index within the six entries.
    return kFields[public_id - CV_JobSummaryName];
}

int JobSummary::count(int public_id) const {
    switch (routed_field(public_id)) {
        case CV_VarJobSummaryRunningCount: return running;
        case CV_VarJobSummaryPendingCount: return pending;
        case CV_VarJobSummaryWaitingCount: return waiting;
        case CV_VarJobSummaryHeldCount: return held;
        case CV_VarJobSummaryPreemptedCount: return preempted;
        // The name's identifier, 5300, ends here, as does CV_VarEndOfContext for a number out of
        // range.
        default: return 0;
    }
}

int JobSummary::encode(CvStream& stream) {
    // Each field's value comes from fetch by the same number, so a field added to the table needs
    // a case in fetch and in do_insert too.
    for (CV_Specification id : kFields)
        if (!route_variable(stream, id)) return 0;
    return 1;
}

Element* JobSummary::fetch(CV_Specification id) {
    switch (id) {
        case CV_VarJobSummaryName: return Element::allocate_string(name);
        case CV_VarJobSummaryRunningCount: return Element::allocate_int(running);
        case CV_VarJobSummaryPendingCount: return Element::allocate_int(pending);
        case CV_VarJobSummaryWaitingCount: return Element::allocate_int(waiting);
        case CV_VarJobSummaryHeldCount: return Element::allocate_int(held);
        case CV_VarJobSummaryPreemptedCount: return Element::allocate_int(preempted);
        default: return nullptr;
    }
}

int JobSummary::do_insert(CV_Specification id, Element* e) {
    if (!e) return 0;
    switch (id) {
        case CV_VarJobSummaryName:
            // An element of another type is refused and the old name stays; for the counts,
            // to_int's own result is the answer.
            if (e->type() != CV_StringType) return 0;
            e->to_string(name);
            return 1;
        case CV_VarJobSummaryRunningCount: return e->to_int(running);
        case CV_VarJobSummaryPendingCount: return e->to_int(pending);
        case CV_VarJobSummaryWaitingCount: return e->to_int(waiting);
        case CV_VarJobSummaryHeldCount: return e->to_int(held);
        case CV_VarJobSummaryPreemptedCount: return e->to_int(preempted);
        default: return 0;
    }
}
