/*
 * Keeps one maker function per type code in an atomic table, so registering and looking up take no
 * lock.
 */
#include "sdo/ContextFactory.h"

namespace {

bool known_code(int type) { return type >= 0 && type < CV_MaxType; }

}  // namespace

ContextFactory::ContextFactory() {
    for (auto& a : allocators) a.store(nullptr, std::memory_order_relaxed);
}

int ContextFactory::add_context_allocator(CV_Type type, Allocator allocator) {
    if (!known_code(type)) return 0;
    // Pairs with the acquire load in allocate(): a thread that sees the maker also sees everything
    // written before its registration.
    allocators[type].store(allocator, std::memory_order_release);
    return 1;
}

Context* ContextFactory::allocate(CV_Type type) const {
    if (!known_code(type)) return nullptr;
    Allocator make = allocators[type].load(std::memory_order_acquire);
    return make ? make() : nullptr;
}

ContextFactory* context_factory() {
    static ContextFactory factory;
    return &factory;
}
