/*
 * Keeps one atomic count for the process, raised when a machine that already had a name takes a
 * different one.
 */
#include "config/MachineRenames.h"

#include <atomic>
#include <cstring>

namespace {
std::atomic<uint64_t> renames{0};
}

uint64_t machine_renames::count() { return renames.load(std::memory_order_acquire); }

void machine_renames::noteChange(const char* from, const char* to) {
    if (*from == '\0' || std::strcmp(from, to) == 0) return;
    renames.fetch_add(1, std::memory_order_acq_rel);
}
