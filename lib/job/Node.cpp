/*
 * Keeps a step's node requirement: its tasks, its instance range and the table of machines it was
 * given, which the first addMachine makes. Records join and leave that table through the add and
 * remove methods here, which renew the usage stamp so that a holder of an earlier list can tell it
 * is out of date. On a stream, encode fixes the field order and fetch supplies the values; decode
 * reads the task and requirement lists into the node, and do_insert takes the plain fields.
 */
#include "job/Node.h"

#include <atomic>
#include <cstdlib>
#include <string>

#include "config/Machine.h"
#include "sdo/CvStream.h"

namespace {

// The last usage stamp taken by any node. Nodes of different steps change
// under different steps' locks, so the count is shared atomically.
std::atomic<uint64_t> last_usage_stamp{0};

}  // namespace

Node::Node() { takeUsageStamp(); }

// fetch_add answers the count before the addition, so the first stamp is 1 and 0 stays unused.
// Relaxed order is enough: the stamps only have to differ, and no other data is published through
// them.
void Node::takeUsageStamp() { _usage_stamp = last_usage_stamp.fetch_add(1, std::memory_order_relaxed) + 1; }

Node::~Node() { removeMachines(); }

int Node::initiatorCount(int) const {
    int n = 0;
    auto& tasks = const_cast<ContextList<Task>&>(_tasks);
    tasks.list.traverse([&n](Task* t) { n += t->numTasks(); });
    return n;
}

int Node::taskCount() const {
    // With 3 task instances per machine, an unplaced node of minimum 2 answers 2 * 3 = 6; once
    // placed with counts 2 and 1 it answers (2 + 1) * 3 = 9.
    if (machineCount() == 0) return _min_instances * initiatorCount(0);
    int machines = 0;
    everyMachineUsage([&machines](NodeMachineUsage* usage) {
        machines += usage->count();
        return true;
    });
    return machines * initiatorCount(0);
}

NodeMachineUsage* Node::addMachine(const string& machine, int count) {
    if (!_usage_by_machine) _usage_by_machine = std::make_unique<NodeMachineTable>();
    bool made = false;
    NodeMachineUsage* usage = _usage_by_machine->add(machine, count, made);
    // Raising the count of a machine already in the table leaves the stamp alone, since the set of
    // records is unchanged.
    if (made) takeUsageStamp();
    return usage;
}

void Node::removeMachine(const string& machine) {
    if (!_usage_by_machine || !_usage_by_machine->remove(machine)) return;
    takeUsageStamp();
}

void Node::removeMachines() {
    if (!_usage_by_machine) return;
    // The emptied table stays, so a later addMachine reuses it; machineCount is 0 either way.
    _usage_by_machine->clear();
    takeUsageStamp();
}

NodeMachineUsage* Node::machineUsage(const string& machine) {
    return _usage_by_machine ? _usage_by_machine->find(machine) : nullptr;
}

NodeMachineUsage* Node::machineUsage(Machine* machine) { return machine ? machineUsage(machine->name) : nullptr; }

int Node::encode(CvStream& stream) {
    return route_variable(stream, CV_VarNodeName) && route_variable(stream, CV_VarNodeMinInstances) &&
           route_variable(stream, CV_VarNodeMaxInstances) && route_variable(stream, CV_VarNodeRequirements) &&
           route_variable(stream, CV_VarNodePreferences) && route_variable(stream, CV_VarNodeHostListIndex) &&
           route_variable(stream, CV_VarNodeTask) && route_variable(stream, CV_VarNodeResourceReq) &&
           // A placed node tells where it runs (a start order's step); an
           // unplaced one writes what it always wrote.
           (machineCount() == 0 || route_variable(stream, CV_VarNodeMachines));
}

// "NAME=COUNT NAME=COUNT ...", in the usage table's order.
string Node::machinesText() const {
    string text;
    for (NodeMachineUsage* usage : machineUsages()) {
        if (text.length() > 0) text += " ";
        text += usage->machineName();
        text += "=";
        text += std::to_string(usage->count()).c_str();
    }
    return text;
}

