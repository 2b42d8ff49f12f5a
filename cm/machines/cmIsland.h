#ifndef CM_CMISLAND_H
#define CM_CMISLAND_H

#include "cmMachine.h"
#include "thread/BTreeManager.h"
#include "util/ResourceAmount.h"
#include "util/string.h"

// Machines the configuration gives one island name: those of them on the
// server path, in server-path order, and how many are idle, for node
// selection that keeps a step within an island.
class cmIsland {
public:
    explicit cmIsland(const string& name);
    // Gives back the references of the island's machine tree.
    ~cmIsland();
    cmIsland(const cmIsland&) = delete;
    cmIsland& operator=(const cmIsland&) = delete;

    string _island_name;
    BTreeManager<cmMachine, cmMachine> _island_serverpath{machine_prio_compare};
    ResourceAmount<int> _num_idle_machines_avail{ResourceAmount<int>::USED_CONNOTATION};
    int _optimal_step_nodes = 0;
};

#endif
