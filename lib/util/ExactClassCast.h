#ifndef CV_UTIL_EXACTCLASSCAST_H
#define CV_UTIL_EXACTCLASSCAST_H

#include <typeinfo>

// dynamic_cast<T*>(p) for the hot paths where nearly every object is of
// class T itself (the daemon's steps, machines, top dogs): the object's own
// class is compared with T first, one compare of type identities, and only
// an object of another class (a subclass of T, or none) takes the full cast
// through the hierarchy. The answer is always dynamic_cast's.
template <class T, class B>
T* exact_class_cast(B* p) {
    if (!p) return nullptr;
    if (typeid(*p) == typeid(T)) return static_cast<T*>(p);
    return dynamic_cast<T*>(p);
}

#endif
