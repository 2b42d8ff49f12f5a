/*
 * Exercises UiList, a linked list of element pointers with a cursor of its own, and Set, its
 * sorted counterpart. Callers may also walk a list with a cursor they hold, and many tests check
 * how insertions and removals through one cursor leave the other and both ends of the list.
 * Elements normally belong to the caller, while a list of strings deletes its strings. Expected
 * contents are written as the item names joined in order, so "abc" is the fixture's starting list.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/GenericFunctor.h"
#include "util/Set.h"
#include "util/UiList.h"

namespace {

struct Item {
    explicit Item(const char* n) : name(n) {}
    std::string name;
    int visits = 0;
    void visit() { ++visits; }
};

// Three items a, b, c and a list holding them in that order.
class UiListTest : public ::testing::Test {
protected:
    // insert_last moves the list's own cursor to the new link, so each test begins with that
    // cursor on c; those that walk from the front call reset first.
    void SetUp() override {
        for (Item* i : {&a, &b, &c}) list.insert_last(i);
    }
    std::string names() {
        std::string out;
        for (Item* i : list) out += i->name;
        return out;
    }
    Item a{"a"}, b{"b"}, c{"c"}, x{"x"};
    UiList<Item> list;
};

TEST_F(UiListTest, WalkEndsAndStaysAtTheEndUntilReset) {
    UiList<Item> empty;
    EXPECT_EQ(empty.next(), nullptr);
    EXPECT_EQ(empty.get_cur(), nullptr);

    list.reset();
    EXPECT_EQ(list.next(), &a);
    EXPECT_EQ(list.next(), &b);
    EXPECT_EQ(list.curr(), &b);
    EXPECT_EQ(list.next(), &c);
    EXPECT_EQ(list.next(), nullptr);
    // A second call at the end must give null again rather than start over at a.
    EXPECT_EQ(list.next(), nullptr);
    list.reset();
    EXPECT_EQ(list.next(), &a);
    EXPECT_EQ(list.first(), &a);
    EXPECT_EQ(list.last(), &c);
}

TEST_F(UiListTest, AppendLeavesTheCursorOnTheNewLink) {
    list.insert_last(&x);
    EXPECT_EQ(list.curr(), &x);
    EXPECT_EQ(list.next(), nullptr);
    EXPECT_EQ(list.size(), 4);
}

TEST_F(UiListTest, DeleteAtTheCursor) {
    struct Case {
        int walkTo;
        const char* remaining;
        const char* cursorOn;   // "" = null cursor
        const char* nextGives;  // "" = null
    };
    // delete_next removes the element under the cursor and steps the cursor back to the one
    // before, so a walk goes on without skipping any. With walkTo 2 the cursor is on b: b goes,
    // the cursor falls back to a, and next gives c. With walkTo 1 nothing precedes a, so the
    // cursor becomes null and next starts at b.
    const Case cases[] = {
        {1, "bc", "", "b"},
        {2, "ac", "a", "c"},
        {3, "ab", "b", ""},
    };
    for (const Case& k : cases) {
        Item a1("a"), b1("b"), c1("c");
        UiList<Item> l;
        for (Item* i : {&a1, &b1, &c1}) l.insert_last(i);
        l.reset();
        for (int n = 0; n < k.walkTo; ++n) l.next();
        l.delete_next();
        // Range iteration leaves the list's own cursor alone, which the checks of curr and next
        // below rely on.
        std::string rest;
        for (Item* i : l) rest += i->name;
        EXPECT_EQ(rest, k.remaining) << "deleting element " << k.walkTo;
        EXPECT_EQ(l.size(), 2);
        Item* cur = l.curr();
        EXPECT_EQ(cur ? cur->name : "", k.cursorOn) << "deleting element " << k.walkTo;
        Item* following = l.next();
        EXPECT_EQ(following ? following->name : "", k.nextGives) << "deleting element " << k.walkTo;
    }
}

TEST_F(UiListTest, DeleteWithANullCursorDoesNothing) {
    list.reset();
    list.delete_next();
    EXPECT_EQ(names(), "abc");
}

TEST_F(UiListTest, DeleteElementByIdentity) {
    // It has the same name as a but another address: delete_elem matches the pointer, not the
    // contents, so nothing is removed.
    Item otherA("a");
    EXPECT_EQ(list.delete_elem(&otherA), nullptr);
    EXPECT_EQ(list.curr(), &c);
    EXPECT_EQ(list.delete_elem(&b), &b);
    EXPECT_EQ(names(), "ac");
    EXPECT_EQ(list.delete_first(), &a);
    EXPECT_EQ(list.delete_first(), &c);
    EXPECT_EQ(list.delete_first(), nullptr);
    EXPECT_EQ(list.size(), 0);
}

TEST_F(UiListTest, OwnCursorNeverStaysOnARemovedLink) {
    list.reset();
    list.next();
    // The cursor is on a when a is removed. It must become null, not stay on the freed link, so
    // that next gives b.
    EXPECT_EQ(list.delete_first(), &a);
    EXPECT_EQ(list.curr(), nullptr);
    EXPECT_EQ(list.next(), &b);

    // A caller's cursor removes the link the list's own cursor is on.
    UiList<Item>::cursor_t mine = nullptr;
    // The list is now b, c. Two steps put mine on c, and the list's own cursor moves from b to c
    // as well, so both stand on the link about to be removed.
    list.next(mine);
    list.next(mine);
    list.next();
    ASSERT_EQ(list.curr(), &c);
    list.delete_next(mine);
    // Removing through mine must also step the list's own cursor back to b; left alone it would
    // point to a freed link.
    EXPECT_EQ(list.curr(), &b);
    EXPECT_EQ(list.next(), nullptr);
}

TEST_F(UiListTest, DestroyFreesLinksOnly) {
    list.destroy();
    EXPECT_EQ(list.size(), 0);
    EXPECT_EQ(list.first(), nullptr);
    EXPECT_EQ(list.last(), nullptr);
    EXPECT_EQ(list.get_cur(), nullptr);
    // The items are still readable, since destroy does not touch the elements of such a list.
    EXPECT_EQ(a.name + b.name + c.name, "abc");
}

// A list of strings owns them: destroy (and so the destructor) deletes them,
// a null element included; the sanitizer build reports a string left behind.
TEST(UiListStrings, DestroyDeletesTheStrings) {
    UiList<string> names;
    EXPECT_EQ(names.delete_first(), nullptr);
    names.insert_last(new string("a"));
    names.insert_last(nullptr);
    names.insert_last(new string("b"));
    string* first = names.delete_first();
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->data(), "a");
    // delete_first hands the string over to the caller, so destroy will not delete this one.
    delete first;
    names.destroy();
    EXPECT_EQ(names.size(), 0);
    EXPECT_EQ(names.first(), nullptr);
    // The list is usable after destroy; this string is left for the destructor to delete.
    names.insert_last(new string("c"));
}

TEST_F(UiListTest, TransferMovesAllLinksAndTheCursor) {
    Item d("d"), e("e");
    UiList<Item> source;
    source.insert_last(&d);
    source.insert_last(&e);
    source.reset();
    source.next();
    // The former a, b, c links of the target are dropped, not appended to. The source's cursor
    // comes along on d, and the source ends up empty with a null cursor, so the two lists share no
    // link.
    list.transfer(source);
    EXPECT_EQ(names(), "de");
    EXPECT_EQ(list.size(), 2);
    EXPECT_EQ(list.curr(), &d);
    EXPECT_EQ(source.size(), 0);
    EXPECT_EQ(source.first(), nullptr);
    EXPECT_EQ(source.get_cur(), nullptr);
}

TEST_F(UiListTest, PositionalInsertions) {
    UiList<Item>::cursor_t cur = nullptr;
    list.insert_before(&x, cur);          // null cursor appends
    EXPECT_EQ(names(), "abcx");
    list.delete_elem(&x);
    // delete_elem was not given cur, so cur is cleared before it is used again rather than left on
    // a link that may be gone.
    cur = nullptr;
    list.insert_after(&x, cur);           // null cursor stands before the first
    EXPECT_EQ(names(), "xabc");
    list.delete_elem(&x);

    Item y("y");
    cur = nullptr;
    list.next(cur);
    list.next(cur);                       // on b
    // The insertion goes in front of b and moves cur from b to x, which is why y then lands
    // between x and b.
    list.insert_before(&x, cur);
    EXPECT_EQ(names(), "axbc");
    list.insert_after(&y, cur);           // cur is on x
    EXPECT_EQ(names(), "axybc");
    EXPECT_EQ(list.size(), 5);

    // Both directions of the links stay consistent: remove from the end.
    std::string reversed;
    // last is read afresh on each turn, so a wrong backward link or a stale end would show as a
    // wrong order. From axybc this gives cbyxa.
    while (Item* last = list.last()) {
        reversed += last->name;
        list.delete_elem(last);
    }
    EXPECT_EQ(reversed, "cbyxa");
}

// The list reaches its last link through the first link, so every change at
// either end must leave that way right: after each change below an append
// lands at the end (none is lost behind a freed link) and taking the last
// element again and again unwinds the whole list.
TEST(UiListEnds, AppendAndUnwindAfterEachChange) {
    using Change = void (*)(UiList<Item>&, Item& y);
    struct Case {
        const char* change;
        Change apply;
        const char* afterAppend;  // forward, once x is appended
    };
    const Case cases[] = {
        {"nothing", [](UiList<Item>&, Item&) {}, "abcx"},
        {"last removed", [](UiList<Item>& l, Item&) { l.delete_elem(l.last()); }, "abx"},
        {"first removed", [](UiList<Item>& l, Item&) { l.delete_first(); }, "bcx"},
        {"middle removed",
         [](UiList<Item>& l, Item&) {
             UiList<Item>::cursor_t cur = nullptr;
             l.next(cur);
             l.next(cur);
             l.delete_next(cur);
         },
         "acx"},
        {"all removed", [](UiList<Item>& l, Item&) { l.destroy(); }, "x"},
        {"prepended", [](UiList<Item>& l, Item& y) { l.insert_first(&y); }, "yabcx"},
        {"inserted after the last",
         [](UiList<Item>& l, Item& y) {
             UiList<Item>::cursor_t cur = nullptr;
             // When next returns null the cursor stays on the last link, here c, so insert_after
             // puts y at the end.
             while (l.next(cur)) {}
             l.insert_after(&y, cur);
         },
         "abcyx"},
        {"inserted before the first",
         [](UiList<Item>& l, Item& y) {
             UiList<Item>::cursor_t cur = nullptr;
             l.next(cur);
             l.insert_before(&y, cur);
         },
         "yabcx"},
        {"last removed at a cursor",
         [](UiList<Item>& l, Item&) {
             UiList<Item>::cursor_t cur = nullptr;
             while (l.next(cur)) {}
             l.delete_next(cur);
         },
         "abx"},
        {"taken over by another list",
         [](UiList<Item>& l, Item& y) {
             // This list is destroyed when the lambda returns. Its link must belong to l by then,
             // or the append that follows would reach a freed link.
             UiList<Item> other;
             other.insert_last(&y);
             l.transfer(other);
         },
         "yx"},
    };
    for (const Case& k : cases) {
        Item a("a"), b("b"), c("c"), x("x"), y("y");
        UiList<Item> l;
        for (Item* i : {&a, &b, &c}) l.insert_last(i);
        k.apply(l, y);
        l.insert_last(&x);
        std::string forward;
        for (Item* i : l) forward += i->name;
        EXPECT_EQ(forward, k.afterAppend) << k.change;
        // The unwinding below starts from last, so a wrong end stops the test here.
        ASSERT_EQ(l.last(), &x) << k.change;
        std::string backward;
        while (Item* last = l.last()) {
            backward += last->name;
            l.delete_elem(last);
        }
        EXPECT_EQ(backward, std::string(forward.rbegin(), forward.rend())) << k.change;
        EXPECT_EQ(l.size(), 0) << k.change;
    }
}

TEST_F(UiListTest, TraverseStopsAtTheFirstNullElement) {
    UiList<Item> l;
    l.insert_last(&a);
    l.insert_last(nullptr);
    l.insert_last(&c);
    l.reset();
    GenericFunctor<Item, void, void (Item::*)()> visit(&Item::visit);
    l.traverse(visit);
    EXPECT_EQ(a.visits, 1);
    EXPECT_EQ(c.visits, 0);
    // The traversal must not move the list's own cursor, which reset left null.
    EXPECT_EQ(l.get_cur(), nullptr);
    list.traverse(visit);
    // The first traversal visited a alone and the second visits a, b and c: 1 + 3 = 4.
    EXPECT_EQ(a.visits + b.visits + c.visits, 4);
}

TEST(SetTest, KeepsAscendingOrderWithoutDuplicates) {
    int machines[2];
    // Both pointers point into one array, so m1 < m2 is well defined.
    int* m1 = &machines[0];
    int* m2 = &machines[1];
    int* feed[] = {m2, m1, m2};
    Set<int*> set;
    UiList<int*>::cursor_t cur = nullptr;
    std::vector<int> results;
    // The set's elements are themselves pointers, so insert takes the address of each feed entry.
    // It answers 1 when it adds and 0 for a value already there: m2, m1, m2 gives 1, 1, 0.
    for (int*& m : feed) results.push_back(set.insert(&m, cur));
    EXPECT_EQ(results, (std::vector<int>{1, 1, 0}));
    ASSERT_EQ(set.size(), 2);
    EXPECT_EQ(*set.first(), m1);
    EXPECT_EQ(*set.last(), m2);
    // probe is another variable holding the same value, so find must compare values, not the
    // addresses of the entries.
    int* probe = m2;
    EXPECT_TRUE(set.find(&probe, cur));
    int other = 0;
    probe = &other;
    EXPECT_FALSE(set.find(&probe, cur));
}

TEST(SetTest, ValuesLandInOrder) {
    int values[] = {50, 10, 40, 10, 30, 60, 20};
    Set<int> set;
    UiList<int>::cursor_t cur = nullptr;
    int added = 0;
    for (int& v : values) added += set.insert(&v, cur);
    // Seven values go in and the second 10 is refused, leaving six.
    EXPECT_EQ(added, 6);
    std::vector<int> seen;
    for (int* v : set) seen.push_back(*v);
    EXPECT_EQ(seen, (std::vector<int>{10, 20, 30, 40, 50, 60}));
}

}  // namespace
