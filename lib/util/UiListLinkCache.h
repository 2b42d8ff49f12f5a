#ifndef CV_UTIL_UILISTLINKCACHE_H
#define CV_UTIL_UILISTLINKCACHE_H

#include <cstddef>

// The memory of list links. A scheduling cycle makes and frees links by
// the hundred thousand (a candidate placement's run lists hold one per
// machine and are dropped with the candidate), in bursts larger than the
// allocator's own per-thread cache: each thread keeps the links it freed,
// up to a bound, for the next lists it makes (util/PerThreadBlockCache.h:
// a link freed on another thread than the one that made it joins the
// freeing thread's cache; a thread's cache is given back when it ends).
namespace ui_list_links {

// The size of every link: three pointers, whatever the element type.
constexpr size_t kLinkBytes = 3 * sizeof(void*);

void* take();
void give(void* link);

}  // namespace ui_list_links

#endif
