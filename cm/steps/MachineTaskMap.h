#ifndef CM_MACHINETASKMAP_H
#define CM_MACHINETASKMAP_H

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "util/BitVector.h"

// Per machine index, what a step's vector map found: the tasks of the step
// the machine can hold (above 0), 0 for none, or a negative category code.
//
// Machines of one machine group get one evaluation between them, so the
// answers are kept per group: the first answer written for a member becomes
// its group's, a member that answers the same costs one bit (written or
// not), and a member whose answer differs (its REQUIREMENTS failed, it was
// evaluated on its own) is kept as an exception, as is every machine in no
// group. Reads answer what one entry per machine would, as long as a machine
// keeps its group between a write and a read: a regrouped machine is
// stamped changed and its entry is written again by the next build.
//
// Not thread safe: the step's lock guards it.
class MachineTaskMap {
public:
    // 0 for a machine never written. `group` is the machine's group index,
    // 0 for none.
    int get(int machine, int group) const;
    void set(int machine, int group, int value);
    void clear();

    // The heap bytes the map holds.
    size_t bytes() const;
    size_t exceptions() const { return exceptions_.size(); }
    size_t groups() const { return groups_.size(); }

private:
    using Entry = std::pair<int, int>;  // key, value; sorted by key
    static const Entry* find(const std::vector<Entry>& v, int key);
    static void put(std::vector<Entry>& v, int key, int value);
    static void erase(std::vector<Entry>& v, int key);
    bool isWritten(int machine) const;
    void markWritten(int machine);

    std::vector<Entry> groups_;
    std::vector<Entry> exceptions_;
    // Members whose answer is their group's: bit (machine % 32) of word
    // (machine / 32), the words reaching to the highest member marked. Bare
    // words rather than a bit array: the map is inline in every step.
    std::vector<uint32_t> written_;
};

#endif
