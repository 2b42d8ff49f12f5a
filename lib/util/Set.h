#ifndef CV_UTIL_SET_H
#define CV_UTIL_SET_H

#include <functional>

#include "util/UiList.h"

// A list of pointers to T values kept in ascending order of the values,
// each value at most once. Values enter only through insert.
template <class T>
class Set : public UiList<T> {
public:
    using cursor_t = typename UiList<T>::cursor_t;

    // 1 when o's value was added, 0 when an equal value is already present.
    int insert(T* o, cursor_t& current) {
        T* found = walkToFirstNotBelow(o, current);
        if (!found) {
            UiList<T>::insert_last(o, current);
            return 1;
        }
        if (*found == *o) return 0;
        UiList<T>::insert_before(o, current);
        return 1;
    }

    bool find(T* e, cursor_t& cursor) {
        T* found = walkToFirstNotBelow(e, cursor);
        return found && *found == *e;
    }

    void insert_first(T*) = delete;
    void insert_first(T*, cursor_t&) = delete;
    void insert_last(T*) = delete;
    void insert_last(T*, cursor_t&) = delete;
    void insert_before(T*, cursor_t&) = delete;
    void insert_after(T*, cursor_t&) = delete;

private:
    // Leaves cur on the first link whose value is not below *o and answers
    // its element; null when the walk ran past the end or met a null element.
    T* walkToFirstNotBelow(const T* o, cursor_t& cur) {
        std::less<T> below;
        this->reset(cur);
        for (T* e = this->next(cur); e; e = this->next(cur))
            if (!below(*e, *o)) return e;
        return nullptr;
    }
};

#endif
