#ifndef CV_UTIL_PERTHREADBLOCKCACHE_H
#define CV_UTIL_PERTHREADBLOCKCACHE_H

#include <cstddef>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

// The memory of small objects a scheduling cycle makes and frees by the
// hundred thousand (list links, the allocations of the machines a
// candidate placement holds), in bursts larger than the allocator's own
// per-thread cache: each thread keeps up to `Kept` freed blocks of `Bytes`
// for the next objects of that size it makes. A block freed on another
// thread than the one that made it joins the freeing thread's cache; a
// thread's cache is given back when the thread ends, and a block freed
// after that, while the thread's other objects are destroyed, goes
// straight back to the allocator. Under the address sanitizer a kept block
// is poisoned past its first word, so that a use of the rest of a freed
// object is still caught. The first word stays readable: it chains the
// cache, and the leak checker follows no pointer kept in poisoned memory,
// so a block kept below the top of a thread still running at exit would
// read as leaked.
//
// A cache is one instance of the template, named once for the type whose
// memory it keeps, whose operator new and delete go to it.
template <size_t Bytes, int Kept>
class PerThreadBlockCache {
    static_assert(Bytes >= sizeof(void*), "a kept block holds the link to the next one");

public:
    static void* take() {
        Cache& kept = cache;
        FreeBlock* block = kept.top;
        if (!block) return ::operator new(Bytes);
        unpoison(block);
        kept.top = block->next;
        --kept.count;
        return block;
    }

    static void give(void* memory) {
        Cache& kept = cache;
        if (kept.closing || kept.count >= Kept) {
            ::operator delete(memory);
            return;
        }
        if (!kept.closerMade) {
            // The first use of the closer makes it and has it run at the thread's end.
            closer.armed = true;
            kept.closerMade = true;
        }
        auto* block = static_cast<FreeBlock*>(memory);
        block->next = kept.top;
        kept.top = block;
        ++kept.count;
        poison(block);
    }

private:
    // A kept block, stacked through its first word.
    struct FreeBlock {
        FreeBlock* next;
    };

    // Trivially destructible, so that it can still be read while the
    // thread's other objects are destroyed.
    struct Cache {
        FreeBlock* top = nullptr;
        int count = 0;
        bool closing = false;
        bool closerMade = false;
    };

    // Gives the thread's kept blocks back when the thread ends.
    struct Closer {
        bool armed = false;
        ~Closer() {
            Cache& kept = cache;
            while (FreeBlock* block = kept.top) {
                unpoison(block);
                kept.top = block->next;
                ::operator delete(block);
            }
            kept.count = 0;
            kept.closing = true;
        }
    };

    static void poison([[maybe_unused]] void* block) {
#if defined(__SANITIZE_ADDRESS__)
        ASAN_POISON_MEMORY_REGION(static_cast<char*>(block) + sizeof(void*), Bytes - sizeof(void*));
#endif
    }

    static void unpoison([[maybe_unused]] void* block) {
#if defined(__SANITIZE_ADDRESS__)
        ASAN_UNPOISON_MEMORY_REGION(block, Bytes);
#endif
    }

    static inline thread_local Cache cache;
    static inline thread_local Closer closer;
};

#endif
