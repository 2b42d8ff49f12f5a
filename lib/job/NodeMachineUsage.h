#ifndef CV_JOB_NODEMACHINEUSAGE_H
#define CV_JOB_NODEMACHINEUSAGE_H

#include "util/string.h"

// How much of one node requirement a machine carries: the number of node
// instances placed on it.
class NodeMachineUsage {
public:
    explicit NodeMachineUsage(const string& machine, int count = 1) : _machine(machine), _count(count) {}

    const string& machineName() const { return _machine; }
    int count() const { return _count; }
    void count(int n) { _count = n; }
    void add(int n) { _count += n; }

private:
    string _machine;
    int _count;
};

#endif
