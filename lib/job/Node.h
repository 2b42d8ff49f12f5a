#ifndef CV_JOB_NODE_H
#define CV_JOB_NODE_H

#include <cstdint>
#include <memory>
#include <vector>

#include "job/NodeMachineTable.h"
#include "job/NodeMachineUsage.h"
#include "job/ResourceReqList.h"
#include "job/Task.h"
#include "sdo/Context.h"
#include "sdo/ContextList.h"
#include "util/MadeOnWrite.h"
#include "util/string.h"

class Machine;

// One node requirement of a step: between minInstances and maxInstances
// machines, each running the node's tasks, and the machines it was given.
class Step;

class Node : public Context {
public:
    Node();
    ~Node() override;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    CV_Type sub_type() const override { return CV_NodeType; }
    int encode(CvStream& stream) override;
    int decode(CV_Specification id, CvStream& stream) override;
    Element* fetch(CV_Specification id) override;
    using Context::fetch;
    int do_insert(CV_Specification id, Element* element) override;

    // What an element list needs of its members: the key is the name.
    bool enableRoute() const { return true; }
    Element* key() { return Element::allocate_string(_name); }
    bool matches(Element* key);

    const string& name() const { return _name; }
    void name(const string& n) { _name = n; }
    int minInstances() const { return _min_instances; }
    int maxInstances() const { return _max_instances; }
    void instances(int min, int max) {
        _min_instances = min;
        _max_instances = max;
    }
    const string& requirements() const { return _requirements; }
    const string& preferences() const { return _preferences; }
    void requirements(const string& r) { _requirements = r; }
    void preferences(const string& p) { _preferences = p; }
    int hostListIndex() const { return _host_list_index; }
    void hostListIndex(int i) { _host_list_index = i; }

    // The step whose node requirement this is (not owned); null for a node
    // no step holds.
    Step* step() const { return _step; }
    void step(Step* owner) { _step = owner; }

    ContextList<Task>& tasks() { return _tasks; }
    Task* getFirstTask() { return _tasks.list.first(); }
    // The node takes a counted reference on the task.
    void addTask(Task* task) { _tasks.insert_last(task); }
    // The node-level consumable-resource requirements: charged once on each
    // machine of the node, however many task instances it runs there. To
    // read; an empty list while the node has none.
    const ResourceReqList& resourceReqs() const { return _resource_reqs.read(); }
    // The list to change, made on the first call.
    ResourceReqList& mutableResourceReqs() { return _resource_reqs.write(); }
    CvResourceReq* getResourceReq(const string& name, int level = 0) const {
        return _resource_reqs ? _resource_reqs->getResourceReq(name.data(), level) : nullptr;
    }
    CvResourceReq* addResourceReq(const string& name, unsigned long amount) {
        return mutableResourceReqs().add(name, amount);
    }

    // Task instances on one machine of the node (all tasks together).
    int initiatorCount(int mpl = 0) const;
    // Task instances on the machines of one usage record.
    int initiatorCount(NodeMachineUsage& usage) const { return usage.count() * initiatorCount(0); }
    // Task instances over every machine the node was given, or, before it
    // was given any, over its minimum instances.
    int taskCount() const;

    // Places `count` more instances of the node on the named machine.
    NodeMachineUsage* addMachine(const string& machine, int count = 1);
    void removeMachine(const string& machine);
    // Takes every machine off the node.
    void removeMachines();
    // The usage record of the named machine, or null.
    NodeMachineUsage* machineUsage(const string& machine);
    NodeMachineUsage* machineUsage(Machine* machine);
    int machineCount() const { return _usage_by_machine ? static_cast<int>(_usage_by_machine->size()) : 0; }
    // The machines and their counts as one text, and back (false on a
    // malformed text); the field CV_VarNodeMachines of the stream form.
    string machinesText() const;
    int takeMachinesText(const string& text);
    // The stamp of the usage table's records: taken afresh, from one count
    // every node shares, when the node is made and whenever a record joins
    // or leaves the table (nothing else changes which records it holds or
    // their order, and a record's machine name is fixed when it is made).
    // The same stamp at two moments is the same node with the same records
    // in the same order; a node made again where another was gets a stamp
    // no node had before. Never 0.
    uint64_t usageStamp() const { return _usage_stamp; }
    // The usage records, one per machine, in the table's order.
    std::vector<NodeMachineUsage*> machineUsages() const;
    // visit(usage) for each of them in the same order, without the list;
    // stops at the first visit that answers false (then false).
    template <class Visit>
    bool everyMachineUsage(Visit visit) const {
        return !_usage_by_machine || _usage_by_machine->every(visit);
    }

private:
    void takeUsageStamp();

    // First, in the room the base leaves before the next 8-byte field.
    int _host_list_index = -1;
    string _name;
    int _min_instances = 1;
    int _max_instances = 1;
    string _requirements;
    string _preferences;
    Step* _step = nullptr;
    ContextList<Task> _tasks;
    // Made with the first requirement (or a received list that is not
    // blank): most nodes have none, and an empty list is seven words.
    // Absent, it reads and writes as a blank list.
    MadeOnWrite<ResourceReqList> _resource_reqs;
    // Made when the node is given its first machine: a queued step's node
    // has none, and an empty table is a bucket array. Kept, with its room,
    // when the machines are taken off again.
    std::unique_ptr<NodeMachineTable> _usage_by_machine;
    uint64_t _usage_stamp = 0;
};

#endif
