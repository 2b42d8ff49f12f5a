#ifndef CV_UTIL_VECTOR_H
#define CV_UTIL_VECTOR_H

#include <algorithm>
#include <type_traits>
#include <utility>

#include "sdo/CvStream.h"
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
        if (!s.decoding()) {
            if (!route_size(s)) return 0;
            for (int i = 0; i < this->count; ++i)
                if (!routeElement(s, this->rep[i])) return 0;
            return 1;
        }
        int n = 0;
        if (!route_size(s, n)) return 0;
        if (!decodeElements(s, n)) {
            this->clear();
            this->increment = oldIncrement;
            return 0;
        }
        return 1;
    }

    // The count and the increment. Decoding checks the count against the
    // stream's vector_limit(), then frees the old array and leaves the vector
    // empty: the elements are appended as they arrive (see route), so what a
    // decode allocates follows what the peer sent, never the count it
    // claims. A received increment below 1 is taken as
    // VECTOR_RECEIVED_FIXED_INCREMENT. A failed decode leaves the vector
    // empty, its array freed. `announced` gets the received count.
    int route_size(CvStream& s) {
        int announced = 0;
        return route_size(s, announced);
    }
    int route_size(CvStream& s, int& announced) {
        if (!s.decoding()) {
            if (!s.count_within_limit(this->count, "vector")) return 0;
            announced = this->count;
            return s.route(this->count) && s.route(this->increment);
        }
        int n = 0;
        int incr = 0;
        const bool ok = s.route(n) && s.count_within_limit(n, "vector");
        this->clear();
        if (!ok || !s.route(incr)) return 0;
        announced = n;
        this->increment = incr > 0 ? incr : VECTOR_RECEIVED_FIXED_INCREMENT;
        return 1;
    }

private:
    // Appends `n` received elements one at a time. The array doubles as they
    // come, capped at `n`, so it never holds more than twice what has arrived
    // and a complete decode ends with exactly `n` slots.
    int decodeElements(CvStream& s, int n) {
        for (int i = 0; i < n; ++i) {
            if (i == this->max) growDecodedArray(static_cast<int>(std::min<long long>(n, std::max(4LL, 2LL * this->max))));
            if (!routeElement(s, this->rep[i])) return 0;
            this->count = i + 1;
        }
        return 1;
    }
    void growDecodedArray(int newMax) {
        T* fresh = new T[newMax]();
        for (int k = 0; k < this->count; ++k) fresh[k] = std::move(this->rep[k]);
        delete[] this->rep;
        this->rep = fresh;
        this->max = newMax;
    }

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
