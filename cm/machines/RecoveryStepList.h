#ifndef CM_MACHINES_RECOVERYSTEPLIST_H
#define CM_MACHINES_RECOVERYSTEPLIST_H

#include <cstddef>
#include <list>
#include <unordered_map>
#include <vector>

class cmStep;

// A machine's list of steps waiting on its startd, in the order they were
// added, each entry holding one reference on its step. A step may have
// several entries (one per node that lists the machine). Indexed by step,
// so that finding or taking off a step's entry does not scan the list: a
// restart puts every running step of a machine on it.
class RecoveryStepList {
public:
    using const_iterator = std::list<cmStep*>::const_iterator;

    // Appends an entry; the caller has taken the reference it holds.
    void push_back(cmStep* step);
    // Takes the step's oldest entry off and releases its reference; false
    // when the step has none.
    bool take_off(cmStep* step, const char* label);
    // Takes the step's oldest entry off without releasing its reference;
    // false when the step has none.
    bool forget(cmStep* step);
    bool listed(const cmStep* step) const { return index_.find(step) != index_.end(); }
    // The number of the step's entries.
    size_t count(const cmStep* step) const;
    // Releases every entry's reference and empties the list.
    void release_all(const char* label);
    // Empties the list, keeping the references: they pass to the caller.
    void clear();

    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }

private:
    std::list<cmStep*> entries_;
    // Each step's entries, oldest first.
    std::unordered_map<const cmStep*, std::vector<std::list<cmStep*>::iterator>> index_;
};

#endif
