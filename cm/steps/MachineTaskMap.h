#ifndef CM_MACHINETASKMAP_H
#define CM_MACHINETASKMAP_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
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
// The answers are made on the first write (a map never written reads 0 for
// every machine and holds nothing), and copies share them: the steps of one
// shape take the map of the first one's build, which at thousands of
// machines in no group is kilobytes a step. A map writes its own copy the
// first time it is written after a copy was made from it or into it.
//
// Not thread safe: the step's lock guards it.
class MachineTaskMap {
public:
    MachineTaskMap() = default;
    MachineTaskMap(const MachineTaskMap& o);
    MachineTaskMap(MachineTaskMap&& o) noexcept;
    MachineTaskMap& operator=(const MachineTaskMap& o);
    MachineTaskMap& operator=(MachineTaskMap&& o) noexcept;
    ~MachineTaskMap() = default;

    // 0 for a machine never written. `group` is the machine's group index,
    // 0 for none.
    int get(int machine, int group) const;
    void set(int machine, int group, int value);
    void clear();

    // A reader for a run of reads of one map, most of them in rising machine
    // order (a walk of the machine path): it keeps where its last reads were
    // found in the exceptions and the groups and looks on from there, so a
    // read in order costs a step or two instead of a search. It answers
    // exactly what get does, for reads in any order and after writes to the
    // map or copies into it (where it was is then a guess it checks). It
    // holds the map, which must outlive it; it is kept by its reader, not by
    // the map.
    class Cursor {
    public:
        explicit Cursor(const MachineTaskMap& map) : map_(map) {}
        int get(int machine, int group);

    private:
        const MachineTaskMap& map_;
        // Where the last exception and group read would be inserted.
        size_t exception_at_ = 0;
        size_t group_at_ = 0;
    };

    // The heap bytes the map's answers take (shared ones counted by every
    // map that shares them).
    size_t bytes() const;
    size_t exceptions() const;
    size_t groups() const;

private:
    struct Answers;
    // The answers to write: made when absent, copied when shared.
    Answers& own();
    void shareWith(const MachineTaskMap& o);

    std::shared_ptr<Answers> answers_;
    // Whether another map holds answers_ too (or did: the mark stays until
    // this map writes its own copy). Set on the source of a copy as well,
    // which may be read by other threads under a lock of their own (the
    // shares of a vector-map shape): hence atomic, written only when it
    // changes.
    mutable std::atomic<bool> shared_{false};
};

#endif
