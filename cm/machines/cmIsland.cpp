/*
 * An island's destructor releases each machine's reference before destroying the tree.
 */
#include "cmIsland.h"

cmIsland::cmIsland(const string& name) : _island_name(name) {}

cmIsland::~cmIsland() {
    _island_serverpath.scan([](cmMachine* m, void*, void*) { m->rel_ref(nullptr); });
    _island_serverpath.destroy();
}
