#include "cmQzBlockManager.h"

#include "base/NotYetBuilt.h"

namespace {

NotYetBuilt block_cleanup{"cmQzBlockManager::garbageCollector: the Quazel block clean-up"};

}  // namespace

void cmQzBlockManager::garbageCollector() { note_not_yet_built(block_cleanup); }
