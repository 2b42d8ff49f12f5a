#ifndef CV_JOB_TASK_H
#define CV_JOB_TASK_H

#include "job/ResourceReqList.h"
#include "sdo/Context.h"
#include "util/MadeOnWrite.h"
#include "util/string.h"

// One kind of task of a node requirement: how many instances run on each
// machine of the node and what each instance needs.
class Task : public Context {
public:
    enum parallel_type { PARALLEL_TYPE_SERIAL = 0, PARALLEL_TYPE_MASTER = 1, PARALLEL_TYPE_PARALLEL = 2 };
    // Where a data-staging step's master task wants its machines: anywhere,
    // the application's master machine only, or every machine of the
    // application.
    enum dstg_node_kind { DSTG_ANY = 0, DSTG_MASTER = 1, DSTG_ALL = 2 };

    Task() = default;

    CV_Type sub_type() const override { return CV_TaskType; }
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
    // Instances of the task on each machine of its node.
    int numTasks() const { return _num_tasks; }
    void numTasks(int n) { _num_tasks = n; }
    parallel_type parallelType() const { return _task_type; }
    void parallelType(parallel_type t) { _task_type = t; }
    bool isMaster() const { return _task_type == PARALLEL_TYPE_MASTER; }
    int dstgNode() const { return _dstg_node; }
    void dstgNode(int kind) { _dstg_node = kind; }

    // The consumable-resource requirements of each instance, to read; an
    // empty list while the task has none.
    const ResourceReqList& resourceReqs() const { return _resource_reqs.read(); }
    // The list to change, made on the first call.
    ResourceReqList& mutableResourceReqs() { return _resource_reqs.write(); }
    CvResourceReq* getFirstResourceReq() const { return _resource_reqs ? _resource_reqs->list.first() : nullptr; }
    // The requirement of that name, letter case ignored, with `level`
    // selected; null when the task has none of that name.
    CvResourceReq* getResourceReq(const string& name, int level = 0) const {
        return _resource_reqs ? _resource_reqs->getResourceReq(name.data(), level) : nullptr;
    }
    CvResourceReq* addResourceReq(const string& name, unsigned long amount) {
        return mutableResourceReqs().add(name, amount);
    }

private:
    // First, in the room the base leaves before the next 8-byte field.
    int _dstg_node = DSTG_ANY;
    string _name;
    int _num_tasks = 1;
    parallel_type _task_type = PARALLEL_TYPE_PARALLEL;
    // Made with the first requirement (or a received list that is not
    // blank): a queued step's task often has none, and an empty list is
    // seven words. Absent, it reads and writes as a blank list.
    MadeOnWrite<ResourceReqList> _resource_reqs;
};

#endif
