#ifndef CV_JOB_NODEMACHINEUSAGE_H
#define CV_JOB_NODEMACHINEUSAGE_H

#include <vector>

#include "config/CpuUsage.h"
#include "util/string.h"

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
};

#endif
