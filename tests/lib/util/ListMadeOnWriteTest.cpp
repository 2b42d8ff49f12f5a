#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "util/ListMadeOnWrite.h"

namespace {

// One write, applied alike to the list and to a vector that stands for it.
struct Write {
    const char* what;
    std::function<void(ListMadeOnWrite<int>&)> list;
    std::function<void(std::vector<int>&)> vector;
};

Write pushBack(int v) {
    return {"push_back", [v](ListMadeOnWrite<int>& l) { l.push_back(v); }, [v](std::vector<int>& w) { w.push_back(v); }};
}
Write resize(size_t n, int v) {
    return {"resize", [n, v](ListMadeOnWrite<int>& l) { l.resize(n, v); },
            [n, v](std::vector<int>& w) { w.resize(n, v); }};
}
Write resizeDefault(size_t n) {
    return {"resize to defaults", [n](ListMadeOnWrite<int>& l) { l.resize(n); }, [n](std::vector<int>& w) { w.resize(n); }};
}
Write assign(size_t n, int v) {
    return {"assign", [n, v](ListMadeOnWrite<int>& l) { l.assign(n, v); },
            [n, v](std::vector<int>& w) { w.assign(n, v); }};
}
// Erases the first element equal to `v` (none when there is none).
Write eraseValue(int v) {
    return {"erase",
            [v](ListMadeOnWrite<int>& l) {
                int* at = std::find(l.begin(), l.end(), v);
                if (at != l.end()) l.erase(at);
            },
            [v](std::vector<int>& w) {
                auto at = std::find(w.begin(), w.end(), v);
                if (at != w.end()) w.erase(at);
            }};
}
Write setAt(size_t i, int v) {
    return {"operator[]", [i, v](ListMadeOnWrite<int>& l) { l[i] = v; }, [i, v](std::vector<int>& w) { w[i] = v; }};
}
Write assignList() {
    return {"= {..}", [](ListMadeOnWrite<int>& l) { l = {4, 1, 3}; }, [](std::vector<int>& w) { w = {4, 1, 3}; }};
}
Write assignEmptyList() {
    return {"= {}", [](ListMadeOnWrite<int>& l) { l = {}; }, [](std::vector<int>& w) { w = {}; }};
}
Write sortAll() {
    return {"sort", [](ListMadeOnWrite<int>& l) { std::stable_sort(l.begin(), l.end()); },
            [](std::vector<int>& w) { std::stable_sort(w.begin(), w.end()); }};
}
Write clearAll() {
    return {"clear", [](ListMadeOnWrite<int>& l) { l.clear(); }, [](std::vector<int>& w) { w.clear(); }};
}

std::vector<int> contents(const ListMadeOnWrite<int>& l) {
    std::vector<int> out;
    for (int v : l) out.push_back(v);
    return out;
}

// After each write of each sequence the list holds what the vector holds,
// read by index, by iteration and by comparison, and an empty list keeps no
// storage (its iterators are null).
TEST(ListMadeOnWrite, ReadsAsAVectorAfterEachWriteAndAnEmptyOneKeepsNoStorage) {
    const struct {
        const char* what;
        std::vector<Write> writes;
    } cases[] = {
        {"never written", {}},
        {"pushed", {pushBack(3), pushBack(1), pushBack(2)}},
        {"resized up and down", {resize(3, -1), setAt(1, 7), resize(5, 9), resize(2, 0), resize(0, 0)}},
        {"resized to defaults", {resizeDefault(2), pushBack(5), resizeDefault(1)}},
        {"resized to nothing while empty", {resize(0, 4)}},
        {"assigned", {pushBack(8), assign(3, 6), assign(1, 2), assign(0, 6)}},
        {"erased at the front, the back and the last", {pushBack(1), pushBack(2), pushBack(3), eraseValue(1),
                                                         eraseValue(3), eraseValue(2), eraseValue(2)}},
        {"erased in the middle", {pushBack(1), pushBack(2), pushBack(3), eraseValue(2)}},
        {"given a list and sorted", {assignList(), sortAll(), assignEmptyList()}},
        {"cleared and pushed again", {pushBack(1), clearAll(), pushBack(2)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ListMadeOnWrite<int> list;
        std::vector<int> vector;
        for (const Write& w : c.writes) {
            SCOPED_TRACE(w.what);
            w.list(list);
            w.vector(vector);
            EXPECT_EQ(contents(list), vector);
            EXPECT_TRUE(list == vector);
            ASSERT_EQ(list.size(), vector.size());
            EXPECT_EQ(list.empty(), vector.empty());
            for (size_t i = 0; i < vector.size(); ++i) EXPECT_EQ(list[i], vector[i]) << i;
            if (vector.empty()) {
                EXPECT_EQ(list.begin(), nullptr) << "an empty list keeps its storage";
            }
        }
        EXPECT_EQ(contents(list), vector);
    }
}

// Erasing answers the position after the erased element, as a vector's
// erase does, and null once the list is empty.
TEST(ListMadeOnWrite, EraseAnswersThePositionAfterTheErasedElement) {
    ListMadeOnWrite<int> list;
    list = {5, 6, 7};
    int* after = list.erase(list.begin());
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(*after, 6);
    after = list.erase(list.begin() + 1);
    EXPECT_EQ(after, list.end());
    EXPECT_EQ(list.erase(list.begin()), nullptr);
    EXPECT_TRUE(list.empty());
}

// Taking the elements out leaves the list empty, without storage; an empty
// list gives an empty vector.
TEST(ListMadeOnWrite, ReleaseTakesTheElementsOut) {
    ListMadeOnWrite<int> list;
    EXPECT_TRUE(list.release().empty());
    list = {2, 4};
    EXPECT_EQ(list.release(), (std::vector<int>{2, 4}));
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.begin(), nullptr);
    EXPECT_FALSE(list == (std::vector<int>{2, 4}));
    EXPECT_TRUE(list == std::vector<int>{});
}

}  // namespace
