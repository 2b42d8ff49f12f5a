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
template <class T>
class Vector;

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

    // The stream form. Encoding writes the element whole: its type code
    // (an XDR int, sub_type()) and then its body. Decoding reads the body
    // only, since the type code in front of it has already been read by
    // route_decode. Freeing releases nothing and succeeds.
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
    static Element* allocate_int64(long value);
    static Element* allocate_float(double value);
    static Element* allocate_string(const string& value);
    // An array of `values` whose elements are of `element_type`; only
    // CV_StringType (null for any other).
    static Element* allocate_array(CV_Type element_type, const Vector<string>& values);
    // An array of integers; only for CV_IntegerType (null for any other).
    static Element* allocate_array(CV_Type element_type, const Vector<int>& values);

    // Reads one element in its stream form. With `e` null a new element of
    // the received type is made (contexts through Context::allocate_context)
    // and handed to the caller in `e`; otherwise the body is read into `e`,
    // whose type must be the received one. Answers 1, or 0 after logging
    // when the read fails, the type is unknown or does not match, or the
    // elements nest too deeply; an element made here is then freed and `e`
    // is left as it was. Only a decoding stream reads; any other answers 0.
    static int route_decode(CvStream& stream, Element*& e);
    // Elements nested inside each other that route_decode reads at most.
    static constexpr int MAX_DECODE_DEPTH = 100;

    static int trace_sdo;

protected:
    // Writes the type code when the stream is encoding; succeeds at once
    // otherwise. Every route() starts with it.
    int route_type(CvStream& stream);
};

// Gives up an element that nobody else holds yet: a context is deleted
// (its deallocate() keeps it alive), any other element deallocated.
void discard_new_element(Element* e);

#endif
