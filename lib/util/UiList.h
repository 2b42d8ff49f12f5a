#ifndef CV_UTIL_UILIST_H
#define CV_UTIL_UILIST_H

#include <type_traits>
#include <utility>

#include "util/UiListLinkCache.h"
#include "util/string.h"

// One link of a UiList. `next` is null on the last link; `previous` of the
// first link is the last link (the list keeps no tail pointer), so only the
// list itself may follow `previous`.
template <class T>
struct UiLink final {
    explicit UiLink(T* e) : next(nullptr), previous(nullptr), elem(e) {}
    // Links come from and go back to the thread's link cache (no type
    // derives from a link, so each is of the cached size).
    static void* operator new(size_t) { return ui_list_links::take(); }
    static void operator delete(void* link) { ui_list_links::give(link); }
    UiLink* next;
    UiLink* previous;
    T* elem;
};
static_assert(sizeof(UiLink<int>) == ui_list_links::kLinkBytes, "a link is three pointers");

// Walks a list without any cursor.
template <class T>
class UiListIterator {
public:
    explicit UiListIterator(UiLink<T>* node) : _node(node) {}
    T* operator*() const { return _node->elem; }
    UiListIterator& operator++() {
        _node = _node->next;
        return *this;
    }
    bool operator==(const UiListIterator& o) const { return _node == o._node; }
    bool operator!=(const UiListIterator& o) const { return _node != o._node; }

private:
    UiLink<T>* _node;
};

// A doubly linked list of pointers to objects that live elsewhere: it makes
// and frees its links, never the elements. A cursor is a link pointer; a
// null cursor stands before the first element. Every walking operation has
// a form on the list's own cursor and one on a caller's cursor.
//
// Lists are members of objects kept by the thousands (a queued step, its
// job, node and task hold several, most of them empty), so a list is three
// words: the first link, its own cursor and the count. It has no virtual
// functions, and it reaches the last link through the first link's
// `previous`.
template <class T>
class UiList {
public:
    using cursor_t = UiLink<T>*;

    UiList() = default;
    UiList(const UiList&) = delete;
    UiList& operator=(const UiList&) = delete;
    ~UiList() { destroy(); }

    cursor_t& get_cur() { return _cur; }

    int size() const { return count; }
    T* first() const { return listFirst ? listFirst->elem : nullptr; }
    T* last() const { return listFirst ? listFirst->previous->elem : nullptr; }

    void reset(cursor_t& cur) { cur = nullptr; }
    T* curr(const cursor_t& cur) const { return cur ? cur->elem : nullptr; }

    // Advances cur and answers its element; at the last link it answers null
    // and stays there until reset.
    T* next(cursor_t& cur) {
        if (cur == lastLink()) return nullptr;
        cur = cur ? cur->next : listFirst;
        return cur->elem;
    }

    void insert_first(T* elm, cursor_t& cur) {
        auto* link = new UiLink<T>(elm);
        if (listFirst) {
            link->next = listFirst;
            link->previous = listFirst->previous;
            listFirst->previous = link;
        } else {
            link->previous = link;
        }
        listFirst = link;
        ++count;
        cur = link;
    }

    void insert_last(T* elm, cursor_t& cur) {
        auto* link = new UiLink<T>(elm);
        if (listFirst) {
            cursor_t last = listFirst->previous;
            last->next = link;
            link->previous = last;
            listFirst->previous = link;
        } else {
            link->previous = link;
            listFirst = link;
        }
        ++count;
        cur = link;
    }

    // In front of cur's link; a null cursor appends. cur ends on the new link.
    void insert_before(T* elm, cursor_t& cur) {
        if (!cur) return insert_last(elm, cur);
        if (cur == listFirst) return insert_first(elm, cur);
        linkBetween(elm, cur->previous, cur, cur);
    }

