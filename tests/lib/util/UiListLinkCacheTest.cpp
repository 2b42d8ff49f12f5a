#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "util/UiList.h"
#include "util/UiListLinkCache.h"

namespace {

std::vector<int> elements(const UiList<int>& list) {
    std::vector<int> out;
    for (int* e : list) out.push_back(*e);
    return out;
}

// A freed link is the next one the thread makes, and a link taken again
// holds nothing of its former list.
TEST(UiListLinkCacheTest, AFreedLinkIsTheNextOneMadeAndStartsClean) {
    int one = 1, two = 2;
    UiList<int> first;
    first.insert_last(&one);
    first.insert_last(&two);
    UiLink<int>* freed = first.get_cur();
    first.destroy();
    UiList<int> second;
    second.insert_first(&two);
    EXPECT_EQ(second.get_cur(), freed);
    EXPECT_EQ(second.get_cur()->next, nullptr);
    EXPECT_EQ(second.get_cur()->previous, freed);
    EXPECT_EQ(elements(second), std::vector<int>{2});
}

// More links than a thread keeps are freed at once; those made again are
// distinct and each holds its own element (the sanitizer build reports
// the ones beyond the bound if they were lost).
TEST(UiListLinkCacheTest, LinksBeyondTheKeptBoundAreMadeAndFreedAsAnyOther) {
    constexpr int kMany = 10000;
    std::vector<int> values(kMany);
    for (int round = 0; round < 2; ++round) {
        UiList<int> list;
        for (int i = 0; i < kMany; ++i) {
            values[static_cast<size_t>(i)] = i + round;
            list.insert_last(&values[static_cast<size_t>(i)]);
        }
        std::set<UiLink<int>*> links;
        UiList<int>::cursor_t cur = nullptr;
        int expected = round;
        for (int* e = list.next(cur); e; e = list.next(cur), ++expected) {
            links.insert(cur);
            EXPECT_EQ(*e, expected);
        }
        EXPECT_EQ(links.size(), static_cast<size_t>(kMany));
    }
}

// Lists made on one thread and dropped on others: each thread's links go
// to its own cache, and a thread ending gives its cache back (the
// sanitizer builds report a link lost or shared without order).
constexpr int kLinks = 300;

TEST(UiListLinkCacheTest, ListsMadeOnOneThreadAreDroppedOnOthers) {
    constexpr int kThreads = 4;
    int value = 3;
    std::vector<UiList<int>> lists(kThreads);
    for (UiList<int>& list : lists)
        for (int i = 0; i < kLinks; ++i) list.insert_last(&value);
    std::vector<std::thread> threads;
    for (UiList<int>& list : lists)
        threads.emplace_back([&list, &value] {
            EXPECT_EQ(list.size(), kLinks);
            list.destroy();
            UiList<int> own;
            for (int i = 0; i < kLinks / 2; ++i) own.insert_first(&value);
            EXPECT_EQ(own.size(), kLinks / 2);
            EXPECT_EQ(own.last(), &value);
        });
    for (std::thread& t : threads) t.join();
    for (const UiList<int>& list : lists) EXPECT_EQ(list.size(), 0);
}

#if defined(__SANITIZE_ADDRESS__)
// The links a running thread keeps are not leaks: the leak checker, run
// while the thread still holds a cache of several links (as a delivery
// worker does when the process ends), finds every one of them.
TEST(UiListLinkCacheTest, TheLinksARunningThreadKeepsAreNotLeaks) {
    std::mutex mutex;
    std::condition_variable changed;
    bool cached = false;
    bool checked = false;
    std::thread keeper([&] {
        int value = 5;
        {
            UiList<int> list;
            for (int i = 0; i < 3; ++i) list.insert_last(&value);
        }
        std::unique_lock<std::mutex> hold(mutex);
        cached = true;
        changed.notify_all();
        changed.wait(hold, [&] { return checked; });
    });
    {
        std::unique_lock<std::mutex> hold(mutex);
        changed.wait(hold, [&] { return cached; });
    }
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
    {
        std::lock_guard<std::mutex> hold(mutex);
        checked = true;
    }
    changed.notify_all();
    keeper.join();
}
#endif

}  // namespace
