#ifndef CV_CONFIG_MACHINE_H
#define CV_CONFIG_MACHINE_H

#include <atomic>
#include <cstdint>

#include "config/CvConfig.h"
#include "fwork/TransActionCounter.h"
#include "thread/BTreeManager.h"
#include "thread/Semaphore.h"

// A machine of the cluster: the configuration part (its stanza) and the
// process-wide machine table. Every machine is built through _allocFcn,
// decoded ones included, so a program makes them all of its own class.
// Machines count references with the MACHINE lines; the table holds one on
// each machine it lists.
class Machine : public CvConfig {
public:
    using AllocFcn = Machine* (*)();

    Machine();
    ~Machine() override;

    CV_Type sub_type() const override { return CV_MachineType; }
    const char* type_name() const override { return "Machine"; }

    int get_ref(const char* label) override;
    int rel_ref(const char* label) override;

    // The peer's protocol version as last heard, under the "protocol lock";
    // -1 while unknown.
    int getLastKnownVersion();
    // Stores `version` when none is known yet or it is lower than the one
    // stored; -1 is ignored.
    void setLastKnownVersion(int version);
    // Replaces the version heard with `version` (-1: unknown again), when a
    // machine's daemons were upgraded or downgraded.
    void resetLastKnownVersion(int version);

    // The counts of connections and transactions with this machine.
    TransActionCounter& transactionCounter() { return transaction_counter; }

    // The machine lock ("lock for machine %s").
    Semaphore* machine_lock() { return &machine_semaphore; }

    // A new machine of the program's class.
    static Machine* allocate();
    static AllocFcn _allocFcn;

    // The machine table in name order, guarded by MachineSync. Machines
    // enter it through get_machine and leave it through clear_machine_table
    // only: an index by name beside it follows those two.
    static BTreeManager<Machine, char> machineNamePath;
    static Semaphore MachineSync;

    // The machine of `name` with a reference for the caller, or null. Takes
    // MachineSync shared.
    static Machine* find_machine(const char* name);
    // The machine of `name` with a reference for the caller, created and
    // entered into the table (initialised from the configuration) when the
    // table has none. Takes MachineSync exclusively.
    static Machine* get_machine(const char* name);
    // 0 when the two names name one machine: equal without regard to case,
    // or one is the other's first label (short and full host name).
    static int nameCompare(const char* a, const char* b);
    // Empties the table, releasing its references.
    static void clear_machine_table();
    // Changes whenever a machine enters the table or the table is emptied.
    // While it reads the same, a machine find_machine gave is still listed
    // (so alive: the table holds a reference) and no other machine has come
    // to answer for its name, unless machines were renamed.
    static uint64_t table_generation();
    // True from the machine's entry into the table until the table is
    // emptied; read without MachineSync. While it holds and the machine
    // bears the name it entered under, find_machine of that name gives this
    // machine.
    bool listed() const { return listed_.load(std::memory_order_acquire); }

private:
    Semaphore protocol_lock;
    int last_known_version = -1;
    TransActionCounter transaction_counter;
    Semaphore machine_semaphore{1, 0, Semaphore::SEM_DEFAULT};
    // Written under MachineSync by get_machine and clear_machine_table.
    std::atomic<bool> listed_{false};
};

#endif
