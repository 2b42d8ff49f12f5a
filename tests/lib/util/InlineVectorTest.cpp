#include <gtest/gtest.h>

#include <vector>

#include "util/InlineVector.h"
#include "util/UiList.h"

namespace {

// Counts its constructions and destructions; neither copyable nor movable,
// as a list is.
struct Counted {
    static inline int made = 0;
    static inline int dropped = 0;
    Counted() { ++made; }
    ~Counted() { ++dropped; }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    int value = 7;
};

template <class V>
bool holdsInside(const V& v) {
    const auto* at = reinterpret_cast<const unsigned char*>(v.begin());
    const auto* self = reinterpret_cast<const unsigned char*>(&v);
    return at >= self && at < self + sizeof(v);
}

std::vector<int> values(const InlineVector<int, 2>& v) { return {v.begin(), v.end()}; }

// Up to the inline capacity the elements live inside the vector; beyond it
// on the heap. Either way every element is made once, in place, and
// dropped once with the vector.
TEST(InlineVectorTest, CountConstructionMakesAndDropsEveryElementOnce) {
    struct Case {
        size_t count;
        bool inside;
    };
    for (const Case& c : {Case{0, true}, Case{1, true}, Case{2, true}, Case{3, false}, Case{9, false}}) {
        Counted::made = Counted::dropped = 0;
        {
            const InlineVector<Counted, 2> v(c.count);
            EXPECT_EQ(v.size(), c.count);
            EXPECT_EQ(v.empty(), c.count == 0);
            EXPECT_EQ(holdsInside(v), c.inside) << c.count;
            EXPECT_EQ(Counted::made, static_cast<int>(c.count));
            for (const Counted& e : v) EXPECT_EQ(e.value, 7);
            EXPECT_EQ(Counted::dropped, 0);
        }
        EXPECT_EQ(Counted::dropped, static_cast<int>(c.count)) << c.count;
    }
}

// Lists in a table of slots each keep their own links, the heap-held
// slots as the inline ones (the sanitizer build reports a link left behind).
TEST(InlineVectorTest, ListsInTheSlotsKeepTheirOwnElements) {
    int elements[5] = {0, 1, 2, 3, 4};
    InlineVector<UiList<int>, 2> lists(5);
    // Slots 0 to 3 take their own element, slot 4 all five.
    for (int& e : elements) {
        if (e < 4) lists[static_cast<size_t>(e)].insert_last(&e);
        lists[4].insert_last(&e);
    }
    for (size_t n = 0; n < 4; ++n) {
        ASSERT_EQ(lists[n].size(), 1);
        EXPECT_EQ(lists[n].first(), &elements[n]);
    }
    EXPECT_EQ(lists[4].size(), 5);
    EXPECT_EQ(lists[4].last(), &elements[4]);
}

// resize and assign answer as std::vector's do, across the step from the
// inline elements to the heap and back, the copied value included when it
// is an element of the vector itself.
TEST(InlineVectorTest, ResizeAndAssignAnswerAsAStandardVector) {
    struct Step {
        const char* what;
        void (*apply)(InlineVector<int, 2>&);
        std::vector<int> after;
    };
    const Step steps[] = {
        {"grow inside", [](InlineVector<int, 2>& v) { v.resize(2, 5); }, {5, 5}},
        {"grow out by an element", [](InlineVector<int, 2>& v) { v.resize(5, v[1]); }, {5, 5, 5, 5, 5}},
        {"write", [](InlineVector<int, 2>& v) { v[3] = 8; }, {5, 5, 5, 8, 5}},
        {"shrink", [](InlineVector<int, 2>& v) { v.resize(4, 0); }, {5, 5, 5, 8}},
        {"grow on the heap", [](InlineVector<int, 2>& v) { v.resize(12, v[3]); },
         {5, 5, 5, 8, 8, 8, 8, 8, 8, 8, 8, 8}},
        {"assign fewer", [](InlineVector<int, 2>& v) { v.assign(1, v[3]); }, {8}},
        {"assign none", [](InlineVector<int, 2>& v) { v.assign(0, 1); }, {}},
        {"assign more", [](InlineVector<int, 2>& v) { v.assign(3, 2); }, {2, 2, 2}},
    };
    InlineVector<int, 2> v;
    EXPECT_TRUE(v.empty());
    for (const Step& s : steps) {
        s.apply(v);
        EXPECT_EQ(values(v), s.after) << s.what;
    }
}

}  // namespace
