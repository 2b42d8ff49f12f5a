// One copy of each machine name for all the decision records of a thread.
// A pass records thousands of machines for every step it decides; looking a
// machine up by its number and comparing its name costs a few instructions,
// where copying and hashing the name again for every step did not. A renamed
// machine is looked up by its new name, so a record always reads the name
// the machine had when it was recorded.
#include "MachineNameTable.h"

#include <cstring>

#include "cmMachine.h"

namespace {

// The name as a record spells it: up to its first NUL, as the text it is.
std::string_view name_of(const cmMachine& machine) { return std::string_view(machine.name.data()); }

// Whether the kept text is the machine's name, without measuring the name:
// a name with a NUL inside is longer than the text kept for it, so it never
// matches here and is looked up by its text.
bool still_named(const std::string& kept, const cmMachine& machine) {
    return kept.size() == static_cast<size_t>(machine.name.length()) &&
           std::memcmp(kept.data(), machine.name.data(), kept.size()) == 0;
}

}  // namespace

MachineNameTable::Name MachineNameTable::of(std::string_view name) {
    if (auto it = ids_.find(name); it != ids_.end()) return {names_[static_cast<size_t>(it->second)].get(), it->second};
    const int id = static_cast<int>(names_.size());
    names_.push_back(std::make_unique<const std::string>(name));
    ids_.emplace(*names_.back(), id);
    return {names_.back().get(), id};
}

MachineNameTable::Name MachineNameTable::of(const cmMachine& machine) {
    const int number = machine.index_number;
    if (number < 0) return of(name_of(machine));
    const auto slot = static_cast<size_t>(number);
    if (by_number_.size() <= slot) by_number_.resize(slot + 1, -1);
    int& id = by_number_[slot];
    if (id >= 0) {
        const std::string* kept = names_[static_cast<size_t>(id)].get();
        if (still_named(*kept, machine)) return {kept, id};
    }
    const Name found = of(name_of(machine));
    id = found.id;
    return found;
}

std::shared_ptr<MachineNameTable> MachineNameTable::ofThisThread() {
    static thread_local std::shared_ptr<MachineNameTable> table = std::make_shared<MachineNameTable>();
    return table;
}
