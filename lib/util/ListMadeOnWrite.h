#ifndef CV_UTIL_LISTMADEONWRITE_H
#define CV_UTIL_LISTMADEONWRITE_H

#include <cstddef>
#include <initializer_list>
#include <vector>

#include "util/MadeOnWrite.h"

// A list that most holders leave empty, read and written as a std::vector
// is, whose storage is made on the first write that puts something in it:
// an empty list is one null pointer (8 bytes where a vector takes 24), so
// that a step carries its rarely filled lists at that cost. Emptying the
// list (clear, or a resize or erase down to nothing) gives the storage
// back: a MadeOnWrite vector whose part goes again when it empties.
// Iterators are plain pointers into the elements; like a vector's, they
// stay valid only until the list is written. The holder's lock guards
// the list as it would guard a vector.
template <class T>
class ListMadeOnWrite {
public:
    using value_type = T;
    using size_type = size_t;
    using iterator = T*;
    using const_iterator = const T*;

    ListMadeOnWrite() = default;
    ListMadeOnWrite(const ListMadeOnWrite&) = delete;
    ListMadeOnWrite& operator=(const ListMadeOnWrite&) = delete;
    ListMadeOnWrite& operator=(std::initializer_list<T> values) {
        assignFrom(std::vector<T>(values));
        return *this;
    }

    bool empty() const { return made_.read().empty(); }
    size_t size() const { return made_.read().size(); }
    // As a vector's: `i` below size(), so the storage is made.
    T& operator[](size_t i) { return (*made_)[i]; }
    const T& operator[](size_t i) const { return (*made_)[i]; }

    T* begin() { return made_ ? made_->data() : nullptr; }
    T* end() { return made_ ? made_->data() + made_->size() : nullptr; }
    const T* begin() const { return made_ ? made_->data() : nullptr; }
    const T* end() const { return made_ ? made_->data() + made_->size() : nullptr; }

    void push_back(const T& value) { storage().push_back(value); }
    void resize(size_t n) { resize(n, T()); }
    void resize(size_t n, const T& value) {
        if (n == 0) {
            clear();
            return;
        }
        storage().resize(n, value);
    }
    void assign(size_t n, const T& value) {
        clear();
        if (n > 0) storage().assign(n, value);
    }
    // Removes the element `at` points to; answers the position after it.
    T* erase(T* at) {
        const auto index = static_cast<size_t>(at - made_->data());
        made_->erase(made_->begin() + static_cast<std::ptrdiff_t>(index));
        if (made_->empty()) {
            clear();
            return nullptr;
        }
        return made_->data() + index;
    }
    void clear() { made_.reset(); }
    // Takes the elements out, leaving the list empty.
    std::vector<T> release() {
        std::vector<T> out;
        if (made_) out.swap(*made_);
        clear();
        return out;
    }

    bool operator==(const std::vector<T>& other) const { return made_.read() == other; }

private:
    std::vector<T>& storage() { return made_.write(); }
    void assignFrom(std::vector<T>&& values) {
        clear();
        if (!values.empty()) storage() = std::move(values);
    }

    MadeOnWrite<std::vector<T>> made_;
};

#endif