// Adds to the machines already held rather than replacing them, and entries before a malformed one
// stay placed. "a=2 b=1" places 2 on a, then 1 on b; an empty text places nothing and succeeds.
int Node::takeMachinesText(const string& text) {
    const std::string all = text.data();
    size_t at = 0;
    while (at < all.size()) {
        size_t end = all.find(' ', at);
        if (end == std::string::npos) end = all.size();
        const std::string entry = all.substr(at, end - at);
        // Splitting at the last '=' lets a machine name contain one. An empty name fails, as does
        // an entry without '=', which two spaces in a row also produce.
        const size_t eq = entry.rfind('=');
        if (eq == 0 || eq == std::string::npos) return 0;
        const int count = std::atoi(entry.c_str() + eq + 1);
        if (count <= 0) return 0;
        addMachine(string(entry.substr(0, eq).c_str()), count);
        at = end + 1;
    }
    return 1;
}

// The lists are read in place, as list members are; a requirement list
// that arrives blank is not kept.
int Node::decode(CV_Specification id, CvStream& stream) {
    if (id == CV_VarNodeResourceReq) {
        Element* into = &mutableResourceReqs();
        const int ok = Element::route_decode(stream, into);
        // Checked even after a failed read, because mutableResourceReqs has made the list by then.
        if (_resource_reqs->isBlank()) _resource_reqs.reset();
        return ok;
    }
    if (id != CV_VarNodeTask) return Context::decode(id, stream);
    Element* into = &_tasks;
    return Element::route_decode(stream, into);
}

Element* Node::fetch(CV_Specification id) {
    switch (id) {
    case CV_VarNodeName: return Element::allocate_string(_name);
    case CV_VarNodeMinInstances: return Element::allocate_int(_min_instances);
    case CV_VarNodeMaxInstances: return Element::allocate_int(_max_instances);
    case CV_VarNodeRequirements: return Element::allocate_string(_requirements);
    case CV_VarNodePreferences: return Element::allocate_string(_preferences);
    case CV_VarNodeHostListIndex: return Element::allocate_int(_host_list_index);
    // The node's own list, not a new element as the plain fields get.
    case CV_VarNodeTask: return &_tasks;
    // Read only by the writer of the field: without a list of its own the
    // node writes the blank list everybody shares.
    case CV_VarNodeResourceReq: return const_cast<ResourceReqList*>(&resourceReqs());
    case CV_VarNodeMachines: return Element::allocate_string(machinesText());
    default: return nullptr;
    }
}

int Node::do_insert(CV_Specification id, Element* element) {
    if (!element) return 0;
    switch (id) {
    case CV_VarNodeName: element->to_string(_name); return element->type() == CV_StringType;
    case CV_VarNodeMinInstances: return element->to_int(_min_instances);
    case CV_VarNodeMaxInstances: return element->to_int(_max_instances);
    case CV_VarNodeRequirements: element->to_string(_requirements); return element->type() == CV_StringType;
    case CV_VarNodePreferences: element->to_string(_preferences); return element->type() == CV_StringType;
    case CV_VarNodeHostListIndex: return element->to_int(_host_list_index);
    case CV_VarNodeMachines: {
        string text;
        element->to_string(text);
        // The type is tested first, so text taken from another kind of element never places
        // machines.
        return element->type() == CV_StringType && takeMachinesText(text);
    }
    default: return 0;
    }
}

bool Node::matches(Element* key) {
    if (!key || key->type() != CV_StringType) return false;
    string text;
    return key->to_string(text) == _name;
}

std::vector<NodeMachineUsage*> Node::machineUsages() const {
    std::vector<NodeMachineUsage*> usages;
    usages.reserve(static_cast<size_t>(machineCount()));
    // The visitor answers true each time because false would end the walk early and cut the list
    // short.
    everyMachineUsage([&](NodeMachineUsage* usage) {
        usages.push_back(usage);
        return true;
    });
    return usages;
}
