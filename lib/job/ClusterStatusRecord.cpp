// The cluster record of a cluster query and its stream form: the plain
// fields, then one CV_VarClusterUnavailableMachine field per unavailable
// machine, each a machine in its own stream form.
#include "job/ClusterStatusRecord.h"

#include "config/CvMachine.h"
#include "sdo/ContextFactory.h"
#include "sdo/CvStream.h"

namespace {

// Passed with get_ref() and rel_ref() alike, so that taking and releasing a machine carry the same
// label.
constexpr const char* kLabel = "ClusterStatusRecord";

// Routed in this order, ahead of the machines. CV_VarClusterUnavailableMachine is not listed
// because it repeats, once per machine, and fetch() has no single value to give for it.
const CV_Specification plain_fields[] = {
    CV_VarClusterName,           CV_VarClusterCentralManager,  CV_VarClusterMachineList,
    CV_VarClusterMachineAbsentList, CV_VarClusterScheddTotal,  CV_VarClusterScheddAvailable,
    CV_VarClusterJobStepsInQueue, CV_VarClusterStartdTotal,    CV_VarClusterStartdAvailable,
    CV_VarClusterTasksRunning,
};

Context* allocate_record() { return new ClusterStatusRecord; }

// Gives the text cases of do_insert() a result to return, as the numeric conversions have one.
int read_text(Element* e, string& into) {
    e->to_string(into);
    return 1;
}

}  // namespace

ClusterStatusRecord::ClusterStatusRecord() = default;

// Gives back the one reference per entry that add_unavailable() took; a machine added twice is
// held twice and released twice.
ClusterStatusRecord::~ClusterStatusRecord() {
    for (CvMachine* m : unavailable_) m->rel_ref(kLabel);
}

// The function-local static registers the allocator on the first call and makes later calls do
// nothing. Until a first call, this class is not registered for CV_ClusterType.
void ClusterStatusRecord::register_allocator() {
    static const bool registered = context_factory()->add_context_allocator(CV_ClusterType, allocate_record) != 0;
    (void)registered;
}

// `m` must not be null. Duplicates are not looked for, and the entries keep the order in which
// they were added.
void ClusterStatusRecord::add_unavailable(CvMachine* m) {
    m->get_ref(kLabel);
    unavailable_.push_back(m);
}

// With two unavailable machines the stream holds the ten plain fields, then id, machine, id,
// machine. No count goes in front, so a reader recognises each machine by the id before it.
int ClusterStatusRecord::encode(CvStream& stream) {
    for (CV_Specification id : plain_fields)
        if (!route_variable(stream, id)) return 0;
    for (CvMachine* m : unavailable_) {
        int id = CV_VarClusterUnavailableMachine;
        if (!stream.route(id) || !stream.route(static_cast<Element&>(*m))) return 0;
    }
    return 1;
}

Element* ClusterStatusRecord::fetch(CV_Specification id) {
    switch (id) {
        case CV_VarClusterName: return Element::allocate_string(cluster_name);
        case CV_VarClusterCentralManager: return Element::allocate_string(central_manager);
        case CV_VarClusterMachineList: return Element::allocate_array(CV_StringType, machines);
        case CV_VarClusterMachineAbsentList: return Element::allocate_array(CV_StringType, absent);
        case CV_VarClusterScheddTotal: return Element::allocate_int(schedd_total);
        case CV_VarClusterScheddAvailable: return Element::allocate_int(schedd_avail);
        case CV_VarClusterJobStepsInQueue: return Element::allocate_int(steps_in_queue);
        case CV_VarClusterStartdTotal: return Element::allocate_int(startd_total);
        case CV_VarClusterStartdAvailable: return Element::allocate_int(startd_avail);
        case CV_VarClusterTasksRunning: return Element::allocate_int(tasks_running);
        default: return nullptr;
    }
}

int ClusterStatusRecord::do_insert(CV_Specification id, Element* e) {
    if (!e) return 0;
    switch (id) {
        case CV_VarClusterName: return read_text(e, cluster_name);
        case CV_VarClusterCentralManager: return read_text(e, central_manager);
        case CV_VarClusterMachineList: return e->to_vector(machines);
        case CV_VarClusterMachineAbsentList: return e->to_vector(absent);
        case CV_VarClusterScheddTotal: return e->to_int(schedd_total);
        case CV_VarClusterScheddAvailable: return e->to_int(schedd_avail);
        case CV_VarClusterJobStepsInQueue: return e->to_int(steps_in_queue);
        case CV_VarClusterStartdTotal: return e->to_int(startd_total);
        case CV_VarClusterStartdAvailable: return e->to_int(startd_avail);
        case CV_VarClusterTasksRunning: return e->to_int(tasks_running);
        // Each arrival appends a machine instead of replacing a value, so inserting into a record
        // already in use keeps its earlier machines. An element of another class is refused, and
        // the list takes its own reference beside whatever the caller holds.
        case CV_VarClusterUnavailableMachine: {
            auto* m = dynamic_cast<CvMachine*>(e);
            if (!m) return 0;
            add_unavailable(m);
            return 1;
        }
        default: return 0;
    }
}
