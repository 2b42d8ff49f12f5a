// One copy of each machine name for all the decision records of a thread.
// A pass records thousands of machines for every step it decides; looking a
// machine up by its number and comparing its name costs a few instructions,
// where copying and hashing the name again for every step did not. A renamed
// machine is looked up by its new name, so a record always reads the name
// the machine had when it was recorded.
#include "MachineNameTable.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "cmMachine.h"

namespace {

// The name as a record spells it: up to its first NUL, as the text it is.
std::string_view name_of(const cmMachine& machine) { return std::string_view(machine.name.data()); }

// Whether the `n` characters at `a` and at `b` are the same, for a word
// size where sizeof(Word) <= n <= 2 * sizeof(Word): the first and the last
// word of each, which overlap when n is less than two words.
template <class Word>
bool same_ends(const char* a, const char* b, size_t n) {
    Word a0, a1, b0, b1;
    std::memcpy(&a0, a, sizeof(Word));
    std::memcpy(&a1, a + n - sizeof(Word), sizeof(Word));
    std::memcpy(&b0, b, sizeof(Word));
    std::memcpy(&b1, b + n - sizeof(Word), sizeof(Word));
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

// Whether the `n` characters at `a` and at `b` are the same. A name of up
// to 16 characters (most host names without their domain) is compared in
// two overlapping words or halves, without a call.
[[gnu::always_inline]] inline bool same_chars(const char* a, const char* b, size_t n) {
    if (n > 16) return std::memcmp(a, b, n) == 0;
    if (n >= 8) return same_ends<uint64_t>(a, b, n);
    if (n >= 4) return same_ends<uint32_t>(a, b, n);
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// Whether the kept text is the machine's name, without measuring the name:
// a name with a NUL inside is longer than the text kept for it, so it never
// matches here and is looked up by its text.
[[gnu::always_inline]] inline bool still_named(const std::string& kept, const cmMachine& machine) {
    return kept.size() == static_cast<size_t>(machine.name.length()) &&
           same_chars(kept.data(), machine.name.data(), kept.size());
}

}  // namespace

std::string& MachineNameTable::nextSlot() {
    if (!blocks_) blocks_ = std::make_unique<std::unique_ptr<std::string[]>[]>(kBlocks);
    const size_t block = count_ >> kBlockBits;
    if (block >= kBlocks) throw std::length_error("MachineNameTable: too many machine names");
    if (!blocks_[block]) blocks_[block] = std::make_unique<std::string[]>(kBlock);
    return blocks_[block][count_ & (kBlock - 1)];
}

MachineNameTable::Name MachineNameTable::of(std::string_view name) {
    if (auto it = ids_.find(name); it != ids_.end()) return {nameOf(it->second), it->second};
    std::string& slot = nextSlot();
    slot.assign(name);
    const int id = static_cast<int>(count_++);
    ids_.emplace(slot, id);
    return {&slot, id};
}

[[gnu::always_inline]] inline const MachineNameTable::Name* MachineNameTable::keptFor(const cmMachine& machine) const {
    const int number = machine.index_number;
    if (number < 0 || static_cast<size_t>(number) >= by_number_.size()) return nullptr;
    const Name& kept = by_number_[static_cast<size_t>(number)];
    return kept.text && still_named(*kept.text, machine) ? &kept : nullptr;
}

MachineNameTable::Name MachineNameTable::of(const cmMachine& machine) {
    const Name* kept = keptFor(machine);
    return kept ? *kept : learn(machine);
}

void MachineNameTable::idsOf(const std::vector<std::pair<cmMachine*, int>>& met, std::vector<int>& ids) {
    ids.resize(met.size());
    int* id = ids.data();
    for (const auto& entry : met) {
        const Name* kept = keptFor(*entry.first);
        *id++ = kept ? kept->id : learn(*entry.first).id;
    }
}

MachineNameTable::Name MachineNameTable::learn(const cmMachine& machine) {
    const int number = machine.index_number;
    if (number < 0) return of(name_of(machine));
    const auto slot = static_cast<size_t>(number);
    if (by_number_.size() <= slot) by_number_.resize(slot + 1, Name{nullptr, -1});
    const Name found = of(name_of(machine));
    by_number_[slot] = found;
    return found;
}

std::shared_ptr<MachineNameTable> MachineNameTable::ofThisThread() {
    static thread_local std::shared_ptr<MachineNameTable> table = std::make_shared<MachineNameTable>();
    return table;
}
