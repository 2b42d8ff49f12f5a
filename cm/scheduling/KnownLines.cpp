// The set of line ids a report of scheduling reasons holds. A slot belongs
// to the set while its round is the present one; clear() starts a new round,
// which leaves every slot free at once. Growth places the present round's
// ids anew in a table twice the size.
#include "KnownLines.h"

#include <functional>

namespace {
constexpr size_t kFirstSlots = 64;
}

size_t KnownLines::home(SharedLines::LineId line) const {
    // Lines are heap objects: the low bits of their addresses tell little.
    const size_t h = std::hash<const void*>{}(line) * 0x9e3779b97f4a7c15ull;
    return (h >> 17) & (slots_.size() - 1);
}

bool KnownLines::insert(SharedLines::LineId line) {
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

void KnownLines::clear() {
    ++round_;
    count_ = 0;
}

void KnownLines::grow() {
    // The new slots are of round 0, before any round: all free.
    std::vector<Slot> old(slots_.empty() ? kFirstSlots : slots_.size() * 2);
    old.swap(slots_);
    count_ = 0;
    for (const Slot& slot : old)
        if (slot.round == round_) insert(slot.line);
}
