#ifndef CV_UTIL_VECTOR_H
#define CV_UTIL_VECTOR_H

#include <type_traits>
#include <utility>

#include "fwork/CvStream.h"
#include "sdo/Element.h"
#include "util/BitVector.h"
#include "util/SimpleVector.h"

// The stream form of one vector element, routed in place in its slot.
inline int routeVectorElement(CvStream& s, int& v) { return s.route(v); }
inline int routeVectorElement(CvStream& s, unsigned int& v) { return s.route(v); }
inline int routeVectorElement(CvStream& s, long& v) { return s.route(v); }
inline int routeVectorElement(CvStream& s, unsigned long& v) { return s.route(v); }
inline int routeVectorElement(CvStream& s, string& v) { return s.route(v); }
inline int routeVectorElement(CvStream& s, BitArray& v) { return v.route(s); }
inline int routeVectorElement(CvStream& s, std::pair<string, int>& v) {
    return s.route(v.first) && s.route(v.second);
}

template <class T>
concept VectorValueForm = requires(CvStream& s, T& v) { routeVectorElement(s, v); };
// Element pointers are written in the element's own form and never read.
// The pointed-to class must be complete where the vector is instantiated.
template <class T>
concept VectorPointerForm = std::is_pointer_v<T> && std::is_convertible_v<T, Element*>;

// The logged refusal of a vector whose element type has no stream form
// (`vector` names the vector type).
int vectorWithoutStreamForm(CvStream& s, const char* vector);

// The growth increment a vector uses when a peer sends one below 1: a fixed
// vector received from a peer would abort the process at its first append.
constexpr int VECTOR_RECEIVED_FIXED_INCREMENT = 5;

// A SimpleVector that can also travel on a stream: its count and growth
// increment (XDR ints), then its elements in index order.
template <class T>
class Vector : public SimpleVector<T> {
public:
    explicit Vector(int m = 0, int incr = 5) : SimpleVector<T>(m, incr) {}
    Vector(const Vector& src) : SimpleVector<T>(src) {}
    Vector& operator=(const Vector& src) {
        SimpleVector<T>::operator=(src);
        return *this;
    }

    // The whole form; 1 on success, 0 on failure. A failed decode leaves the
    // vector empty with its array freed and its own increment; a failed
    // encode leaves it alone.
    // Vectors of element pointers only encode: decoding one fails at once,
    // reading nothing and leaving the vector as it was.
    int route(CvStream& s) override {
        if constexpr (VectorPointerForm<T>) {
            if (s.decoding()) return 0;
        } else if constexpr (!VectorValueForm<T>) {
            return vectorWithoutStreamForm(s, __PRETTY_FUNCTION__);
        }
        const int oldIncrement = this->increment;
        if (!route_size(s)) return 0;
        for (int i = 0; i < this->count; ++i) {
            if (!routeElement(s, this->rep[i])) {
                if (s.decoding()) {
                    this->clear();
                    this->increment = oldIncrement;
                }
                return 0;
            }
        }
        return 1;
    }

    // The count and the increment. Decoding checks the count against the
    // stream's vector_limit() before anything is allocated, then frees the
    // old array and makes one of exactly count default elements (none for a
    // count of 0). A received increment below 1 is taken as
    // VECTOR_RECEIVED_FIXED_INCREMENT. A failed decode leaves the vector
    // empty, its array freed.
    int route_size(CvStream& s) {
        if (!s.decoding()) {
            if (!s.count_within_limit(this->count, "vector")) return 0;
            return s.route(this->count) && s.route(this->increment);
        }
        int n = 0;
        int incr = 0;
        const bool ok = s.route(n) && s.count_within_limit(n, "vector");
        this->clear();
        if (!ok) return 0;
        if (n > 0) {
            this->rep = new T[n];
            this->max = n;
        }
        this->count = n;
        if (!s.route(incr)) {
            this->clear();
            return 0;
        }
        this->increment = incr > 0 ? incr : VECTOR_RECEIVED_FIXED_INCREMENT;
        return 1;
    }

private:
    static int routeElement(CvStream& s, T& v) {
        if constexpr (VectorPointerForm<T>)
            return s.route(static_cast<Element*>(v));
        else if constexpr (VectorValueForm<T>)
            return routeVectorElement(s, v);
        else
            return 0;
    }
};

#endif
