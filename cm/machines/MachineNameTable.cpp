// One copy of each machine name for all the decision records of a thread.
// A pass records thousands of machines for every step it decides; looking a
// machine up by its number and comparing its name costs a few instructions,
// where copying and hashing the name again for every step did not. A renamed
// machine is looked up by its new name, so a record always reads the name
// the machine had when it was recorded.
#include "MachineNameTable.h"

#include <stdexcept>

#include "cmMachine.h"

namespace {

// The name as a record spells it: up to its first NUL, as the text it is.
std::string_view name_of(const cmMachine& machine) { return std::string_view(machine.name.data()); }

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

// A name with a NUL inside is longer than the text kept for it, so it never
// matches here and is looked up by its text.
[[gnu::always_inline]] inline const MachineNameTable::Name* MachineNameTable::keptFor(const cmMachine& machine) const {
    return keptFor(machine.index_number, machine.name.data(), static_cast<size_t>(machine.name.length()));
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
