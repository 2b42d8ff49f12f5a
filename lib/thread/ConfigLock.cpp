/*
 * Keeps one process-wide lock pointer; the release store pairs with the acquire load, so a thread
 * that sees the pointer sees the constructed lock.
 */
#include "thread/ConfigLock.h"

#include <atomic>

#include "thread/SemaphoreConfig.h"

namespace {

constinit std::atomic<SemaphoreConfig*> g_config_lock{nullptr};

}  // namespace

SemaphoreConfig* config_lock() { return g_config_lock.load(std::memory_order_acquire); }

void set_config_lock(SemaphoreConfig* lock) { g_config_lock.store(lock, std::memory_order_release); }

SemaphoreConfig& process_config_lock() {
    static SemaphoreConfig* lock = new SemaphoreConfig();
    return *lock;
}
