#ifndef CV_SDO_ELEMENT_H
#define CV_SDO_ELEMENT_H

#include "sdo/CvType.h"
#include "sdo/Operator.h"
#include "util/string.h"

class CvStream;
class Context;
class GenericVector;
struct ELEM;
template <class T>
class SimpleVector;

// A self-describing value: it knows its type, converts itself, takes part in
// expressions, copies itself and travels on a stream. The defaults below are
// those of a kind that supports none of it; each kind overrides what it has.
class Element {
public:
    Element() = default;
    Element(const Element&) = delete;
    Element& operator=(const Element&) = delete;
    virtual ~Element() = default;

    virtual CV_Type type() const = 0;
    virtual CV_Type sub_type() const { return type(); }
    virtual const char* type_name() const { return type_to_string(sub_type()); }

    // Conversions. Those that answer int answer 1 when they converted and 0,
    // leaving the argument untouched, when this kind has no such value.
    virtual string& to_string(string& s);
    virtual int to_int(int&) { return 0; }
    virtual int to_int64(long&) { return 0; }
    virtual int to_float(double&) { return 0; }
    virtual int to_vector(GenericVector&) { return 0; }
    virtual int to_ELEM(ELEM*&) { return 0; }

    // Gives the element up. Plain values are deleted; reference-counted kinds
    // override it.
    virtual void deallocate() { delete this; }

    virtual int route(CvStream& stream) = 0;

    // Expression evaluation: null where this kind defines no result.
    virtual Element* arithmetic(Element* other, Operator op) { return nullptr; }
    virtual Element* logical(Element* other, Operator op) { return nullptr; }
    virtual Element* unary_plus() { return nullptr; }
    virtual Element* unary_minus() { return nullptr; }
    virtual Element* unary_not() { return nullptr; }
    virtual Element* eval(SimpleVector<Context*>& contexts) { return nullptr; }

    virtual Element* copy() { return this; }
    virtual void clear() = 0;

    // New value elements, given up with deallocate().
    static Element* allocate_int(int value);
    static Element* allocate_string(const string& value);

    static int trace_sdo;
};

#endif
