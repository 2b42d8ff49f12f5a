#ifndef CV_SDO_CONTEXTFACTORY_H
#define CV_SDO_CONTEXTFACTORY_H

#include <atomic>

#include "sdo/CvType.h"

class Context;

// Makes the context of a type code that arrives on a stream. Programs
// register the classes they want decoded objects to be, usually at start-up;
// look-ups may run on any thread at any time.
class ContextFactory {
public:
    using Allocator = Context* (*)();

    ContextFactory();
    ContextFactory(const ContextFactory&) = delete;
    ContextFactory& operator=(const ContextFactory&) = delete;

    // Makes `allocator` the maker of `type`, replacing any earlier one (null
    // removes it). Answers 1, or 0 for a code outside 0 .. CV_MaxType - 1.
    int add_context_allocator(CV_Type type, Allocator allocator);
    // A new context of `type`, or null when no maker is registered for it.
    Context* allocate(CV_Type type) const;

private:
    std::atomic<Allocator> allocators[CV_MaxType];
};

// The process's factory, which Context::allocate_context uses.
ContextFactory* context_factory();

#endif
