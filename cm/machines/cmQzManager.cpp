#include "cmQzManager.h"

#include "base/NotYetBuilt.h"

namespace {

NotYetBuilt control_system{"cmQzManager::initializeQZR: the Quazel control-system library"};

}  // namespace

int cmQzManager::initializeQZR(cmQzMachine*) {
    note_not_yet_built(control_system);
    return -1;
}
