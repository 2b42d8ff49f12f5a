#ifndef CM_KNOWNLINES_H
#define CM_KNOWNLINES_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "util/SharedLines.h"

// The lines one report of scheduling reasons holds already: a set of line
// ids that is emptied once per report, thousands of times a cycle, after
// holding a few thousand ids (one a machine refused). Emptying is one
// increment: a slot counts as filled only when stamped with the present
// round, so neither the emptying nor the filling allocates once the table
// has grown to the largest report. Open addressing, linear probing, at most
// half full. Not thread-safe: its owner's lock guards it.
class KnownLines {
public:
    // True when `line` was not known, and is now. Inline: a walk asks it
    // once a machine it refuses.
    bool insert(SharedLines::LineId line) {
        if ((count_ + 1) * 2 > slots_.size()) grow();
        for (size_t i = home(line);; i = (i + 1) & (slots_.size() - 1)) {
            Slot& slot = slots_[i];
            if (slot.round != round_) {
                slot = Slot{line, round_};
                ++count_;
                return true;
            }
            if (slot.line == line) return false;
        }
    }
    // Forgets every line.
    void clear();

private:
    struct Slot {
        SharedLines::LineId line = nullptr;
        uint64_t round = 0;
    };

    size_t home(SharedLines::LineId line) const {
        // Lines are heap objects: the low bits of their addresses tell little.
        const size_t h = std::hash<const void*>{}(line) * 0x9e3779b97f4a7c15ull;
        return (h >> 17) & (slots_.size() - 1);
    }
    void grow();

    std::vector<Slot> slots_;
    size_t count_ = 0;
    uint64_t round_ = 1;
};

#endif
