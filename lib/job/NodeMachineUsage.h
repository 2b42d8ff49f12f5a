#ifndef CV_JOB_NODEMACHINEUSAGE_H
#define CV_JOB_NODEMACHINEUSAGE_H

#include <atomic>
#include <cstdint>
#include <vector>

#include "config/CpuUsage.h"
#include "util/string.h"

class Machine;

// How much of one node requirement a machine carries: the number of node
// instances placed on it.
class NodeMachineUsage {
public:
    explicit NodeMachineUsage(const string& machine, int count = 1) : _machine(machine), _count(count) {}
    ~NodeMachineUsage() {
        for (CpuUsage* u : _affinity_usages) u->rel_ref();
        if (_machine_cpu_usage) _machine_cpu_usage->rel_ref();
    }
    NodeMachineUsage(const NodeMachineUsage&) = delete;
    NodeMachineUsage& operator=(const NodeMachineUsage&) = delete;

    const string& machineName() const { return _machine; }
    // The machine of the table named machineName(), as Machine::find_machine
    // finds it, or null; no reference is kept for the caller. The release of
    // the look-up's reference is traced under `label`. The machine found is
    // kept beside the name and given again while the table has not changed
    // (Machine::table_generation) and the machine still bears the name:
    // machines leave the table only when it is emptied, so a kept machine
    // outlives every use in between. With machine references traced every
    // call looks up, so the trace reads as without the kept machine.
    Machine* machine(const char* label) const;
    // Keeps `m` as machine() would find it when the table lists it under
    // exactly the usage's name now, so that the first machine() after a
    // placement on a machine at hand needs no look-up; any other machine is
    // left for machine() to look up as before.
    void keepMachine(Machine* m) const;
    int count() const { return _count; }
    void count(int n) { _count = n; }
    void add(int n) { _count += n; }

    // The CPUs the instances use on the machine: one usage per task when
    // the step asks for affinity, and the machine's usage of the node as a
    // whole; each held by a reference. Empty while no CPUs were chosen.
    const std::vector<CpuUsage*>& affinityUsages() const { return _affinity_usages; }
    void assignAffinityUsages(const std::vector<CpuUsage*>& usages) {
        for (CpuUsage* u : usages) u->get_ref();
        for (CpuUsage* u : _affinity_usages) u->rel_ref();
        _affinity_usages = usages;
    }
    CpuUsage* machineCpuUsage() const { return _machine_cpu_usage; }
    void machineCpuUsage(CpuUsage* usage) {
        if (usage) usage->get_ref();
        if (_machine_cpu_usage) _machine_cpu_usage->rel_ref();
        _machine_cpu_usage = usage;
    }

private:
    string _machine;
    int _count;
    std::vector<CpuUsage*> _affinity_usages;
    CpuUsage* _machine_cpu_usage = nullptr;
    // The machine last found and the table's generation then; set by any
    // thread that looks the machine up.
    mutable std::atomic<Machine*> _found{nullptr};
    mutable std::atomic<uint64_t> _found_in{0};
};

#endif
