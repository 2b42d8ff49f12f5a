// The machine a node usage names, found once and kept: the placement and
// booking passes ask for the machines of a step's nodes many times a cycle,
// and a look-up by name hashes, locks the table and takes and gives back a
// reference each time.
#include "job/NodeMachineUsage.h"

#include <cstring>

#include "config/Machine.h"
#include "thread/RefCount.h"

Machine* NodeMachineUsage::machine(const char* label) const {
    const uint64_t generation = Machine::table_generation();
    if (!MACHINE_REFS.enabled()) {
        Machine* kept = _found.load(std::memory_order_relaxed);
        // The same text, not only the same host: what the table answers for
        // a name the machine no longer bears exactly is left to the table.
        if (kept && _found_in.load(std::memory_order_relaxed) == generation &&
            std::strcmp(kept->name.data(), _machine.data()) == 0)
            return kept;
    }
    Machine* found = Machine::find_machine(_machine.data());
    if (!found) return nullptr;
    found->rel_ref(label);
    _found_in.store(generation, std::memory_order_relaxed);
    _found.store(found, std::memory_order_relaxed);
    return found;
}

void NodeMachineUsage::keepMachine(Machine* m) const {
    // The generation first: a table emptied after it was read is a new
    // generation, whatever listed() said.
    const uint64_t generation = Machine::table_generation();
    if (!m || !m->listed() || std::strcmp(m->name.data(), _machine.data()) != 0) return;
    _found_in.store(generation, std::memory_order_relaxed);
    _found.store(m, std::memory_order_relaxed);
}
