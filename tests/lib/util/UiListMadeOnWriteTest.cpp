#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "util/UiList.h"
#include "util/UiListMadeOnWrite.h"

namespace {

struct Item {
    int id;
};

Item items[4] = {{0}, {1}, {2}, {3}};

// One write, applied alike to the list made on write and to a UiList that
// stands for it; each answers what the write returns (the removed element,
// or null), so that the returns are compared too.
struct Write {
    const char* what;
    std::function<Item*(UiListMadeOnWrite<Item>&)> made;
    std::function<Item*(UiList<Item>&)> plain;
};

Write insertFirst(int i) {
    return {"insert_first", [i](UiListMadeOnWrite<Item>& l) { l.insert_first(&items[i]); return nullptr; },
            [i](UiList<Item>& l) { l.insert_first(&items[i]); return nullptr; }};
}
Write insertLast(int i) {
    return {"insert_last", [i](UiListMadeOnWrite<Item>& l) { l.insert_last(&items[i]); return nullptr; },
            [i](UiList<Item>& l) { l.insert_last(&items[i]); return nullptr; }};
}
Write deleteFirst() {
    return {"delete_first", [](UiListMadeOnWrite<Item>& l) { return l.delete_first(); },
            [](UiList<Item>& l) { return l.delete_first(); }};
}
// Removes element i through a cursor of the caller's, as the reject queue
// removes a record.
Write deleteElem(int i) {
    return {"delete_elem",
            [i](UiListMadeOnWrite<Item>& l) {
                UiList<Item>::cursor_t at = nullptr;
                return l.delete_elem(&items[i], at);
            },
            [i](UiList<Item>& l) {
                UiList<Item>::cursor_t at = nullptr;
                return l.delete_elem(&items[i], at);
            }};
}
Write deleteElemOwnCursor(int i) {
    return {"delete_elem on the list's cursor", [i](UiListMadeOnWrite<Item>& l) { return l.delete_elem(&items[i]); },
            [i](UiList<Item>& l) { return l.delete_elem(&items[i]); }};
}
Write destroyAll() {
    return {"destroy", [](UiListMadeOnWrite<Item>& l) { l.destroy(); return nullptr; },
            [](UiList<Item>& l) { l.destroy(); return nullptr; }};
}

// The elements in order, read the three ways callers read the list.
std::string byCursor(UiListMadeOnWrite<Item>& l) {
    std::string out;
    UiList<Item>::cursor_t at = nullptr;
    for (Item* i = l.next(at); i; i = l.next(at)) out += std::to_string(i->id);
    return out;
}
std::string byTraverse(const UiListMadeOnWrite<Item>& l) {
    std::string out;
    l.traverse([&](Item* i) { out += std::to_string(i->id); });
    return out;
}
std::string byIteration(const UiListMadeOnWrite<Item>& l) {
    std::string out;
    for (Item* i : l) out += std::to_string(i->id);
    return out;
}
std::string contents(const UiList<Item>& l) {
    std::string out;
    for (Item* i : l) out += std::to_string(i->id);
    return out;
}

// After each write of each sequence the list holds what a UiList holds,
// removals answer what they answer there, and the list object exists
// exactly while the list holds an element.
TEST(UiListMadeOnWrite, ReadsAsAUiListAfterEachWriteAndAnEmptyOneHoldsNoList) {
    const struct {
        const char* what;
        std::vector<Write> writes;
    } cases[] = {
        {"never written", {}},
        {"removals from a list never written", {deleteFirst(), deleteElem(1), deleteElemOwnCursor(2), destroyAll()}},
        {"inserted at both ends", {insertLast(1), insertFirst(0), insertLast(2)}},
        {"emptied from the front", {insertLast(0), insertLast(1), deleteFirst(), deleteFirst(), deleteFirst()}},
        {"emptied by element", {insertLast(0), insertLast(1), insertLast(2), deleteElem(1), deleteElem(3), deleteElem(2),
                                deleteElem(0)}},
        {"emptied by element on the list's cursor", {insertFirst(2), insertFirst(1), deleteElemOwnCursor(2),
                                                     deleteElemOwnCursor(1)}},
        {"emptied, then filled again", {insertLast(3), deleteElem(3), insertLast(1), insertFirst(2)}},
        {"destroyed, then filled again", {insertLast(0), insertLast(1), destroyAll(), insertLast(2)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UiListMadeOnWrite<Item> made;
        UiList<Item> plain;
        EXPECT_FALSE(made.holdsList());
        for (const Write& w : c.writes) {
            SCOPED_TRACE(w.what);
            EXPECT_EQ(w.made(made), w.plain(plain));
            const std::string expected = contents(plain);
            EXPECT_EQ(byCursor(made), expected);
            EXPECT_EQ(byTraverse(made), expected);
            EXPECT_EQ(byIteration(made), expected);
            EXPECT_EQ(made.size(), plain.size());
            EXPECT_EQ(made.first(), plain.first());
            EXPECT_EQ(made.last(), plain.last());
            EXPECT_EQ(made.holdsList(), plain.size() > 0);
        }
    }
}

// A caller's cursor walks on after a removal elsewhere and ends at the end,
// and stays there, as on a UiList; a cursor on a list never made ends at once.
TEST(UiListMadeOnWrite, ACursorWalksAsOnAUiList) {
    UiListMadeOnWrite<Item> made;
    UiList<Item>::cursor_t at = nullptr;
    EXPECT_EQ(made.next(at), nullptr);
    EXPECT_EQ(at, nullptr);
    for (int i = 0; i < 3; ++i) made.insert_last(&items[i]);
    EXPECT_EQ(made.next(at), &items[0]);
    EXPECT_EQ(made.delete_elem(&items[1]), &items[1]);
    EXPECT_EQ(made.next(at), &items[2]);
    EXPECT_EQ(made.next(at), nullptr);
    EXPECT_EQ(made.next(at), nullptr);
}

}  // namespace
