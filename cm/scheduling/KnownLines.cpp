// The set of line ids a report of scheduling reasons holds. A slot belongs
// to the set while its round is the present one; clear() starts a new round,
// which leaves every slot free at once. Growth places the present round's
// ids anew in a table twice the size.
#include "KnownLines.h"

namespace {
constexpr size_t kFirstSlots = 64;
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
