/*
 * Checks how a growable array behaves: how subscripts, inserts and resizes move its count and
 * capacity, how removal, search, sorting and copying treat the elements, and which misuses end the
 * process. The constructor takes a starting capacity and a growth increment, and an increment of
 * zero makes the vector fixed. A subscript on a non-const vector can grow it even when only
 * reading, while one on a const vector cannot, so the order of accesses inside a test matters. The
 * tests share no state, since they build their own vectors. The last one covers insert_unique,
 * which works on a std::vector.
 */
#include <gtest/gtest.h>

#include <vector>

#include "util/BitVector.h"
#include "util/SimpleVector.h"
#include "util/Vector.h"
#include "util/string.h"

namespace {

// Texts long enough to live on the heap, so that a byte-wise move of a
// string would leave dangling or doubly owned buffers.
string longText(const char* tag) {
    string s(tag);
    s += " -- a text well past the inline buffer of a string";
    return s;
}

// Reads through the const subscript and stops at size(), so taking the snapshot cannot change the
// vector's count or capacity.
std::vector<int> contents(const SimpleVector<int>& v) {
    std::vector<int> out;
    for (int i = 0; i < v.size(); ++i) out.push_back(v[i]);
    return out;
}

// The increment of 5 keeps the vector growable even from the default capacity of 0; an increment
// of 0 would make the first insert fatal.
SimpleVector<int> vectorOf(std::initializer_list<int> values, int capacity = 0) {
    SimpleVector<int> v(capacity, 5);
    for (int x : values) v.insert(x);
    return v;
}

// One write and the capacity and count expected right after it. The steps run on the same vector,
// so an expectation depends on the steps before it.
struct GrowthStep {
    int index;
    int capacity;
    int count;
};

TEST(SimpleVectorGrowth, WritingAtIndexDoublesOrJumpsToTheIndex) {
    SimpleVector<int> v(0, 5);
    // A write past the capacity grows to the larger of twice the capacity and index + 1. From 4
    // slots, index 9 needs 10 and doubling gives only 8, so the capacity is 10; index 10 then
    // doubles it to 20. Writing slot 3 last lies inside the count and changes neither number.
    const GrowthStep steps[] = {{0, 1, 1}, {1, 2, 2}, {2, 4, 3}, {9, 10, 10}, {10, 20, 11}, {3, 20, 11}};
    for (const GrowthStep& s : steps) {
        v[s.index] = s.index * 10;
        EXPECT_EQ(v.capacity(), s.capacity) << "after writing slot " << s.index;
        EXPECT_EQ(v.size(), s.count) << "after writing slot " << s.index;
    }
    EXPECT_EQ(v[0], 0);
    EXPECT_EQ(v[1], 10);
    EXPECT_EQ(v[2], 20);
    EXPECT_EQ(v[9], 90);
}

TEST(SimpleVectorGrowth, WritePastCountInsideAndOutsideCapacity) {
    SimpleVector<int> v(4, 5);
    v[0] = 1;
    v[1] = 2;
    // Index 5 is outside 4 slots, and doubling to 8 is enough. The count becomes 6, one past the
    // highest index written, so slots 2 to 4 are counted though nothing wrote them.
    v[5] = 6;
    EXPECT_EQ(v.capacity(), 8);
    EXPECT_EQ(v.size(), 6);
    v[3] = 4;
    EXPECT_EQ(v.capacity(), 8);
    EXPECT_EQ(v.size(), 6);
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(v[1], 2);
}

TEST(SimpleVectorGrowth, StringsSurviveGrowthAndAppendedSlotsAreEmpty) {
    SimpleVector<string> v(0, 5);
    for (int i = 0; i < 40; ++i) v.insert(i % 2 ? longText("odd") + string(i) : string(i));
    // Skips from count 40 to index 44, so slots 40 to 43 become counted elements without a write
    // and must read as empty strings.
    v[44] = "last";
    ASSERT_EQ(v.size(), 45);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(v[i], i % 2 ? longText("odd") + string(i) : string(i));
    EXPECT_STREQ(v[42].data(), "");
    EXPECT_STREQ(v[44].data(), "last");
}

// Reading a slot that was never written, at the count or past it, gives a
// default element, whether the slot came with the array or with its growth.
TEST(SimpleVectorGrowth, UnwrittenSlotsHoldDefaultElements) {
    SimpleVector<int> numbers(4, 5);
    EXPECT_EQ(numbers[0], 0);
    EXPECT_EQ(numbers[9], 0);
    EXPECT_EQ(numbers[5], 0);
    SimpleVector<int*> pointers(0, 5);
    pointers.insert(&numbers[0]);
    EXPECT_EQ(pointers[3], nullptr);
    // One insert gave a count of 1; merely reading slot 3 through the non-const subscript raised
    // it to 4.
    EXPECT_EQ(pointers.size(), 4);
    SimpleVector<int*> copy;
    copy = pointers;
    EXPECT_EQ(copy[copy.size()], nullptr);
}

TEST(SimpleVectorAccess, NegativeIndexGivesSlotZero) {
    SimpleVector<int> v = vectorOf({7, 8});
    EXPECT_EQ(v[-1], 7);
    EXPECT_EQ(v.size(), 2);
    const SimpleVector<int>& c = v;
    EXPECT_EQ(c[-3], 7);
    // A const vector cannot grow, so an index at or past the capacity falls back to slot zero, as
    // a negative one does.
    EXPECT_EQ(c[v.capacity()], 7);
    EXPECT_EQ(c[1], 8);
}

TEST(SimpleVectorAccess, ClearThenWriteSlotZeroGivesCapacityOne) {
    SimpleVector<int> v = vectorOf({1, 2, 3});
    v.clear();
    EXPECT_EQ(v.size(), 0);
    EXPECT_EQ(v.capacity(), 0);
    // The increment outlives clear(), which is what lets the write below grow the vector again
    // from no slots.
    EXPECT_EQ(v.growthIncrement(), 5);
    v[0] = 9;
    EXPECT_EQ(v.capacity(), 1);
    EXPECT_EQ(v.size(), 1);
}

TEST(SimpleVectorDeath, FixedVectorNeverOverwritesItsLastElement) {
    SimpleVector<int> fixed(3, 0);
    fixed.insert(1);
    fixed.insert(2);
    fixed.insert(3);
    // The death checks run their statement in a child process, so the vector here still holds
    // three elements afterwards. A resize beyond the capacity reports -1 instead of ending the
    // process.
    EXPECT_DEATH(fixed.insert(4), "write at index 3 past the capacity 3 of a fixed vector");
    EXPECT_DEATH(fixed[7] = 0, "write at index 7 past the capacity 3 of a fixed vector");
    EXPECT_EQ(fixed.resize(5), -1);
    EXPECT_EQ(fixed.size(), 3);
    EXPECT_EQ(fixed[2], 3);
}

TEST(SimpleVectorDeath, AccessWithoutAnySlotFailsLoudly) {
    SimpleVector<int> empty(0, 5);
    // The fallback to slot zero needs a slot to exist; with capacity 0 a negative index is fatal
    // even though the vector may grow.
    EXPECT_DEATH(empty[-1] = 1, "access at index -1 of a vector that has no elements");
    const SimpleVector<int>& c = empty;
    EXPECT_DEATH((void)c[0], "access at index 0 of a vector that has no elements");
    SimpleVector<int> fixedEmpty(0, 0);
    EXPECT_DEATH(fixedEmpty[0] = 1, "past the capacity 0 of a fixed vector");
}

TEST(SimpleVectorResize, ShrinkKeepsSlotsAndGrowthCopiesOnlyCountedElements) {
    SimpleVector<int> wide(8, 5);
    for (int i = 0; i < 6; ++i) wide[i] = i + 100;
    // Shrinking lowers only the count. The 8 slots stay, so going back to 6 uncovers the old
    // values 102 to 105.
    EXPECT_EQ(wide.resize(2), 2);
    EXPECT_EQ(wide.size(), 2);
    EXPECT_EQ(wide.resize(6), 6);
    EXPECT_EQ(contents(wide), (std::vector<int>{100, 101, 102, 103, 104, 105}));

    SimpleVector<string> narrow(6, 5);
    for (int i = 0; i < 6; ++i) narrow[i] = longText("s") + string(i);
    narrow.resize(2);
    // Here 6 is not below the capacity of 6, so the slots are reallocated and doubled to 12. Only
    // the two counted strings are carried over, and slots 2 to 5 come back empty.
    EXPECT_EQ(narrow.resize(6), 6);
    EXPECT_EQ(narrow.capacity(), 12);
    EXPECT_EQ(narrow[1], longText("s") + string(1));
    for (int i = 2; i < 6; ++i) EXPECT_STREQ(narrow[i].data(), "") << i;

    EXPECT_EQ(narrow.resize(-1), -1);
    EXPECT_EQ(narrow.size(), 6);
}

// The operation is a plain function pointer, so the lambdas in the table cannot capture anything;
// they check the return value themselves.
struct RemoveCase {
    const char* name;
    void (*op)(SimpleVector<int>&);
    std::vector<int> expected;
};

TEST(SimpleVectorRemove, OrderedAndFastRemoval) {
    const RemoveCase cases[] = {
        {"remove first", [](SimpleVector<int>& v) { EXPECT_EQ(v.remove(0), 0); }, {2, 3}},
        {"remove middle", [](SimpleVector<int>& v) { EXPECT_EQ(v.remove(1), 0); }, {1, 3}},
        {"remove past end", [](SimpleVector<int>& v) { EXPECT_EQ(v.remove(3), -1); }, {1, 2, 3}},
        {"remove negative", [](SimpleVector<int>& v) { EXPECT_EQ(v.remove(-1), -1); }, {1, 2, 3}},
        {"fast_remove first", [](SimpleVector<int>& v) { v.fast_remove(0); }, {3, 2}},
        {"fast_remove last", [](SimpleVector<int>& v) { v.fast_remove(2); }, {1, 2}},
        {"fast_remove out of range", [](SimpleVector<int>& v) { v.fast_remove(5); }, {1, 2, 3}},
    };
    for (const RemoveCase& c : cases) {
        SimpleVector<int> v = vectorOf({1, 2, 3});
        c.op(v);
        EXPECT_EQ(contents(v), c.expected) << c.name;
    }
}

// Zero means a match, so two different texts of equal length count as the same: "12345" is found
// at "alpha".
int byLength(const string& a, const string& b) { return a.length() - b.length(); }

TEST(SimpleVectorFind, MatchesByTextOrByCompareFunction) {
    SimpleVector<string> names(0, 5);
    names.insert("alpha");
    names.insert(longText("beta"));
    names.insert("gamma");
    // find answers 1 or 0, whereas locate gives the index or -1, starting from the index passed
    // second.
    EXPECT_EQ(names.find(string("gamma")), 1);
    EXPECT_EQ(names.find(string("Gamma")), 0);
    EXPECT_EQ(names.locate(longText("beta"), 0), 1);
    EXPECT_EQ(names.locate(string("alpha"), 1), -1);
    EXPECT_EQ(names.locate(string("gamma")), 2);
    EXPECT_EQ(names.locate(string("Alpha")), -1);
    EXPECT_EQ(names.locate(string("12345"), 0, byLength), 0);
    EXPECT_EQ(names.find(string("xy"), byLength), 0);

    // Given a whole vector, find asks whether at least one of its elements is present, so an empty
    // one gives 0 and adding "alpha" turns the answer to 1.
    SimpleVector<string> other(0, 5);
    EXPECT_EQ(names.find(other), 0);
    other.insert("delta");
    EXPECT_EQ(names.find(other), 0);
    other.insert("alpha");
    EXPECT_EQ(names.find(other), 1);

    SimpleVector<string> none(0, 5);
    EXPECT_EQ(none.find(string("alpha")), 0);
    EXPECT_EQ(none.locate(string("alpha"), 0), -1);
}

// The pointers lie in one array, so their address order is known. Four go in and the repeated p3
// is dropped, leaving three.
TEST(SimpleVectorSort, PointersSortedByAddressWithoutDuplicates) {
    int objects[3];
    int* p1 = &objects[0];
    int* p2 = &objects[1];
    int* p3 = &objects[2];
    SimpleVector<int*> v(0, 5);
    for (int* p : {p3, p1, p3, p2}) v.insert(p);
    v.qsort(1, elementCompare<int*>);
    ASSERT_EQ(v.size(), 3);
    EXPECT_EQ(v[0], p1);
    EXPECT_EQ(v[1], p2);
    EXPECT_EQ(v[2], p3);
}

// The sort passes pointers to elements, unlike the references used by find and locate. A result of
// zero also marks duplicates when removal is on.
int compareText(const string* a, const string* b) { return strcmpx(a->data(), b->data()); }

TEST(SimpleVectorSort, StringsWithDuplicatesSortWithoutCorruption) {
    const char* words[] = {"pear", "apple", "fig", "apple", "kiwi", "fig", "banana", "pear", "apple"};
    struct Case {
        int remove_dup;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {0, {"apple", "apple", "apple", "banana", "fig", "fig", "kiwi", "pear", "pear"}},
        {1, {"apple", "banana", "fig", "kiwi", "pear"}},
    };
    for (const Case& c : cases) {
        // The long form adds the same suffix to every word, and no word here is a prefix of
        // another, so one expected order serves both forms.
        for (bool heap : {false, true}) {
            SimpleVector<string> v(0, 5);
            for (const char* w : words) v.insert(heap ? longText(w) : string(w));
            v.qsort(c.remove_dup, compareText);
            ASSERT_EQ(v.size(), static_cast<int>(c.expected.size()));
            for (int i = 0; i < v.size(); ++i) {
                string want(c.expected[i].c_str());
                if (heap) want = longText(c.expected[i].c_str());
                EXPECT_EQ(v[i], want) << "dup " << c.remove_dup << " heap " << heap << " at " << i;
            }
        }
    }
}

int compareOnes(const BitArray* a, const BitArray* b) { return a->ones() - b->ones(); }

TEST(SimpleVectorSort, BitArraysSortByAssignment) {
    SimpleVector<BitArray> v(0, 5);
    for (int n : {5, 1, 3, 1}) {
        BitArray bits(200, 0);
        // Sets bits 0, 40, 80 and so on; n = 5 reaches bit 160, inside the 200. The two arrays
        // with one bit compare equal and collapse into one.
        for (int i = 0; i < n; ++i) bits += 40 * i;
        v.insert(bits);
    }
    v.qsort(1, compareOnes);
    ASSERT_EQ(v.size(), 3);
    EXPECT_EQ(v[0].ones(), 1);
    EXPECT_EQ(v[1].ones(), 3);
    EXPECT_EQ(v[2].ones(), 5);
    EXPECT_EQ(v[2].output_short_vector(), string("[0,40,80,120,160]"));
}

TEST(SimpleVectorInsert, WholeVectorGrowsOnceAndKeepsOrder) {
    // Three elements plus seven need 10 slots, and doubling the capacity of 4 gives only 8, so it
    // goes straight to 10.
    SimpleVector<int> v = vectorOf({1, 2, 3}, 4);
    SimpleVector<int> more = vectorOf({4, 5, 6, 7, 8, 9, 10});
    v.insert(more);
    EXPECT_EQ(v.capacity(), 10);   // one step to index 9, not 4 -> 8 -> 16
    EXPECT_EQ(contents(v), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));

