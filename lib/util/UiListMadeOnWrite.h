#ifndef CV_UTIL_UILISTMADEONWRITE_H
#define CV_UTIL_UILISTMADEONWRITE_H

#include "util/MadeOnWrite.h"
#include "util/UiList.h"

// A linked list that most holders leave empty, read and written as a
// UiList is, whose list object is made by the first insertion: an empty
// list is one null pointer (8 bytes where a UiList takes 24). Removing the
// last element gives the list object back; every cursor into the list is
// null then, as it is on an emptied UiList, so nothing a caller holds
// points into what went. The holder's lock guards the list as it would
// guard a UiList.
template <class T>
class UiListMadeOnWrite {
public:
    using cursor_t = typename UiList<T>::cursor_t;

    UiListMadeOnWrite() = default;
    UiListMadeOnWrite(const UiListMadeOnWrite&) = delete;
    UiListMadeOnWrite& operator=(const UiListMadeOnWrite&) = delete;

    // Whether the list object is made (the list holds an element).
    bool holdsList() const { return static_cast<bool>(list_); }
    int size() const { return list_.read().size(); }
    T* first() const { return list_.read().first(); }
    T* last() const { return list_.read().last(); }
    // The element after `cur` (the first for a null cursor), moving `cur`
    // onto it; null past the last.
    T* next(cursor_t& cur) { return list_ ? list_->next(cur) : nullptr; }
    template <class F>
    void traverse(F&& functor) const {
        list_.read().traverse(functor);
    }
    UiListIterator<T> begin() const { return list_.read().begin(); }
    UiListIterator<T> end() const { return list_.read().end(); }

    void insert_first(T* elem, cursor_t& cur) { list_.write().insert_first(elem, cur); }
    void insert_last(T* elem, cursor_t& cur) { list_.write().insert_last(elem, cur); }
    void insert_first(T* elem) { list_.write().insert_first(elem); }
    void insert_last(T* elem) { list_.write().insert_last(elem); }

    T* delete_first() {
        if (!list_) return nullptr;
        T* elem = list_->delete_first();
        giveBackWhenEmpty();
        return elem;
    }
    // Removes `elem` (compared by pointer); null when it is not listed.
    // `cur` is left before the removed element, as UiList leaves it.
    T* delete_elem(T* elem, cursor_t& cur) {
        if (!list_) {
            cur = nullptr;
            return nullptr;
        }
        T* removed = list_->delete_elem(elem, cur);
        giveBackWhenEmpty();
        return removed;
    }
    T* delete_elem(T* elem) {
        if (!list_) return nullptr;
        T* removed = list_->delete_elem(elem);
        giveBackWhenEmpty();
        return removed;
    }
    // Unlinks every element (and deletes the elements of a list of texts,
    // as UiList does) and gives the list object back.
    void destroy() {
        if (list_) list_->destroy();
        list_.reset();
    }

private:
    void giveBackWhenEmpty() {
        if (list_->size() == 0) list_.reset();
    }

    MadeOnWrite<UiList<T>> list_;
};

#endif
