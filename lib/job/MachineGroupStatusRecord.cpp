// The machine-group record of a machine-group query and its stream form.
// The state counts travel as lists of numbers in the order of
// MachineTotals' enumerations.
#include "job/MachineGroupStatusRecord.h"

#include <cstdlib>
#include <string>

#include "sdo/ContextFactory.h"
#include "sdo/CvStream.h"

namespace {

// The order in which encode sends the fields. Each entry has its case in fetch and in do_insert,
// and a new field needs all three.
const CV_Specification fields[] = {
    CV_VarMachineGroupName,          CV_VarMachineGroupMachineList,  CV_VarMachineGroupNumMachs,
    CV_VarMachineGroupScheddAvail,   CV_VarMachineGroupScheddTotal,  CV_VarMachineGroupScheddTotalJobSteps,
    CV_VarMachineGroupScheddScheduled, CV_VarMachineGroupStartdAvail, CV_VarMachineGroupStartdTotal,
    CV_VarMachineGroupStartdTotalRunningTasks, CV_VarMachineGroupStartdCounts, CV_VarMachineGroupScheddCounts,
};

// Starts as an empty record; the received fields are then stored by their numbers.
Context* allocate_record() { return new MachineGroupStatusRecord; }

Element* counts_element(const int* counts, int n) {
    Vector<string> texts(0, 5);
    // Each count becomes decimal text, so 3, 0, 12 travel as "3", "0", "12". The position alone
    // tells which state a number belongs to, which is why both ends need the same enumeration
    // order.
    for (int i = 0; i < n; ++i) texts.insert(string(std::to_string(counts[i]).c_str()));
    return Element::allocate_array(CV_StringType, texts);
}

// Exactly `n` numbers, each a count.
int read_counts(Element* e, int* counts, int n) {
    Vector<string> texts(0, 5);
    // The length must match exactly. A list from a sender with one state more or fewer is refused
    // whole, before any count is changed, since its numbers could not be matched to states.
    if (!e->to_vector(texts) || texts.size() != n) return 0;
    for (int i = 0; i < n; ++i) {
        char* end = nullptr;
        const long v = strtol(texts[i].data(), &end, 10);
        // Anything left behind the digits refuses the text, as in "12x", and so does a negative
        // value or one above 2147483647, the largest that fits the int it is stored in.
        if (!end || *end || v < 0 || v > 0x7fffffff) return 0;
        // Counts are stored as they are read: if the second text is refused, the first count has
        // already been replaced, so after a 0 the array may mix old and new values.
        counts[i] = static_cast<int>(v);
    }
    return 1;
}

}  // namespace

void MachineGroupStatusRecord::register_allocator() {
    // Registration happens at the first call only; later calls find the static already set.
    static const bool registered = context_factory()->add_context_allocator(CV_MachineGroupType, allocate_record) != 0;
    (void)registered;
}

int MachineGroupStatusRecord::encode(CvStream& stream) {
    // Stops at the first field that cannot be routed and reports failure for the whole record.
    for (CV_Specification id : fields)
        if (!route_variable(stream, id)) return 0;
    return 1;
}

Element* MachineGroupStatusRecord::fetch(CV_Specification id) {
    // The numbers live in the consolidated totals; only the name and the machine list are the
    // record's own members.
    const MachineTotals& t = totals;
    switch (id) {
        case CV_VarMachineGroupName: return Element::allocate_string(name);
        case CV_VarMachineGroupMachineList: return Element::allocate_array(CV_StringType, machine_list);
        case CV_VarMachineGroupNumMachs: return Element::allocate_int(t.machines);
        case CV_VarMachineGroupScheddAvail: return Element::allocate_int(t.schedd_avail);
        case CV_VarMachineGroupScheddTotal: return Element::allocate_int(t.schedd_total);
        case CV_VarMachineGroupScheddTotalJobSteps: return Element::allocate_int(t.steps_queued);
        case CV_VarMachineGroupScheddScheduled: return Element::allocate_int(t.steps_scheduled);
        case CV_VarMachineGroupStartdAvail: return Element::allocate_int(t.startd_avail);
        case CV_VarMachineGroupStartdTotal: return Element::allocate_int(t.startd_total);
        case CV_VarMachineGroupStartdTotalRunningTasks: return Element::allocate_int(t.tasks_running);
        // S_COUNT and Q_COUNT give the lengths of the two lists here and in do_insert, so a state
        // added to MachineTotals changes the stream form on both sides.
        case CV_VarMachineGroupStartdCounts: return counts_element(t.startd_counts, MachineTotals::S_COUNT);
        case CV_VarMachineGroupScheddCounts: return counts_element(t.schedd_counts, MachineTotals::Q_COUNT);
        default: return nullptr;
    }
}

int MachineGroupStatusRecord::do_insert(CV_Specification id, Element* e) {
    if (!e) return 0;
    MachineTotals& t = totals;
    switch (id) {
        case CV_VarMachineGroupName: e->to_string(name); return 1;
        // The result of the conversion is passed on, so an element that does not convert to a list
        // or a number makes the insertion fail.
        case CV_VarMachineGroupMachineList: return e->to_vector(machine_list);
        case CV_VarMachineGroupNumMachs: return e->to_int(t.machines);
        case CV_VarMachineGroupScheddAvail: return e->to_int(t.schedd_avail);
        case CV_VarMachineGroupScheddTotal: return e->to_int(t.schedd_total);
        case CV_VarMachineGroupScheddTotalJobSteps: return e->to_int(t.steps_queued);
        case CV_VarMachineGroupScheddScheduled: return e->to_int(t.steps_scheduled);
        case CV_VarMachineGroupStartdAvail: return e->to_int(t.startd_avail);
        case CV_VarMachineGroupStartdTotal: return e->to_int(t.startd_total);
        case CV_VarMachineGroupStartdTotalRunningTasks: return e->to_int(t.tasks_running);
        case CV_VarMachineGroupStartdCounts: return read_counts(e, t.startd_counts, MachineTotals::S_COUNT);
        case CV_VarMachineGroupScheddCounts: return read_counts(e, t.schedd_counts, MachineTotals::Q_COUNT);
        // An unknown number is refused and leaves the record unchanged.
        default: return 0;
    }
}
