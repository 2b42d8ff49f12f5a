#ifndef CV_UTIL_VECTOR_H
#define CV_UTIL_VECTOR_H

#include "util/SimpleVector.h"

// A SimpleVector that can also travel on a stream.
template <class T>
class Vector : public SimpleVector<T> {
public:
    explicit Vector(int m = 0, int incr = 5) : SimpleVector<T>(m, incr) {}
    Vector(const Vector& src) : SimpleVector<T>(src) {}
    Vector& operator=(const Vector& src) {
        SimpleVector<T>::operator=(src);
        return *this;
    }
};

#endif
