/*
 * Tests BTree and its cursor class BT_Path by running inserts, deletes, lookups and walks and
 * comparing the result with a std::multiset or with known neighbours. The tree stores plain
 * pointers, so Values owns the integers and must outlive their use in the tree. A lookup places a
 * cursor, and an insert or delete then acts at that place, which is why most changes here follow a
 * locate_value with the same cursor. checkTree verifies the node structure from inside, while the
 * two walks and the leaf pass verify the order seen from outside.
 */
#include "util/BTree.h"

#include <gtest/gtest.h>

#include <deque>
#include <iterator>
#include <random>
#include <set>
#include <vector>

namespace {

// The element comes first and the key second; a negative answer means the element sorts before the
// key. Comparing instead of subtracting avoids overflow for values far apart.
int intCompare(void* element, void* key) {
    const int a = *static_cast<int*>(element);
    const int b = *static_cast<int*>(key);
    return a < b ? -1 : (a > b ? 1 : 0);
}

int valueOf(void* e) { return *static_cast<int*>(e); }

// Checks the shape of the tree: every leaf at the same depth, every node but
// the top one and the last leaf between width / 2 and width entries (the
// last leaf at least one), inner entries carrying their child's first element
// and entry count, ascending order. Answers the number of elements below the
// entry's node.
int64_t checkNode(const BTree& t, const BTree::CList& entry, int level, bool isTop, bool isLast, void*& previous) {
    EXPECT_NE(entry.sublist, nullptr);
    EXPECT_LE(entry.count, t.width);
    if (!isTop) {
        // isLast holds just along the right edge of the tree. Appends keep the leaves before it
        // full, so the last leaf may have as little as one entry, while a width of 64 demands 32
        // elsewhere.
        if (level == t.depth && isLast)
            EXPECT_GE(entry.count, 1) << "empty last leaf";
        else
            EXPECT_GE(entry.count, t.width / 2) << "underfull node at level " << level;
    } else if (level < t.depth) {
        // A top inner node with one child would be a level without use. A top node that is itself
        // a leaf skips this check and may hold a single element.
        EXPECT_GE(entry.count, 2) << "top inner node with one child";
    }
    if (level == t.depth) {
        // A leaf is an array of element pointers behind the CList* handle.
        void* const* elements = reinterpret_cast<void* const*>(entry.sublist);
        // The parent's copy of the first element must be the same pointer, not just an equal
        // value; a stale copy after a delete or a split shows up here.
        EXPECT_EQ(entry.data, elements[0]);
        for (int i = 0; i < entry.count; ++i) {
            void* e = elements[i];
            EXPECT_NE(e, nullptr);
            // previous is null before the very first element. It is passed by reference through
            // the recursion, so the order is also checked from the end of one leaf to the start of
            // the next. Equal neighbours are allowed because the tree takes duplicates.
            if (previous) {
                EXPECT_LE(valueOf(previous), valueOf(e));
            }
            previous = e;
        }
        return entry.count;
    }
    const BTree::CList* children = entry.sublist;
    EXPECT_EQ(entry.data, children[0].data);
    int64_t total = 0;
    // A child is on the right edge if its parent is and it is the parent's last entry.
    for (int i = 0; i < entry.count; ++i)
        total += checkNode(t, children[i], level + 1, false, isLast && i == entry.count - 1, previous);
    return total;
}

void checkTree(const BTree& t) {
    // A depth of -1 marks the empty tree; a depth of 0 means that the top node is a leaf.
    if (t.depth < 0) {
        EXPECT_EQ(t.count, 0);
        EXPECT_EQ(t.top.sublist, nullptr);
        return;
    }
    void* previous = nullptr;
    EXPECT_EQ(checkNode(t, t.top, 0, true, true, previous), t.count);
}

// The walk moves the caller's cursor until it runs off the end, so callers must place it again
// before they insert or delete with it.
std::vector<int> walkForward(BT_Path& path, BT_Path::Cursor_t& c) {
    std::vector<int> out;
    for (void* e = path.locate_first(c); e; e = path.locate_next(c)) out.push_back(valueOf(e));
    return out;
}

std::vector<int> walkBackward(BT_Path& path, BT_Path::Cursor_t& c) {
    std::vector<int> out;
    for (void* e = path.locate_last(c); e; e = path.locate_previous(c)) out.push_back(valueOf(e));
    return out;
}

// The elements as the tree's leaf pass hands them over.
std::vector<int> leafOrder(const BTree& t) {
    std::vector<int> out;
    t.forEachLeaf(
        [](void* const* elements, int n, void* context) {
            // A lambda passed as a plain function pointer cannot capture, so the output vector
            // travels through context.
            for (int i = 0; i < n; ++i) static_cast<std::vector<int>*>(context)->push_back(valueOf(elements[i]));
        },
        &out);
    return out;
}

// Holds the values the tree points to at stable addresses.
struct Values {
    // Adding at the end of a deque does not move the values already in it. A vector could
    // reallocate and leave the tree with dangling pointers.
    std::deque<int> store;
    int* make(int v) {
        store.push_back(v);
        return &store.back();
    }
};

TEST(BTreeTest, ConstructionSetsTheDataModel) {
    BTree t(64, intCompare);
    EXPECT_EQ(t.width, 64);
    EXPECT_EQ(t.depth, -1);
    EXPECT_EQ(t.count, 0);
    EXPECT_EQ(t.top.data, nullptr);
    EXPECT_EQ(t.top.sublist, nullptr);
    EXPECT_EQ(t.top.count, 0);
    EXPECT_EQ(t.new_count, 32);
    EXPECT_EQ(t.old_count, 32);
    EXPECT_EQ(t.compare_values, &intCompare);
    BTree odd(33, intCompare);
    // The two counts share out the width: 33 / 2 = 16 for new_count and the remaining 17 for
    // old_count, where an even width of 64 gives 32 and 32.
    EXPECT_EQ(odd.new_count, 16);
    EXPECT_EQ(odd.old_count, 17);
}

TEST(BTreeTest, EmptyTreeAnswersNothing) {
    BTree t(64, intCompare);
    BT_Path path(&t);
    BT_Path::Cursor_t c(0, 5);
    int key = 1;
    EXPECT_EQ(path.locate_first(c), nullptr);
    EXPECT_EQ(path.locate_last(c), nullptr);
    EXPECT_EQ(path.locate_next(c), nullptr);
    EXPECT_EQ(path.locate_previous(c), nullptr);
    EXPECT_EQ(path.locate_value(c, &key, nullptr), nullptr);
    EXPECT_EQ(path.delete_element(c), 0);
    EXPECT_EQ(path.locate_first(), nullptr);
    EXPECT_EQ(path.depth, -1);
    EXPECT_TRUE(leafOrder(t).empty());
}

// Random inserts and deletes with many equal keys, against std::multiset,
// over widths that make deep trees (4, 5) and the system's widths.
class BTreeRandomTest : public ::testing::TestWithParam<int> {};

TEST_P(BTreeRandomTest, MatchesMultisetThroughInsertsAndRebalancingDeletes) {
    const int width = GetParam();
    BTree t(width, intCompare);
    BT_Path path(&t);
    BT_Path::Cursor_t c(0, 5);
    Values values;
    std::multiset<int> expected;
    // Seeding with the width makes a run repeatable, so a failure for one width comes back with
    // the same keys.
    std::mt19937 rng(width);
    std::uniform_int_distribution<int> keyDist(0, 2999);

    for (int i = 0; i < 10000; ++i) {
        int* v = values.make(keyDist(rng));
        // The lookup places the cursor at the first equal element, or in the gap where the key
        // belongs, and the insert puts the new element there. The next lookup must therefore
        // answer this very pointer, even if equal values exist.
        path.locate_value(c, v, nullptr);
        ASSERT_EQ(path.insert_element(c, v), 1);
        EXPECT_EQ(path.locate_value(c, v, nullptr), v) << "a new duplicate goes first";
        expected.insert(*v);
        // The check visits the whole tree, so it runs once per 1000 inserts and not after each
        // one.
        if (i % 1000 == 0) checkTree(t);
    }
    checkTree(t);
    ASSERT_EQ(t.count, 10000);
    // Guards the test itself: with a single leaf there would be no inner nodes for the deletes to
    // rebalance.
    EXPECT_GT(t.depth, 0);
    std::vector<int> forward(expected.begin(), expected.end());
    EXPECT_EQ(walkForward(path, c), forward);
    EXPECT_EQ(leafOrder(t), forward);
    EXPECT_EQ(walkBackward(path, c), std::vector<int>(forward.rbegin(), forward.rend()));

    // i counts attempts, misses included. Keys are drawn from the same 3000 values as before, so
    // misses grow more frequent as the tree empties, and the loop runs until the last element is
    // gone.
    for (int i = 0; !expected.empty(); ++i) {
        int key = keyDist(rng);
        void* found = path.locate_value(c, &key, nullptr);
        ASSERT_EQ(found != nullptr, expected.count(key) > 0) << key;
        if (found) {
            EXPECT_EQ(valueOf(found), key);
            ASSERT_EQ(path.delete_element(c), 1);
            // Erasing through an iterator removes one element; erasing by key would drop all equal
            // ones and put the multiset out of step with the tree.
            expected.erase(expected.find(key));
        } else {
            EXPECT_EQ(path.delete_element(c), 0) << "a miss leaves the cursor on no element";
        }
        ASSERT_EQ(t.count, static_cast<int64_t>(expected.size()));
        if (i % 700 == 0) {
            checkTree(t);
            EXPECT_EQ(walkForward(path, c), std::vector<int>(expected.begin(), expected.end()));
            EXPECT_EQ(leafOrder(t), std::vector<int>(expected.begin(), expected.end()));
        }
    }
    checkTree(t);
    EXPECT_EQ(t.depth, -1);
    EXPECT_EQ(path.locate_first(c), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Widths, BTreeRandomTest, ::testing::Values(4, 5, 32, 64));

class BTreeCursorTest : public ::testing::Test {
protected:
    // Values 0, 10, 20, ... 990 in a narrow tree so walks cross leaves.
    void SetUp() override {
        for (int i = 0; i < 100; ++i) {
            int* v = values.make(i * 10);
            path.locate_value(c, v, nullptr);
            path.insert_element(c, v);
        }
    }
    // Turns "no element" into -1 so that results can be compared as numbers; no test of this
    // fixture stores a -1.
    int at(void* e) { return e ? valueOf(e) : -1; }

    // path is built from the address of t, so t must stay declared before it.
    BTree t{4, intCompare};
    BT_Path path{&t};
    BT_Path::Cursor_t c{0, 5};
    Values values;
};

TEST_F(BTreeCursorTest, MissLeavesTheCursorWhereTheKeyBelongs) {
    struct Case {
        int key;
        int next;
        int previous;
    };
    // Key 39 belongs between 30 and 40, so next answers 40 and previous 30. Key 995 lies past the
    // last element 990, so next answers nothing, shown as -1, and previous 990.
    const Case cases[] = {{5, 10, 0}, {-1, 0, -1}, {995, -1, 990}, {505, 510, 500}, {39, 40, 30}};
    for (const Case& k : cases) {
        int key = k.key;
        ASSERT_EQ(path.locate_value(c, &key, nullptr), nullptr) << k.key;
        // locate_next moves c, so the step backwards has to start from a copy taken in the gap.
        BT_Path::Cursor_t copy = c;
        EXPECT_EQ(at(path.locate_next(c)), k.next) << k.key;
        EXPECT_EQ(at(path.locate_previous(copy)), k.previous) << k.key;
    }
}

TEST_F(BTreeCursorTest, WalksStopAtTheEndsAndTurnBack) {
    EXPECT_EQ(at(path.locate_last(c)), 990);
    // Running off the end leaves the cursor behind 990, not on it, so the step back answers 990
    // and not 980. The start of the tree mirrors this with 0.
    EXPECT_EQ(path.locate_next(c), nullptr);
    EXPECT_EQ(at(path.locate_previous(c)), 990);
    EXPECT_EQ(at(path.locate_first(c)), 0);
    EXPECT_EQ(path.locate_previous(c), nullptr);
    EXPECT_EQ(at(path.locate_next(c)), 0);
    EXPECT_EQ(at(path.locate_next(c)), 10);
}

TEST_F(BTreeCursorTest, DeletingWhileWalkingKeepsTheWalkGoing) {
    std::vector<int> seen;
    for (void* e = path.locate_first(c); e;) {
        seen.push_back(valueOf(e));
        // Removes 0, 20, ... 980, which is 50 of the 100 elements. The cursor then stands in the
        // gap, and the same locate_next below goes on to the following element with none skipped
        // or seen twice.
        if (valueOf(e) % 20 == 0) {
            ASSERT_EQ(path.delete_element(c), 1);
            EXPECT_EQ(path.delete_element(c), 0) << "the cursor now stands in a gap";
        }
        e = path.locate_next(c);
    }
    EXPECT_EQ(seen.size(), 100u);
    checkTree(t);
    std::vector<int> odd;
    for (int i = 1; i < 100; i += 2) odd.push_back(i * 10);
    EXPECT_EQ(walkForward(path, c), odd);
    // Walking backwards past a deletion works the same way.
    ASSERT_EQ(at(path.locate_last(c)), 990);
    ASSERT_EQ(path.delete_element(c), 1);
    // 980 was already deleted in the loop, so the neighbour before the removed 990 is 970.
    EXPECT_EQ(at(path.locate_previous(c)), 970);
}

TEST_F(BTreeCursorTest, InsertLeavesTheCursorOnTheNewElement) {
    int* v = values.make(555);
    ASSERT_EQ(path.locate_value(c, v, nullptr), nullptr);
    path.insert_element(c, v);
    // 555 went in between 550 and 560. Stepping on gives 560, and stepping back passes 555 itself
    // before it reaches 550, which shows that the cursor stood on the new element.
    EXPECT_EQ(at(path.locate_next(c)), 560);
    EXPECT_EQ(at(path.locate_previous(c)), 555);
    EXPECT_EQ(at(path.locate_previous(c)), 550);
    // An unpositioned cursor is placed by the element's own value.
    BT_Path::Cursor_t fresh(0, 5);
    int* w = values.make(-5);
    path.insert_element(fresh, w);
    EXPECT_EQ(at(path.locate_first(c)), -5);
    checkTree(t);
}

TEST_F(BTreeCursorTest, OwnCursorTracksDepthAndALookupWithAnotherCompare) {
    // SetUp filled the tree through the separate cursor c, so the path's own cursor is still
    // unplaced and its depth -1. The first lookup without a cursor argument brings it to the
    // tree's depth.
    EXPECT_EQ(path.depth, -1);
    int key = 300;
    EXPECT_EQ(at(path.locate_value(&key, nullptr)), 300);
    EXPECT_EQ(path.depth, t.depth);
    EXPECT_EQ(at(path.locate_next()), 310);
    // A compare of another key type that orders the elements the same way.
    auto byLong = [](void* element, void* k) {
        // The key arrives as void*, so this compare must be paired with a long key; intCompare
        // would read it as an int.
        const long a = valueOf(element);
        const long b = *static_cast<long*>(k);
        return a < b ? -1 : (a > b ? 1 : 0);
    };
    long wide = 420;
    EXPECT_EQ(at(path.locate_value(&wide, byLong)), 420);
    wide = 421;
    EXPECT_EQ(path.locate_value(&wide, byLong), nullptr);
    // The miss on 421 left the path's own cursor in the gap between 420 and 430.
    EXPECT_EQ(at(path.locate_next()), 430);
}

TEST(BTreeDuplicatesTest, LookupFindsTheFirstOfEqualElements) {
    BTree t(4, intCompare);
    BT_Path path(&t);
    BT_Path::Cursor_t c(0, 5);
    Values values;
    std::set<int*> sevens;
    for (int i = 0; i < 60; ++i) {
        // Stores 20 sevens for the multiples of 3 and one more when i is 7 itself, 21 in all. At
        // width 4 they need at least six leaves, so the lookup has to find the first across leaf
        // borders.
        int* v = values.make(i % 3 == 0 ? 7 : i);
        if (*v == 7) sevens.insert(v);
        path.locate_value(c, v, nullptr);
        path.insert_element(c, v);
    }
    int key = 7;
    void* first = path.locate_value(c, &key, nullptr);
    ASSERT_NE(first, nullptr);
    BT_Path::Cursor_t back = c;
    // The element before the first seven is 5. The step uses a copy so that c stays on that first
    // seven for the walk below.
    EXPECT_LT(valueOf(path.locate_previous(back)), 7);
    std::set<int*> walked;
    for (void* e = first; e && valueOf(e) == 7; e = path.locate_next(c)) walked.insert(static_cast<int*>(e));
    // Compares pointers, not values, so a seven that the walk missed shows up although the others
    // look the same.
    EXPECT_EQ(walked, sevens);
    checkTree(t);
}

TEST(BTreeDestroyTest, DiscardsEntriesButNotElements) {
    BTree t(4, intCompare);
    BT_Path path(&t);
    Values values;
    for (int i = 0; i < 50; ++i) {
        int* v = values.make(i);
        path.locate_value(v, nullptr);
        path.insert_element(v);
    }
    t.destroy();
    EXPECT_EQ(t.depth, -1);
    EXPECT_EQ(t.count, 0);
    EXPECT_TRUE(leafOrder(t).empty());
    EXPECT_EQ(values.store.size(), 50u);
    // A cursor made after destroy is used from here on, as the path's own one was placed in the
    // tree that is gone. The emptied tree must take new elements again.
    BT_Path::Cursor_t c(0, 5);
    EXPECT_EQ(path.locate_first(c), nullptr);
    path.insert_element(c, values.make(3));
    EXPECT_EQ(valueOf(path.locate_first(c)), 3);
}

int64_t leafCount(const BTree& t, const BTree::CList& entry, int level) {
    if (level == t.depth) return 1;
    const BTree::CList* children = entry.sublist;
    int64_t leaves = 0;
    for (int i = 0; i < entry.count; ++i) leaves += leafCount(t, children[i], level + 1);
    return leaves;
}

// Runs of inserts and deletes in the orders the daemon's trees see (ids and
// submission times arrive ascending), checked against std::multiset after
// every run: no element lost, none out of order, the shape kept, and a tree
// filled by appends keeps its leaves full.
TEST(BTreeOrderedRunsTest, AppendsInsertsAndDeletesKeepEveryElementInOrder) {
    struct Run {
        bool insert;
        int first;
        int last;  // inclusive
        int step;  // negative for descending runs
    };
    struct Case {
        const char* name;
        int width;
        std::vector<Run> runs;
        // Full leaves give the exact numbers: 1000 elements at width 4 make 250, and 6400 at width
        // 64 make 100. Splitting each full leaf in halves on appends would leave nearly twice as
        // many.
        int64_t leaves;  // leaves expected at the end, -1 for any
    };
    const Case cases[] = {
        {"appends in key order", 4, {{true, 0, 999, 1}}, 250},
        {"appends in key order, wide", 64, {{true, 0, 6399, 1}}, 100},
        {"appends one past a full leaf", 64, {{true, 0, 64, 1}}, 2},
        {"descending inserts", 4, {{true, 999, 0, -1}}, -1},
        {"appends then inserts in the middle", 4, {{true, 0, 998, 2}, {true, 1, 999, 2}}, -1},
        {"appends then a run in the middle", 64, {{true, 0, 3999, 1}, {true, 10000, 10000, 1}, {true, 2000, 2500, 1}}, -1},
        {"deletes the last after a right-edge split", 4, {{true, 0, 12, 1}, {false, 12, 0, -1}}, -1},
        {"deletes the last after a right-edge split, wide", 64, {{true, 0, 64, 1}, {false, 64, 64, 1}, {true, 64, 200, 1}, {false, 200, 0, -1}}, -1},
        {"deletes the first after appends", 4, {{true, 0, 400, 1}, {false, 0, 399, 1}}, 1},
        {"deletes from the middle after appends", 5, {{true, 0, 500, 1}, {false, 100, 400, 3}, {true, 501, 700, 1}}, -1},
        {"appends after deleting the end", 4, {{true, 0, 300, 1}, {false, 300, 250, -1}, {true, 251, 400, 1}}, -1},
        {"deletes every other after appends", 64, {{true, 0, 4999, 1}, {false, 0, 4999, 2}, {true, 5000, 5999, 1}}, -1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        BTree t(k.width, intCompare);
        BT_Path path(&t);
        BT_Path::Cursor_t c(0, 5);
        Values values;
        std::multiset<int> expected;
        for (const Run& run : k.runs) {
            // The sign of step picks the end test. A step of 0 must not be used, since v would
            // stay where it is.
            for (int v = run.first; run.step > 0 ? v <= run.last : v >= run.last; v += run.step) {
                if (run.insert) {
                    int* e = values.make(v);
                    path.locate_value(c, e, nullptr);
                    ASSERT_EQ(path.insert_element(c, e), 1) << v;
                    ASSERT_EQ(path.locate_value(c, e, nullptr), e) << v;
                    expected.insert(v);
                } else {
                    int key = v;
                    ASSERT_NE(path.locate_value(c, &key, nullptr), nullptr) << v;
                    ASSERT_EQ(path.delete_element(c), 1) << v;
                    expected.erase(expected.find(v));
                    // The gap the element left answers its neighbours.
                    auto after = expected.upper_bound(v);
                    // Copied before locate_next moves c, so that both neighbours are looked up
                    // from the same gap. With 100 already deleted from 0 to 500, deleting 103 must
                    // answer 104 after it and 102 before it.
                    BT_Path::Cursor_t back = c;
                    void* next = path.locate_next(c);
                    EXPECT_EQ(next ? valueOf(next) : -1, after == expected.end() ? -1 : *after) << v;
                    void* before = path.locate_previous(back);
                    EXPECT_EQ(before ? valueOf(before) : -1,
                              after == expected.begin() ? -1 : *std::prev(after)) << v;
                }
            }
            // Checked after each run, so a later run starts from a tree whose shape is known to be
            // right.
            checkTree(t);
            ASSERT_EQ(t.count, static_cast<int64_t>(expected.size()));
            const std::vector<int> forward(expected.begin(), expected.end());
            EXPECT_EQ(walkForward(path, c), forward);
            EXPECT_EQ(leafOrder(t), forward);
            EXPECT_EQ(walkBackward(path, c), std::vector<int>(forward.rbegin(), forward.rend()));
        }
        if (k.leaves >= 0) {
            ASSERT_GE(t.depth, 0);
            EXPECT_EQ(leafCount(t, t.top, 0), k.leaves);
        }
    }
}

TEST(BTreeDeathTest, RejectsAWidthTooSmallToRebalance) {
    // At width 3 the lower limit of width / 2 would be 1, which allows an inner node with a single
    // child. The tests above use 4, the smallest width accepted.
    EXPECT_DEATH(BTree(3, intCompare), "BTree width 3 is below 4");
}

}  // namespace