    SimpleVector<int> none(0, 5);
    v.insert(none);
    EXPECT_EQ(v.size(), 10);
}

TEST(SimpleVectorInsert, AppendingAVectorToItself) {
    SimpleVector<string> v(2, 5);
    v.insert(longText("a"));
    v.insert(longText("b"));
    // Source and target are the same vector and its 2 slots are full, so the elements must stay
    // readable across the growth, and the number to append must be fixed before the count rises.
    v.insert(v);
    ASSERT_EQ(v.size(), 4);
    EXPECT_EQ(v[2], longText("a"));
    EXPECT_EQ(v[3], longText("b"));
    // The argument refers to an element inside the vector that is being appended to, so its text
    // must survive a reallocation.
    v.insert(v[0]);
    EXPECT_EQ(v[4], longText("a"));
}

TEST(SimpleVectorCopy, AssignHandsOverAndOperatorCopies) {
    SimpleVector<string> a(0, 7);
    a.insert(longText("x"));
    a.insert("y");
    SimpleVector<string> b(3, 2);
    b.insert("old");
    // The hand-over runs from the object to the argument: b loses "old" and takes a's slots and
    // increment, while a is left empty but keeps its increment of 7.
    a.assign(&b);
    EXPECT_EQ(b.size(), 2);
    EXPECT_EQ(b.capacity(), 2);
    EXPECT_EQ(b.growthIncrement(), 7);
    EXPECT_EQ(b[0], longText("x"));
    EXPECT_EQ(a.size(), 0);
    EXPECT_EQ(a.capacity(), 0);
    EXPECT_EQ(a.growthIncrement(), 7);

    b.assign(&b);
    EXPECT_EQ(b.size(), 2);

    SimpleVector<string> c(0, 1);
    c = b;
    c = c;
    EXPECT_EQ(c.size(), 2);
    EXPECT_EQ(c.capacity(), 2);
    EXPECT_EQ(c.growthIncrement(), 7);
    EXPECT_EQ(c[1], string("y"));
    // Writing to the copy must leave b's text alone, which shows that operator= duplicated the
    // elements.
    c[0] = "changed";
    EXPECT_EQ(b[0], longText("x"));

    Vector<string> d(0, 5);
    d.insert("z");
    Vector<string> e(d);
    EXPECT_EQ(e.size(), 1);
    EXPECT_EQ(e[0], string("z"));
}

TEST(SimpleVectorDeath, HandingOverToAnotherElementTypeFailsLoudly) {
    SimpleVector<int> ints(0, 5);
    SimpleVector<long> longs(0, 5);
    // The mismatch compiles and is caught only at run time, where it ends the process.
    EXPECT_DEATH(ints.assign(&longs), "another element type");
}

TEST(InsertUnique, AppendsOnlyNewValues) {
    std::vector<int> c;
    // The first occurrence fixes the position: 3 and 1 are appended, the second 3 is skipped, 2 is
    // appended and the last 1 is skipped.
    for (int x : {3, 1, 3, 2, 1}) insert_unique(x, c);
    EXPECT_EQ(c, (std::vector<int>{3, 1, 2}));
}

}  // namespace
