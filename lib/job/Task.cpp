/*
 * Moves a task over a CvStream field by field: encode names the fields in a fixed order, fetch
 * supplies a field's current value, and do_insert checks a received value before it replaces the
 * old one. The requirement list alone is decoded straight into the task, so do_insert has no case
 * for it.
 */
#include "job/Task.h"

#include "sdo/CvStream.h"

int Task::encode(CvStream& stream) {
    // The chain stops at the first field that fails, and the result is then 0.
    return route_variable(stream, CV_VarTaskName) && route_variable(stream, CV_VarTaskNumTasks) &&
           route_variable(stream, CV_VarTaskParallelType) && route_variable(stream, CV_VarTaskDstgNode) &&
           route_variable(stream, CV_VarTaskResourceReq);
}

// The list is read in place, as a list member is; one that arrives blank
// is not kept.
int Task::decode(CV_Specification id, CvStream& stream) {
    if (id != CV_VarTaskResourceReq) return Context::decode(id, stream);
    Element* into = &mutableResourceReqs();
    const int ok = Element::route_decode(stream, into);
    // Runs after a failed decode too, so a list made just above that is still blank is dropped and
    // the task reads as having none.
    if (_resource_reqs->isBlank()) _resource_reqs.reset();
    return ok;
}

Element* Task::fetch(CV_Specification id) {
    switch (id) {
    case CV_VarTaskName: return Element::allocate_string(_name);
    case CV_VarTaskNumTasks: return Element::allocate_int(_num_tasks);
    case CV_VarTaskParallelType: return Element::allocate_int(_task_type);
    case CV_VarTaskDstgNode: return Element::allocate_int(_dstg_node);
    // Read only by the writer of the field: without a list of its own the
    // task writes the blank list everybody shares.
    case CV_VarTaskResourceReq: return const_cast<ResourceReqList*>(&resourceReqs());
    default: return nullptr;
    }
}

// Answers 1 when the value was stored; on 0 the field keeps its old value.
int Task::do_insert(CV_Specification id, Element* element) {
    if (!element) return 0;
    int value = 0;
    switch (id) {
    case CV_VarTaskName:
        if (element->type() != CV_StringType) return 0;
        element->to_string(_name);
        return 1;
    case CV_VarTaskNumTasks:
        if (!element->to_int(value) || value < 0) return 0;
        _num_tasks = value;
        return 1;
    case CV_VarTaskParallelType:
        // The range is checked before the cast, so 3 is refused and never becomes a parallel_type.
        if (!element->to_int(value) || value < PARALLEL_TYPE_SERIAL || value > PARALLEL_TYPE_PARALLEL) return 0;
        _task_type = static_cast<parallel_type>(value);
        return 1;
    case CV_VarTaskDstgNode:
        if (!element->to_int(value) || value < DSTG_ANY || value > DSTG_ALL) return 0;
        _dstg_node = value;
        return 1;
    default: return 0;
    }
}

bool Task::matches(Element* key) {
    if (!key || key->type() != CV_StringType) return false;
    string text;
    return key->to_string(text) == _name;
}
