/*
 * Carries a start request between its parallel lists and the stream. The two add methods fill the
 * lists one usage at a time; encode() then routes the identifiers of kFields in order, with
 * fetch() and do_insert() converting each value to and from an element. Lists of text go through
 * textsOf() and lists of integers through numbersOf(), so a field's kind decides which of the two
 * must know it.
 */
#include "job/StartParms.h"

#include <string>

#include "sdo/ArrayElement.h"

namespace {

constexpr CV_Specification kFields[] = {
    CV_VarCmdParmsName,
    CV_VarStartParmsStepId,
    CV_VarStartParmsMachines,
    CV_VarStartParmsDevices,
    CV_VarStartParmsProtocols,
    CV_VarStartParmsSubsystems,
    CV_VarStartParmsNetworkIds,
    CV_VarStartParmsNetworkTypes,
    CV_VarStartParmsWindowsPerInstance,
    CV_VarStartParmsInstancesPerTask,
    CV_VarStartParmsExclusive,
};

}  // namespace

// Each call adds one entry to all seven lists, so index i describes the same usage in each. The
// identifier is kept as decimal text and the exclusive mark as 1 or 0, to fit the two kinds of
// list that are streamed.
void StartParms::addNetworkUsage(unsigned long network_id, const string& type, const string& protocol,
                                 const string& subsystem, int windows, int instances, bool is_exclusive) {
    network_ids.insert(string(std::to_string(network_id).c_str()));
    network_types.insert(type);
    protocols.insert(protocol);
    subsystems.insert(subsystem);
    windows_per_instance.insert(windows);
    instances_per_task.insert(instances);
    exclusive.insert(is_exclusive ? 1 : 0);
}

// Shares protocols and subsystems with the network usages: one call of each method would leave two
// protocols beside one device and one network identifier, and the indexes would no longer match.
void StartParms::addAdapterUsage(const string& device, const string& protocol, const string& subsystem) {
    devices.insert(device);
    protocols.insert(protocol);
    subsystems.insert(subsystem);
}

Vector<string>* StartParms::textsOf(CV_Specification id) {
    switch (id) {
    case CV_VarStartParmsMachines: return &machines;
    case CV_VarStartParmsDevices: return &devices;
    case CV_VarStartParmsProtocols: return &protocols;
    case CV_VarStartParmsSubsystems: return &subsystems;
    case CV_VarStartParmsNetworkIds: return &network_ids;
    case CV_VarStartParmsNetworkTypes: return &network_types;
    default: return nullptr;
    }
}

Vector<int>* StartParms::numbersOf(CV_Specification id) {
    switch (id) {
    case CV_VarStartParmsWindowsPerInstance: return &windows_per_instance;
    case CV_VarStartParmsInstancesPerTask: return &instances_per_task;
    case CV_VarStartParmsExclusive: return &exclusive;
    default: return nullptr;
    }
}

int StartParms::encode(CvStream& stream) {
    for (CV_Specification id : kFields)
        if (!route_variable(stream, id)) return 0;
    return 1;
}

Element* StartParms::fetch(CV_Specification id) {
    switch (id) {
    case CV_VarCmdParmsName: return Element::allocate_string(getName());
    case CV_VarStartParmsStepId: return Element::allocate_string(step_id);
    default:
        // The element type follows the helper that knows the identifier; one known to neither
        // yields null.
        if (Vector<string>* texts = textsOf(id)) return Element::allocate_array(CV_StringType, *texts);
        if (Vector<int>* numbers = numbersOf(id)) return Element::allocate_array(CV_IntegerType, *numbers);
        return nullptr;
    }
}

int StartParms::do_insert(CV_Specification id, Element* e) {
    if (!e) return 0;
    switch (id) {
    case CV_VarCmdParmsName: {
        string name;
        e->to_string(name);
        setName(name);
        return 1;
    }
    case CV_VarStartParmsStepId: e->to_string(step_id); return 1;
    default:
        if (Vector<string>* texts = textsOf(id)) return e->to_vector(*texts);
        if (Vector<int>* numbers = numbersOf(id)) return e->to_vector(*numbers);
        return 0;
    }
}
