#ifndef CV_FWORK_ROUTABLECONTAINER_H
#define CV_FWORK_ROUTABLECONTAINER_H

#include "sdo/CvStream.h"

// A standard container `C` of elements `E` that can be asked to travel on a
// stream. This base has no stream form: routing it refuses (0), so a
// container nobody gave a form is never sent as if it were empty.
template <class C, class E>
class RoutableContainerBase : public C {
public:
    RoutableContainerBase() = default;
    virtual ~RoutableContainerBase() = default;

    virtual int route(CvStream&) { return 0; }
};

// A container of pointers to reference-counted elements (get_ref, rel_ref,
// and their own route(CvStream&) form). It holds one reference on each
// element: whoever puts a pointer in gives it one reference, and the
// container gives them back when it is emptied (release) or destroyed.
// Its stream form: the count (an XDR int), then each element's own form in
// order. Decoding replaces the elements with new ones read from the stream;
// a failed decode leaves the container empty.
template <class C, class E>
class RoutablePtrContainer : public RoutableContainerBase<C, E> {
public:
    RoutablePtrContainer() = default;
    ~RoutablePtrContainer() override { release(); }
    // Copies would give the same references back twice.
    RoutablePtrContainer(const RoutablePtrContainer&) = delete;
    RoutablePtrContainer& operator=(const RoutablePtrContainer&) = delete;

    // Gives back the reference held on each element and empties the container.
    void release() {
        C held;
        held.swap(*this);
        for (E* e : held)
            if (e) e->rel_ref();
    }

    int route(CvStream& s) override {
        if (s.decoding()) return decode(s);
        int n = static_cast<int>(this->size());
        if (!s.count_within_limit(n, "container") || !s.route(n)) return 0;
        for (E* e : *this)
            if (!e || !e->route(s)) return 0;
        return 1;
    }

private:
    int decode(CvStream& s) {
        release();
        int n = 0;
        if (!s.route(n) || !s.count_within_limit(n, "container")) return 0;
        for (int i = 0; i < n; ++i) {
            E* e = new E;
            e->get_ref();
            this->push_back(e);
            if (!e->route(s)) {
                release();
                return 0;
            }
        }
        return 1;
    }
};

#endif
