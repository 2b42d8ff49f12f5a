// The per-thread cache of freed list links (see UiListLinkCache.h): the
// cache of blocks of a link's size.
#include "util/UiListLinkCache.h"

#include "util/PerThreadBlockCache.h"

namespace {

// Enough for the run lists of the largest candidates of a cycle, little
// enough (96 KiB) to leave on an idle thread.
constexpr int kKeptLinks = 4096;

using LinkCache = PerThreadBlockCache<ui_list_links::kLinkBytes, kKeptLinks>;

}  // namespace

namespace ui_list_links {

void* take() { return LinkCache::take(); }

void give(void* memory) { LinkCache::give(memory); }

}  // namespace ui_list_links
