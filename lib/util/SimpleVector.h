#ifndef CV_UTIL_SIMPLEVECTOR_H
#define CV_UTIL_SIMPLEVECTOR_H

#include <algorithm>
#include <climits>
#include <cstdint>
#include <utility>
#include <vector>

#include "util/GenericVector.h"
#include "util/string.h"

// Fatal reports of the vectors: a write that a fixed vector has no room for,
// and an access to a vector that has no slot at all.
[[noreturn]] void simpleVectorFixedOverflow(int index, int capacity);
[[noreturn]] void simpleVectorNoSlot(int index);
[[noreturn]] void simpleVectorForeignAssign();

// How find and locate match when no compare function is given: by equality,
// and strings by their text.
template <class T>
bool vectorElementMatches(const T& wanted, const T& element) {
    return wanted == element;
}
inline bool vectorElementMatches(const string& wanted, const string& element) {
    return strcmpx(wanted.data(), element.data()) == 0;
}

// A growable array of values. Writing at or past the end extends it (the
// capacity doubles); a vector whose increment is 0 or below never grows.
// Every slot of the array holds a default element (an empty string, 0, a
// null pointer) until it is written.
template <class T>
class SimpleVector : public GenericVector {
public:
    using CompareFn = int (*)(const T&, const T&);
    using SortCompareFn = int (*)(const T*, const T*);

    explicit SimpleVector(int m = 0, int incr = 5) : max(m > 0 ? m : 0), count(0), increment(incr), rep(nullptr) {
        if (m >= 1) rep = new T[m]();
    }
    SimpleVector(const SimpleVector& src) : max(0), count(0), increment(src.increment), rep(nullptr) {
        copyFrom(src);
    }
    ~SimpleVector() override { clear(); }

    SimpleVector& operator=(const SimpleVector& src) {
        if (&src != this) copyFrom(src);
        return *this;
    }

    int size() const override { return count; }
    int capacity() const { return max; }
    int growthIncrement() const { return increment; }

    // Growing access: a negative index gives slot 0; an index at or past the
    // count extends the count, growing the array when needed.
    T& operator[](int i) {
        if (i < 0) return slotZero(i);
        if (i >= max) {
            if (increment <= 0) simpleVectorFixedOverflow(i, max);
            growFor(i);
        }
        if (i >= count) count = i + 1;
        return rep[i];
    }
    // Never grows: an index outside the array gives slot 0.
    const T& operator[](int i) const {
        if (i >= 0 && i < max) return rep[i];
        if (!rep) simpleVectorNoSlot(i);
        return rep[0];
    }

    // Sets the count, growing as needed. -1 for a negative size or one
    // beyond the capacity of a fixed vector.
    int resize(int newSize) {
        if (newSize < 0) return -1;
        if (newSize >= max) {
            if (increment <= 0) return -1;
            growFor(newSize);
        }
        count = newSize;
        return newSize;
    }

    int insert(T el) {
        const int at = count;
        (*this)[at] = std::move(el);
        return at;
    }

    // Appends all of v, growing at most once.
    SimpleVector& insert(const SimpleVector& v) {
        const int n = count;
        const int k = v.count;
        if (k == 0) return *this;
        if (n + k > max && increment > 0) growFor(n + k - 1);
        for (int i = k - 1; i >= 0; --i) (*this)[n + i] = v[i];
        return *this;
    }

    int find(const T& el, CompareFn cmp = nullptr) const { return locateFrom(el, 0, cmp) >= 0 ? 1 : 0; }
    int find(const SimpleVector& s, CompareFn cmp = nullptr) const {
        for (int i = 0; i < count; ++i)
            if (s.find(rep[i], cmp)) return 1;
        return 0;
    }
    // The index of the first match from `start` on, or -1.
    int locate(const T& el, int start = 0, CompareFn cmp = nullptr) const { return locateFrom(el, start, cmp); }

    int remove(int ind) {
        if (ind < 0 || ind >= count) return -1;
        for (int i = ind + 1; i < count; ++i) rep[i - 1] = rep[i];
        --count;
        return 0;
    }

    void fast_remove(int ind) {
        if (ind < 0 || ind >= count) return;
        --count;
        if (ind != count) rep[ind] = rep[count];
    }

    // Sorts by element assignment (never by moving bytes), so class elements
    // such as strings survive; with remove_dup the first of each run of equal
    // elements stays.
    void qsort(int remove_dup, SortCompareFn cmp) {
        if (count <= 1) return;
        std::stable_sort(rep, rep + count, [cmp](const T& a, const T& b) { return cmp(&a, &b) < 0; });
        if (!remove_dup) return;
        int j = 0;
        for (int i = 1; i < count; ++i) {
            if (cmp(&rep[j], &rep[i]) != 0) {
                ++j;
                if (j < i) rep[j] = rep[i];
            }
        }
        count = j + 1;
    }

    void clear() {
        delete[] rep;
        rep = nullptr;
        count = 0;
        max = 0;
    }

    void assign(GenericVector* destination) override {
        auto* dest = dynamic_cast<SimpleVector*>(destination);
        if (!dest) simpleVectorForeignAssign();
        if (dest == this) return;
        if (dest->rep) dest->clear();
        dest->max = max;
        dest->count = count;
        dest->increment = increment;
        dest->rep = rep;
        rep = nullptr;
        max = 0;
        count = 0;
    }

protected:
    int max;
    int count;
    int increment;
    T* rep;

private:
    T& slotZero(int i) {
        if (!rep) simpleVectorNoSlot(i);
        return rep[0];
    }

    // Makes room for `index`: twice the capacity, or index + 1 when that is more.
    void growFor(int index) {
        long long wanted = 2LL * max;
        if (index >= wanted) wanted = static_cast<long long>(index) + 1;
        const int newMax = static_cast<int>(std::min<long long>(wanted, INT_MAX));
        T* fresh = new T[newMax]();
        for (int k = 0; k < count; ++k) fresh[k] = std::move(rep[k]);
        delete[] rep;
        rep = fresh;
        max = newMax;
    }

    void copyFrom(const SimpleVector& src) {
        T* fresh = src.max >= 1 ? new T[src.max]() : nullptr;
        for (int k = 0; k < src.count; ++k) fresh[k] = src.rep[k];
        delete[] rep;
        rep = fresh;
        max = src.max;
        count = src.count;
        increment = src.increment;
    }

    int locateFrom(const T& el, int start, CompareFn cmp) const {
        for (int i = start > 0 ? start : 0; i < count; ++i) {
            const bool match = cmp ? cmp(el, rep[i]) == 0 : vectorElementMatches(el, rep[i]);
            if (match) return i;
        }
        return -1;
    }
};

// Compare function for sorting pointer vectors by address.
template <class T>
int elementCompare(const T* a, const T* b) {
    const auto x = reinterpret_cast<uintptr_t>(*a);
    const auto y = reinterpret_cast<uintptr_t>(*b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Appends value to c unless an equal element is already there.
template <class T>
void insert_unique(const T& value, std::vector<T>& c) {
    if (std::find(c.begin(), c.end(), value) == c.end()) c.push_back(value);
}

#endif
