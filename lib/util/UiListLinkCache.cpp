// The per-thread cache of freed list links (see UiListLinkCache.h). Links
// are held as a singly linked stack through their first word. A link freed
// while the thread ends, after its cache was emptied, goes straight back
// to the allocator. Under the address sanitizer a cached link is poisoned
// past its first word, so that a use of a freed link's element or back
// pointer is still caught. The first word stays readable: it chains the
// cache, and the leak checker follows no pointer kept in poisoned memory,
// so a link cached below the top of a thread still running at exit would
// read as leaked.
#include "util/UiListLinkCache.h"

#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define CORV_POISON_LINK(p) \
    ASAN_POISON_MEMORY_REGION(static_cast<char*>(static_cast<void*>(p)) + sizeof(void*), \
                              ui_list_links::kLinkBytes - sizeof(void*))
#define CORV_UNPOISON_LINK(p) ASAN_UNPOISON_MEMORY_REGION((p), ui_list_links::kLinkBytes)
#else
#define CORV_POISON_LINK(p) ((void)(p))
#define CORV_UNPOISON_LINK(p) ((void)(p))
#endif

namespace {

// Enough for the run lists of the largest candidates of a cycle, little
// enough (96 KiB) to leave on an idle thread.
constexpr int kKeptLinks = 4096;

struct FreeLink {
    FreeLink* next;
};

// Trivially destructible, so that it can still be read while the thread's
// other objects are destroyed.
struct Cache {
    FreeLink* top = nullptr;
    int count = 0;
    bool closing = false;
    bool closerMade = false;
};

thread_local Cache cache;

void drain() {
    while (FreeLink* link = cache.top) {
        CORV_UNPOISON_LINK(link);
        cache.top = link->next;
        ::operator delete(link);
    }
    cache.count = 0;
}

// Gives the thread's cached links back when the thread ends.
struct Closer {
    bool armed = false;
    ~Closer() {
        drain();
        cache.closing = true;
    }
};

thread_local Closer closer;

}  // namespace

namespace ui_list_links {

void* take() {
    FreeLink* link = cache.top;
    if (!link) return ::operator new(kLinkBytes);
    CORV_UNPOISON_LINK(link);
    cache.top = link->next;
    --cache.count;
    return link;
}

void give(void* memory) {
    if (cache.closing || cache.count >= kKeptLinks) {
        ::operator delete(memory);
        return;
    }
    if (!cache.closerMade) {
        // The first use of the closer makes it and has it run at the thread's end.
        closer.armed = true;
        cache.closerMade = true;
    }
    auto* link = static_cast<FreeLink*>(memory);
    link->next = cache.top;
    cache.top = link;
    ++cache.count;
    CORV_POISON_LINK(link);
}

}  // namespace ui_list_links
