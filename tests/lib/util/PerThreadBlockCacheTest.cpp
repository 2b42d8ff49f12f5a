#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "util/PerThreadBlockCache.h"

namespace {

// A size no other cache uses, and a bound small enough to pass.
constexpr size_t kBytes = 40;
constexpr int kKept = 4;
using Cache = PerThreadBlockCache<kBytes, kKept>;

// Runs `fn` on a thread of its own, which starts with an empty cache and
// gives it back when it ends (the sanitizer build reports a block lost).
template <class Fn>
void on_new_thread(Fn fn) {
    std::thread t(fn);
    t.join();
}

// Blocks freed in a row come back last freed first, as many as the thread
// keeps; those freed beyond the bound went back to the allocator, and the
// blocks made after the kept ones are new.
TEST(PerThreadBlockCacheTest, FreedBlocksComeBackLastFirstUpToTheKeptBound) {
    struct Case {
        int freed;
        int kept_back;   // how many of the next blocks made are freed ones
    };
    for (const Case c : {Case{1, 1}, Case{kKept, kKept}, Case{kKept + 3, kKept}}) {
        SCOPED_TRACE(c.freed);
        on_new_thread([c] {
            std::vector<void*> blocks;
            for (int i = 0; i < c.freed; ++i) blocks.push_back(Cache::take());
            EXPECT_EQ(std::set<void*>(blocks.begin(), blocks.end()).size(), blocks.size());
            for (void* b : blocks) Cache::give(b);
            std::vector<void*> again;
            for (int i = 0; i < c.freed; ++i) again.push_back(Cache::take());
            for (int i = 0; i < c.kept_back; ++i)
                EXPECT_EQ(again[static_cast<size_t>(i)], blocks[static_cast<size_t>(c.kept_back - 1 - i)]) << i;
            // Each block is whole and the thread's own: writing all of it
            // touches no other (the sanitizer build reports an overlap).
            for (size_t i = 0; i < again.size(); ++i) std::fill_n(static_cast<char*>(again[i]), kBytes, char(i));
            for (size_t i = 0; i < again.size(); ++i)
                EXPECT_EQ(static_cast<char*>(again[i])[kBytes - 1], char(i));
            for (void* b : again) Cache::give(b);
        });
    }
}

// Blocks made on one thread and freed on others join the freeing threads'
// caches, each of which the next blocks of that thread come from.
TEST(PerThreadBlockCacheTest, BlocksMadeOnOneThreadAreKeptByTheThreadThatFreesThem) {
    constexpr int kThreads = 3;
    std::vector<std::vector<void*>> made(kThreads);
    for (auto& blocks : made)
        for (int i = 0; i < kKept; ++i) blocks.push_back(Cache::take());
    std::vector<std::thread> threads;
    for (auto& blocks : made)
        threads.emplace_back([&blocks] {
            for (void* b : blocks) Cache::give(b);
            std::set<void*> again;
            for (int i = 0; i < kKept; ++i) again.insert(Cache::take());
            EXPECT_EQ(again, std::set<void*>(blocks.begin(), blocks.end()));
            for (void* b : again) Cache::give(b);
        });
    for (std::thread& t : threads) t.join();
}

}  // namespace