    // Behind cur's link; a null cursor (before the first) prepends. cur ends
    // on the new link.
    void insert_after(T* elm, cursor_t& cur) {
        if (!cur) return insert_first(elm, cur);
        if (cur == lastLink()) return insert_last(elm, cur);
        linkBetween(elm, cur, cur->next, cur);
    }

    T* delete_first() {
        if (!listFirst) return nullptr;
        T* elem = listFirst->elem;
        unlink(listFirst);
        return elem;
    }

    // Removes the link cur stands on and moves cur to the link before it, so
    // that the next `next` continues with the element that followed.
    void delete_next(cursor_t& cur) {
        if (!cur) return;
        cursor_t link = cur;
        cur = before(link);
        unlink(link);
    }

    // Removes the first link holding the pointer e; the cursor stays on the
    // last link when e is not found.
    T* delete_elem(T* e, cursor_t& cur) {
        reset(cur);
        for (T* x = next(cur); x; x = next(cur)) {
            if (x == e) {
                delete_next(cur);
                return e;
            }
        }
        return nullptr;
    }

    // Frees every link. The elements stay, except on a list of strings,
    // which owns its strings and deletes them.
    void destroy(cursor_t& cur) {
        if constexpr (std::is_same_v<T, string>)
            for (cursor_t link = listFirst; link; link = link->next) delete link->elem;
        freeLinks();
        cur = nullptr;
    }

    // Takes over all of l's links, its count and its cursor; l is left empty.
    void transfer(UiList& l) {
        if (&l == this) return;
        freeLinks();
        listFirst = std::exchange(l.listFirst, nullptr);
        count = std::exchange(l.count, 0);
        _cur = std::exchange(l._cur, nullptr);
    }

    // Calls functor(element) from the first element on, up to the first null one.
    template <class F>
    void traverse(F&& functor) const {
        for (cursor_t link = listFirst; link && link->elem; link = link->next) functor(link->elem);
    }

    UiListIterator<T> begin() const { return UiListIterator<T>(listFirst); }
    UiListIterator<T> end() const { return UiListIterator<T>(nullptr); }

    T* next() { return next(get_cur()); }
    T* curr() { return curr(get_cur()); }
    void reset() { reset(get_cur()); }
    void insert_first(T* elm) { insert_first(elm, get_cur()); }
    void insert_last(T* elm) { insert_last(elm, get_cur()); }
    void delete_next() { delete_next(get_cur()); }
    T* delete_elem(T* e) { return delete_elem(e, get_cur()); }
    void destroy() { destroy(get_cur()); }

protected:
    cursor_t listFirst = nullptr;
    cursor_t _cur = nullptr;
    int count = 0;

private:
    cursor_t lastLink() const { return listFirst ? listFirst->previous : nullptr; }
    // The link in front of `link`, null for the first.
    cursor_t before(cursor_t link) const { return link == listFirst ? nullptr : link->previous; }

    void linkBetween(T* elm, cursor_t before, cursor_t after, cursor_t& cur) {
        auto* link = new UiLink<T>(elm);
        link->previous = before;
        link->next = after;
        before->next = link;
        after->previous = link;
        ++count;
        cur = link;
    }

    // Unlinks and frees one link. The list's own cursor never stays on a
    // freed link: when it stood there it moves to the link before.
    void unlink(cursor_t link) {
        const cursor_t front = before(link);
        const bool was_last = link == lastLink();
        if (front)
            front->next = link->next;
        else
            listFirst = link->next;
        if (listFirst) {
            // The link whose `previous` was `link` (the first, when `link`
            // was the last) takes over link's: the first link's is the last.
            const cursor_t behind = was_last ? listFirst : link->next;
            behind->previous = front ? front : link->previous;
        }
        if (_cur == link) _cur = front;
        --count;
        delete link;
    }

    void freeLinks() {
        for (cursor_t link = listFirst; link;) {
            cursor_t following = link->next;
            delete link;
            link = following;
        }
        listFirst = nullptr;
        count = 0;
        _cur = nullptr;
    }
};

#endif
